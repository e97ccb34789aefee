// TFrmBase: the demonstration's base window, a form with one message box,
// memMsg, that shows text sent from any thread.
//
// OnThreadDispMsg has the shape of a thread's text callback
// (toolkit::TOnStatusMsg), so a subclass can attach it to its threads with
// rtl::MethodOf<&TFrmMain::OnThreadDispMsg>(this). A message sent on another
// thread costs the sender one closure and a hand-over to the main-thread
// queue; the main thread shows it later, in the queue's order. A message
// sent on the main thread is shown before the call returns.
//
// Lifetime. Guarantees: a display request still waiting in the main-thread
// queue when the form is freed never touches the form: it finds the form's
// alive token gone and is dropped. Requires: the form outlives each call of
// OnThreadDispMsg (not the display it asks for).
#pragma once

#include <memory>
#include <string>

#include "ui/Forms.h"

class QPlainTextEdit;

namespace demo {

class TFrmBase : public ui::TForm {
  Q_OBJECT

 public:
  // Builds the window from its description (uFrmBase.ui).
  TFrmBase();

  // The message box, a control of the form description; main thread only.
  QPlainTextEdit* memMsg = nullptr;

 protected:
  ~TFrmBase() override;

  // Shows AMsg in memMsg on the main thread; returns at once. Any thread.
  // Throws: on the main thread, what showing the message throws; elsewhere
  // nothing (an exception while showing goes to the application's handler).
  void OnThreadDispMsg(const std::string& AMsg);

 private:
  // More than this many lines in memMsg, and it is emptied before the next
  // message is added.
  static constexpr int kMaxLines = 5000;

  // Clears memMsg when it holds more than kMaxLines lines, then adds AMsg as
  // a new last line. Main thread only.
  void AddMsg(const std::string& AMsg);

  // Alive while the form is: display closures hold it weakly and test it on
  // the main thread, where the form is also freed. Never reassigned.
  const std::shared_ptr<const bool> FAlive = std::make_shared<const bool>(true);
};

}  // namespace demo
