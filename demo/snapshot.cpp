// The demonstration's main window for machines without a display: runs the
// real main form offscreen, clicks "StartThread", waits until the button is
// enabled again, prints the message box's lines, writes a picture of the
// window and prints its path. Exits with 1 when the run does not end within
// the limit.
//
//   threadtoolkit-snapshot [PICTURE.png]     (default: threadtoolkit-demo.png)
#include <QDir>
#include <QEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <utility>

#include "uFrmMain.h"
#include "ui/Forms.h"

namespace {

// Far beyond a run's length (about a second), even under the sanitizers.
constexpr int kRunLimitMs = 120000;

// Calls AOnEnabled each time the watched button becomes enabled.
class TEnabledWatch : public QObject {
 public:
  template <typename F>
  TEnabledWatch(QWidget* AButton, F AOnEnabled) : FButton(AButton), FOnEnabled(std::move(AOnEnabled)) {
    AButton->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override {
    if (AWatched == FButton && AEvent->type() == QEvent::EnabledChange && FButton->isEnabled()) FOnEnabled();
    return false;
  }

 private:
  QWidget* FButton;
  std::function<void()> FOnEnabled;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const QString Path =
      QDir::current().absoluteFilePath(argc > 1 ? QString::fromLocal8Bit(argv[1]) : "threadtoolkit-demo.png");

  ui::Application.Initialize();
  auto* Form = ui::Application.CreateForm<demo::TFrmMain>();
  int Result = 1;

  QTimer Limit;
  Limit.setSingleShot(true);
  QObject::connect(&Limit, &QTimer::timeout, Form, [&] {
    std::fprintf(stderr, "the run did not end within %d s\n", kRunLimitMs / 1000);
    Form->close();
  });
  TEnabledWatch Watch(Form->btnStartThread, [&] {
    Limit.stop();
    // Finish once the enabling event has been handled.
    QTimer::singleShot(0, Form, [&] {
      for (const QString& Line : Form->memMsg->toPlainText().split(QChar('\n')))
        std::printf("%s\n", Line.toUtf8().constData());
      if (Form->grab().save(Path, "PNG")) {
        std::printf("picture of the window: %s\n", Path.toUtf8().constData());
        Result = 0;
      } else {
        std::fprintf(stderr, "could not write %s\n", Path.toUtf8().constData());
      }
      Form->close();
    });
  });
  QTimer::singleShot(0, Form, [&] {
    Limit.start(kRunLimitMs);
    Form->btnStartThread->click();
  });

  ui::Application.Run();
  return Result;
}
