// The demonstration's start-up. It reads no command line.
#include "uFrmMain.h"
#include "ui/Forms.h"

int main() {
  ui::Application.Initialize();
  ui::Application.MainFormOnTaskBar = true;
  ui::Application.CreateForm<demo::TFrmMain>();
  return ui::Application.Run();
}
