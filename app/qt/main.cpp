// orva-t9-updater: the window.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "app/core/instance_slot.h"
#include "app/qt/art.h"
#include "app/qt/close_on_signals.h"
#include "app/qt/updater_dialog.h"
#include "app/qt/window_arguments.h"
#include "midi/midi_trace.h"
#include "resources/texts.h"

namespace orva {

// The application: claims an instance slot, runs the window modally, and ends when it closes.
class CK2vUpdatorApp {
 public:
  int InitInstance(int argc, char** argv) {
    // Qt takes its own options (-platform, -style, ...) out of argv here; the rest are ours.
    QApplication app(argc, argv);
    QString unknown;
    const auto options = ParseWindowArguments(QCoreApplication::arguments().mid(1), &unknown);
    if (!options) {
      std::fprintf(stderr, "orva-t9-updater: error: unknown argument \"%s\"\n%s\n", qPrintable(unknown),
                   kWindowUsage);
      return 2;
    }
    QApplication::setApplicationName(QStringLiteral("orva-t9-updater"));
    // The desktop entry's name, so that a Wayland desktop matches the window to its menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.orva.T9Updater"));
    QApplication::setWindowIcon(AppIcon());
    std::string error;
    auto slot = CInstanceSlot::ClaimLowest(&error);
    if (!slot) {
      QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), QString::fromStdString(error),
                      QMessageBox::Ok);
      box.exec();
      return 1;
    }
    // Opened by the window's search for the device, off the window's thread.
    std::shared_ptr<IMidiSystem> system = CreateMidiSystem(
        "t9upd-" + std::to_string(QCoreApplication::applicationPid()), MidiSystemOpen::kOnFirstUse);
    if (!options->trace.empty()) {
      auto trace = CMidiTrace::Open(options->trace, &error);
      if (!trace) {
        std::fprintf(stderr, "orva-t9-updater: error: cannot write the trace to \"%s\": %s\n",
                     options->trace.c_str(), error.c_str());
        return 1;
      }
      system = TraceMidiSystem(system, trace);
    }
    CK2vUpdatorDlg dialog(system, slot->Number());
    dialog.Controller().SetVerify(options->verify);
    CloseOnSignals(&dialog);
    dialog.exec();
    return 0;
  }
};

}  // namespace orva

int main(int argc, char** argv) {
  orva::CK2vUpdatorApp app;
  return app.InitInstance(argc, argv);
}
