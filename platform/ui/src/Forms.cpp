#include "ui/Forms.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

namespace ui {

namespace {

void RequireMainThread(const char* AWhat) {
  if (!rtl::IsMainThread()) throw rtl::Exception(std::string(AWhat) + ": must be called on the main thread");
}

std::string DescribeException(const std::exception_ptr& AError) {
  try {
    std::rethrow_exception(AError);
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "An object not derived from std::exception was raised.";
  }
}

}  // namespace

// Runs rtl's main-thread queue from Qt's event loop. A sender's wake-up hook
// writes to an eventfd; a socket notifier on the main thread reads it and
// runs CheckSynchronize. Nothing but a counter crosses threads: the requests
// themselves stay in rtl's locked queue.
//
// Lifetime: made and freed on the main thread while a Qt application object
// exists. Once the destructor has returned the hook is neither running nor
// called again, and the default exception handler is back.
class TMainThreadPump {
 public:
  TMainThreadPump() : FWakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (FWakeFd < 0) throw rtl::Exception("Initialize: eventfd failed: " + std::generic_category().message(errno));
    FNotifier = std::make_unique<QSocketNotifier>(FWakeFd, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { Serve(); });
    rtl::TThread::SetMainThreadExceptionHandler(&ShowException);
    rtl::TThread::SetWakeMainThread(rtl::MethodOf<&TMainThreadPump::Wake>(this));
    Wake();  // requests sent before the hook was in place
  }
  TMainThreadPump(const TMainThreadPump&) = delete;
  TMainThreadPump& operator=(const TMainThreadPump&) = delete;

  ~TMainThreadPump() {
    rtl::TThread::SetWakeMainThread({});
    rtl::TThread::SetMainThreadExceptionHandler(nullptr);
    FNotifier.reset();
    ::close(FWakeFd);
  }

 private:
  // On the sending thread: cheap, never blocks (the counter cannot fill up).
  void Wake() const noexcept {
    const std::uint64_t One = 1;
    [[maybe_unused]] const auto Written = ::write(FWakeFd, &One, sizeof One);
  }

  // On the main thread. The counter is read before the queue is served, so
  // a request that arrives meanwhile wakes the loop once more.
  void Serve() {
    std::uint64_t Count = 0;
    [[maybe_unused]] const auto Read = ::read(FWakeFd, &Count, sizeof Count);
    rtl::TThread::CheckSynchronize();
  }

  const int FWakeFd;
  std::unique_ptr<QSocketNotifier> FNotifier;
};

// --- TForm -------------------------------------------------------------------

TForm::TForm() : QWidget(nullptr) {}
TForm::~TForm() = default;

void TForm::FormCreate() {}
void TForm::FormDestroy() {}

void TForm::closeEvent(QCloseEvent* AEvent) {
  QWidget::closeEvent(AEvent);
  if (AEvent->isAccepted() && Application.MainForm() == this && Application.Running()) QCoreApplication::exit(0);
}

void TForm::keyPressEvent(QKeyEvent* AEvent) {
  // A push button outside a dialog leaves Enter to its parents: it arrives
  // here while the button still has the focus.
  const bool Enter = AEvent->key() == Qt::Key_Return || AEvent->key() == Qt::Key_Enter;
  if (Enter && (AEvent->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    if (auto* Button = qobject_cast<QPushButton*>(focusWidget()); Button && Button->isEnabled()) {
      if (!AEvent->isAutoRepeat()) Button->click();
      AEvent->accept();
      return;
    }
  }
  QWidget::keyPressEvent(AEvent);
}

void detail::TFormLifecycle::Created(TForm* AForm) {
  AForm->FormCreate();
}

void detail::TFormLifecycle::Release(TForm* AForm) noexcept {
  if (!AForm) return;
  AForm->hide();
  try {
    AForm->FormDestroy();
  } catch (...) {
    ShowException(std::current_exception());
  }
  delete AForm;
}

void detail::TFormLifecycle::Discard(TForm* AForm) noexcept {
  delete AForm;
}

// --- TApplication ------------------------------------------------------------

TApplication::TApplication() = default;
TApplication::~TApplication() = default;

void TApplication::Initialize() {
  RequireMainThread("Initialize");
  if (!QApplication::instance()) {
    // The program reads no command line: Qt gets only a program name.
    static int Argc = 1;
    static char Name[] = "threadtoolkit";
    static char* Argv[] = {Name, nullptr};
    FOwnApp = std::make_unique<QApplication>(Argc, Argv);
  }
  // Closing the main form ends the loop (closeEvent), whatever else is open.
  QApplication::setQuitOnLastWindowClosed(false);
  if (!FPump) FPump = std::make_unique<TMainThreadPump>();
}

void TApplication::Adopt(TFormPtr<TForm> AForm) {
  FForms.push_back(std::move(AForm));
  if (!FMainForm) FMainForm = FForms.back().get();
}

int TApplication::Run() {
  RequireMainThread("Run");
  if (!FMainForm) throw rtl::Exception("Run: there is no main form; create one with CreateForm first");
  FMainForm->show();
  FRunning = true;
  const int Code = QApplication::exec();
  FRunning = false;
  Finalize();
  return Code;
}

void TApplication::Finalize() {
  RequireMainThread("Finalize");
  FMainForm = nullptr;
  while (!FForms.empty()) FForms.pop_back();  // the last made first
  rtl::TThread::DiscardMainThreadRequests();
  FPump.reset();
  FOwnApp.reset();
}

TApplication& Application = *new TApplication;

// --- ShowException -------------------------------------------------------------

// By value: the type of rtl::TThread's main-thread exception handler.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void ShowException(std::exception_ptr AError) noexcept {
  try {
    const std::string Text = DescribeException(AError);
    if (!rtl::IsMainThread() || !QApplication::instance()) {
      std::fprintf(stderr, "%s\n", Text.c_str());
      return;
    }
    auto* Box = new QMessageBox(QMessageBox::Critical, QApplication::applicationName(), QString::fromStdString(Text),
                                QMessageBox::Ok, Application.MainForm());
    Box->setAttribute(Qt::WA_DeleteOnClose);
    Box->open();  // no nested loop: the queue keeps its order
  } catch (...) {
    std::fprintf(stderr, "An exception was raised and could not be shown.\n");
  }
}

}  // namespace ui
