// orva-t9-updater: the window.
#include <QApplication>
#include <QMessageBox>

#include "app/core/instance_slot.h"
#include "app/qt/updater_dialog.h"
#include "resources/texts.h"

namespace orva {

// The application: claims an instance slot, runs the window modally, and ends when it closes.
class CK2vUpdatorApp {
 public:
  int InitInstance(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orva-t9-updater"));
    QApplication::setWindowIcon(AppIcon());
    std::string error;
    auto slot = CInstanceSlot::ClaimLowest(&error);
    if (!slot) {
      QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), QString::fromStdString(error),
                      QMessageBox::Ok);
      box.exec();
      return 1;
    }
    SetInstanceNumber(slot->Number());
    auto system = CreateRtMidiSystem("t9upd-" + std::to_string(QCoreApplication::applicationPid()));
    CK2vUpdatorDlg dialog(system);
    dialog.exec();
    return 0;
  }
};

}  // namespace orva

int main(int argc, char** argv) {
  orva::CK2vUpdatorApp app;
  return app.InitInstance(argc, argv);
}
