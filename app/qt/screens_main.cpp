// orva-t9-screens: drives the window through its states against the in-process simulated device and
// saves a picture of each, for people to look at. Usage: orva-t9-screens <output directory>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <functional>

#include "app/core/instance_slot.h"
#include "app/qt/about_dialog.h"
#include "app/qt/updater_dialog.h"
#include "resources/texts.h"
#include "sim/inprocess_device.h"

namespace {

using namespace orva;

QString g_outputDir;

void Save(QWidget* widget, const char* name) {
  widget->grab().save(g_outputDir + "/" + name + ".png");
  std::printf("%s/%s.png\n", qPrintable(g_outputDir), name);
}

// Runs the event loop until done() holds or limitMs have passed; tells which.
bool ProcessEventsUntil(const std::function<bool()>& done, int limitMs = 60000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Pictures the next box when it appears, then closes it. A box runs its own event loop, so the look
// happens on a timer inside it.
void GrabBoxesAs(const char* name) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, name] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible()) continue;
      timer->deleteLater();
      timer->stop();
      QTimer::singleShot(300, box, [box, name] {
        Save(box, name);
        box->accept();
      });
      return;
    }
  });
  timer->start();
}

struct Scene {
  std::shared_ptr<CLoopbackMidiSystem> system = std::make_shared<CLoopbackMidiSystem>();
  std::unique_ptr<sim::CInProcessDevice> device;
  std::unique_ptr<CK2vUpdatorDlg> dialog;
  explicit Scene(const sim::SimConfig& config) {
    system->AddPassivePorts("Midi Through Port-0", "Midi Through Port-0");
    device = std::make_unique<sim::CInProcessDevice>(system, config, CClock(), "ORVA T9 MIDI 1");
    dialog = std::make_unique<CK2vUpdatorDlg>(system, 1, EmbeddedCatalogue(), CClock());
    dialog->show();
    ProcessEventsUntil([this] { return !dialog->Controller().Searching(); });
    ProcessEventsUntil([] { return false; }, 300);
  }
  QString Status() { return static_cast<QLineEdit*>(dialog->Control(IDC_STATUS))->text(); }
};

// Idle, in the middle of the write, and completed.
void PictureAnUpdate() {
  sim::SimConfig config;
  config.latencyMs = 1;
  Scene scene(config);
  Save(scene.dialog.get(), "1-idle");
  scene.dialog->OnExecute();
  auto* progress = static_cast<QProgressBar*>(scene.dialog->Control(IDC_PROGRESS));
  ProcessEventsUntil(
      [&] { return progress->maximum() > 100 && progress->value() > progress->maximum() / 3; });
  Save(scene.dialog.get(), "2-writing");
  ProcessEventsUntil([&] { return scene.Status() == LoadText(IDS_UPDATE_COMPLETED); }, 120000);
  Save(scene.dialog.get(), "3-completed");
}

// Completed on a device that reads back nothing but its version tags: the status line says so.
void PictureAnUnverifiedUpdate() {
  sim::SimConfig config;
  config.readsTagsOnly = true;
  Scene scene(config);
  scene.dialog->OnExecute();
  ProcessEventsUntil([&] { return scene.Status() == kTextCompletedNotVerified; }, 120000);
  Save(scene.dialog.get(), "3-completed-not-verified");
}

void PictureTheRestartPrompt() {
  sim::SimConfig config;
  config.restartsRequired = 1;
  config.restartDurationMs = 60000;
  Scene scene(config);
  scene.dialog->OnExecute();
  ProcessEventsUntil([&] { return scene.Status() == LoadText(IDS_RESTART_DEVICE); });
  ProcessEventsUntil([] { return false; }, 200);
  Save(scene.dialog.get(), "4-restart-prompt");
}

// The version information, and the error box of a device that refuses the update.
void PictureTheBoxes() {
  {
    Scene scene({});
    GrabBoxesAs("5-version-information");
    scene.dialog->OnVersionCheck();
    ProcessEventsUntil([&] { return !scene.dialog->Controller().WorkerRunning(); });
  }
  sim::SimConfig config;
  config.compatibilityAnswer = 100;
  Scene scene(config);
  GrabBoxesAs("6-error");
  scene.dialog->OnExecute();
  ProcessEventsUntil([&] { return !scene.dialog->Controller().WorkerRunning(); });
}

// The About box, and the box of a copy that finds every instance slot taken.
void PictureTheOtherWindows() {
  {
    Scene scene({});
    CAboutDlg about(scene.dialog.get());
    about.show();
    ProcessEventsUntil([] { return false; }, 300);
    Save(&about, "7-about");
  }
  QMessageBox box(QMessageBox::Warning, QStringLiteral("orva-t9-updater"),
                  QString::fromStdString(FormatText(kTooManyInstancesFormat, kInstanceSlots)),
                  QMessageBox::Ok);
  box.show();
  ProcessEventsUntil([] { return false; }, 300);
  Save(&box, "8-refused");
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  g_outputDir = argc > 1 ? argv[1] : ".";
  PictureAnUpdate();
  PictureAnUnverifiedUpdate();
  PictureTheRestartPrompt();
  PictureTheBoxes();
  PictureTheOtherWindows();
  return 0;
}
