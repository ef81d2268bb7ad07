// orva-t9-screens: drives the window through its states against the in-process simulated device and
// saves a picture of each, for people to look at. Usage: orva-t9-screens <output directory>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <functional>

#include "app/core/instance_slot.h"
#include "app/qt/updater_dialog.h"
#include "resources/texts.h"
#include "sim/inprocess_device.h"

namespace {

using namespace orva;

QString g_dir;

void Save(QWidget* w, const char* name) {
  w->grab().save(g_dir + "/" + name + ".png");
  std::printf("%s/%s.png\n", qPrintable(g_dir), name);
}

bool Until(const std::function<bool()>& done, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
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
  explicit Scene(sim::SimConfig config) {
    system->AddPassivePorts("Midi Through Port-0", "Midi Through Port-0");
    device = std::make_unique<sim::CInProcessDevice>(system, config, CClock(), "ORVA T9 MIDI 1");
    dialog = std::make_unique<CK2vUpdatorDlg>(system, 1, EmbeddedCatalogue(), CClock());
    dialog->show();
    Until([] { return false; }, 300);
  }
  QString Status() { return static_cast<QLineEdit*>(dialog->Control(IDC_STATUS))->text(); }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  g_dir = argc > 1 ? argv[1] : ".";
  {
    sim::SimConfig c;
    c.latencyMs = 1;
    Scene s(c);
    Save(s.dialog.get(), "1-idle");
    s.dialog->OnExecute();
    auto* progress = static_cast<QProgressBar*>(s.dialog->Control(IDC_PROGRESS));
    Until([&] { return progress->maximum() > 100 && progress->value() > progress->maximum() / 3; });
    Save(s.dialog.get(), "2-writing");
    Until([&] { return s.Status() == LoadText(IDS_UPDATE_COMPLETED); }, 120000);
    Save(s.dialog.get(), "3-completed");
  }
  {
    sim::SimConfig c;
    c.restartsRequired = 1;
    c.restartDurationMs = 60000;
    Scene s(c);
    s.dialog->OnExecute();
    Until([&] { return s.Status() == LoadText(IDS_RESTART_DEVICE); });
    Until([] { return false; }, 200);
    Save(s.dialog.get(), "4-restart-prompt");
  }
  {
    Scene s({});
    GrabBoxesAs("5-version-information");
    s.dialog->OnVersionCheck();
    Until([&] { return !s.dialog->Controller().WorkerRunning(); });
  }
  {
    sim::SimConfig c;
    c.compatibilityAnswer = 100;
    Scene s(c);
    GrabBoxesAs("6-error");
    s.dialog->OnExecute();
    Until([&] { return !s.dialog->Controller().WorkerRunning(); });
  }
  {
    Scene s({});
    CAboutDlg about(s.dialog.get());
    about.show();
    Until([] { return false; }, 300);
    Save(&about, "7-about");
  }
  {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("orva-t9-updater"),
                    QString::fromStdString(FormatText(kTooManyInstancesFormat, kInstanceSlots)),
                    QMessageBox::Ok);
    box.show();
    Until([] { return false; }, 300);
    Save(&box, "8-refused");
  }
  return 0;
}
