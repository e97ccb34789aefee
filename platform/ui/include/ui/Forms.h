// The application object and the form base of the window layer.
//
// A program starts like this, on the main thread:
//
//   ui::Application.Initialize();
//   ui::Application.MainFormOnTaskBar = true;
//   ui::Application.CreateForm<TFrmMain>();
//   ui::Application.Run();
//
// Initialize hooks rtl's main-thread queue (TThread::Queue/Synchronize) into
// Qt's event loop: the loop runs the requests in their one first-in,
// first-out order, woken by the sender, without polling. Run shows the main
// form, runs the loop until the main form is closed, and then, as the
// program ends, frees the forms (their FormDestroy runs after the loop has
// ended; a join made there still serves the queue, as rtl's WaitFor does on
// the main thread).
#pragma once

#include <QWidget>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

class QApplication;
class QCloseEvent;
class QKeyEvent;

namespace ui {

class TForm;
class TMainThreadPump;

namespace detail {
// The creation and release steps of a form; see TForm.
struct TFormLifecycle {
  static void Created(TForm* AForm);
  static void Release(TForm* AForm) noexcept;
  static void Discard(TForm* AForm) noexcept;
};
}  // namespace detail

// Frees a form the one way it may be freed: hide it, run its destruction
// event (FormDestroy) on the whole form, then the destructors.
struct TFormDeleter {
  void operator()(TForm* AForm) const noexcept { detail::TFormLifecycle::Release(AForm); }
};

// The owner's handle on a form. Releasing it runs FormDestroy first.
template <typename T>
using TFormPtr = std::unique_ptr<T, TFormDeleter>;

// A top-level window with a creation and a destruction event.
//
// Lifetime. Requires: the form lives on the heap and is owned by a
// TFormPtr (MakeForm), or by the application (TApplication::CreateForm);
// the destructors are protected, so nothing else can free it. Guarantees:
//   - FormCreate runs once the whole form is built: the most derived
//     constructor has returned, so every control of its form description
//     exists and virtual calls reach the most derived class;
//   - FormDestroy runs first when the form is freed, after the window has
//     been hidden and before any destructor, so every control still exists;
//   - a form whose FormCreate throws is freed without FormDestroy and the
//     exception reaches the creator.
// Thread-safety: main thread only, like every widget.
class TForm : public QWidget {
  Q_OBJECT

 public:
  TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

 protected:
  ~TForm() override;

  // The creation event: empty here. Throws: what the override throws.
  virtual void FormCreate();
  // The destruction event: empty here. What it throws is shown like an
  // exception of a queued request, and the form is freed regardless.
  virtual void FormDestroy();

  // Closing the application's main form ends the message loop.
  void closeEvent(QCloseEvent* AEvent) override;
  // Enter and keypad Enter click the focused push button, as Space does
  // (Qt's own buttons take Enter only in dialogs); a key held down clicks
  // once. Other keys go on as usual.
  void keyPressEvent(QKeyEvent* AEvent) override;

 private:
  friend struct detail::TFormLifecycle;
};

// Builds a T (a TForm) from AArgs, then runs its creation event.
// Throws: what the constructors or FormCreate throw (the form is freed).
template <typename T, typename... A>
TFormPtr<T> MakeForm(A&&... AArgs) {
  static_assert(std::is_base_of_v<TForm, T>, "MakeForm builds forms");
  T* Form = new T(std::forward<A>(AArgs)...);
  try {
    detail::TFormLifecycle::Created(Form);
  } catch (...) {
    detail::TFormLifecycle::Discard(Form);
    throw;
  }
  return TFormPtr<T>(Form);
}

// The application object: one per program, the global Application below.
// Main thread only; every method throws rtl::Exception when called on
// another thread.
class TApplication {
 public:
  TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;
  ~TApplication();

  // Makes the Qt application object (unless one exists already; the program's
  // command line is not passed to it) and hooks the main-thread queue into
  // its event loop: a request sent from any thread wakes the loop, which
  // runs CheckSynchronize. A request that throws there is shown in a
  // message box. Calling it again changes nothing.
  // Throws: rtl::Exception when the wake-up channel cannot be made.
  void Initialize();

  // Whether the main form has a taskbar button of its own. Every top-level
  // window of this layer has one, so the value is only kept.
  bool MainFormOnTaskBar = false;

  // Builds a T (a TForm) from AArgs with MakeForm and keeps it until the
  // program ends; the first form made becomes the main form. Returns the
  // form. Requires: Initialize has run. Throws: what MakeForm throws.
  template <typename T, typename... A>
  T* CreateForm(A&&... AArgs) {
    TFormPtr<T> Form = MakeForm<T>(std::forward<A>(AArgs)...);
    T* Raw = Form.get();
    Adopt(TFormPtr<TForm>(Form.release()));
    return Raw;
  }

  // The first form made by CreateForm; null before and after Run.
  [[nodiscard]] TForm* MainForm() const noexcept { return FMainForm; }

  // Shows the main form and runs the message loop until the main form is
  // closed; then ends the program's use of the window layer (Finalize).
  // Returns the loop's exit code. Throws: rtl::Exception without a main form.
  int Run();

  // Frees the forms, the last made first (their FormDestroy runs now);
  // discards the main-thread requests still waiting, unrun; unhooks the
  // queue; frees the Qt application object if Initialize made it.
  // Initialize may be called again afterwards. Harmless when repeated.
  void Finalize();

  // True while Run's message loop runs.
  [[nodiscard]] bool Running() const noexcept { return FRunning; }

 private:
  void Adopt(TFormPtr<TForm> AForm);

  std::unique_ptr<QApplication> FOwnApp;  // the Qt application object, when made here
  std::unique_ptr<TMainThreadPump> FPump;
  std::vector<TFormPtr<TForm>> FForms;  // in creation order
  TForm* FMainForm = nullptr;
  bool FRunning = false;
};

// The program's application object. Never destroyed: Run (or Finalize)
// releases what it holds before the program ends.
extern TApplication& Application;

// Shows AError (what a main-thread request threw) in a message box that does
// not block the loop; called off the main thread, or without a Qt
// application object, writes it to standard error instead. Any thread;
// never throws.
void ShowException(std::exception_ptr AError) noexcept;

}  // namespace ui
