#include "uFrmBase.h"

#include <QPlainTextEdit>
#include <QString>

#include "rtl/Classes.h"
#include "ui_uFrmBase.h"

namespace demo {

TFrmBase::TFrmBase() {
  Ui::FrmBase Description;
  Description.setupUi(this);
  memMsg = Description.memMsg;
}

TFrmBase::~TFrmBase() = default;

void TFrmBase::OnThreadDispMsg(const std::string& AMsg) {
  // The closure keeps its own copy of the text and a plain pointer to the
  // form; the weak token says, on the main thread, whether the form is still
  // there.
  rtl::TThread::Queue(nullptr, [Self = this, Alive = std::weak_ptr<const bool>(FAlive), AMsg] {
    if (!Alive.expired()) Self->AddMsg(AMsg);
  });
}

void TFrmBase::AddMsg(const std::string& AMsg) {
  // Every message of this program is one line, so the box's paragraphs are
  // the lines it shows.
  if (memMsg->blockCount() > kMaxLines) memMsg->clear();
  memMsg->appendPlainText(QString::fromStdString(AMsg));
}

}  // namespace demo
