// orva-t9-updater: the window.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "app/core/instance_slot.h"
#include "app/qt/updater_dialog.h"
#include "midi/midi_trace.h"
#include "resources/texts.h"

namespace orva {
namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  (void)!write(g_signalPipe[1], &c, 1);
}

// SIGINT and SIGTERM close the window as Exit does, so the MIDI clients are closed in order.
void CloseOnSignals(QDialog* dialog) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, dialog);
  QObject::connect(notifier, &QSocketNotifier::activated, dialog, [dialog] {
    char c;
    (void)!read(g_signalPipe[0], &c, 1);
    dialog->reject();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

// The application: claims an instance slot, runs the window modally, and ends when it closes.
class CK2vUpdatorApp {
 public:
  int InitInstance(int argc, char** argv) {
    // Qt takes its own options (-platform, -style, ...) out of argv here; the rest are ours.
    QApplication app(argc, argv);
    QString unknown;
    const auto options = ParseWindowArguments(QCoreApplication::arguments().mid(1), &unknown);
    if (!options) {
      std::fprintf(stderr,
                   "orva-t9-updater: error: unknown argument \"%s\"\nusage: orva-t9-updater [--verify] "
                   "[--trace FILE]\n",
                   qPrintable(unknown));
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
    std::shared_ptr<IMidiSystem> system =
        CreateMidiSystem("t9upd-" + std::to_string(QCoreApplication::applicationPid()));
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
