#include <sys/socket.h>
#include <unistd.h>

#include <QDialog>
#include <QSocketNotifier>
#include <csignal>

#include "app/qt/close_on_signals.h"

namespace orva {
namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char wakeByte = 1;
  (void)!write(g_signalPipe[1], &wakeByte, 1);
}

}  // namespace

// A signal handler may only write to the pipe; the event loop reads it and closes the window.
void CloseOnSignals(QDialog* dialog) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, dialog);
  QObject::connect(notifier, &QSocketNotifier::activated, dialog, [dialog] {
    char wakeByte;
    (void)!read(g_signalPipe[0], &wakeByte, 1);
    dialog->reject();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace orva
