// The window over the in-process simulated device, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/core/instance_slot.h"
#include "app/qt/updater_dialog.h"
#include "resources/texts.h"
#include "sim/inprocess_device.h"
#include "tests/support/rig.h"

namespace orva {
namespace {

bool Until(const std::function<bool()>& done, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QTest::qWait(2);
  return done();
}

struct Boxes {
  std::vector<std::pair<QString, QString>> seen;  // title, text
  std::vector<QMessageBox::Icon> icons;
  bool autoAnswer = true;
  std::function<void(QMessageBox&)> onShow;  // called as each box is about to run
  Boxes() {
    CK2vUpdatorDlg::boxHook = [this](QMessageBox& box) {
      seen.emplace_back(box.windowTitle(), box.text());
      icons.push_back(box.icon());
      EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
      if (autoAnswer) QTimer::singleShot(0, &box, [&box] { box.accept(); });
      if (onShow) onShow(box);
    };
  }
  ~Boxes() { CK2vUpdatorDlg::boxHook = nullptr; }
};

// Ends the run when a step has not finished in time: a deadlock never returns to the test's own
// checks. Released at once when the step ends.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return released_; })) {
            std::fprintf(stderr, "watchdog: %s\n", what.c_str());
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

struct Window {
  std::shared_ptr<CLoopbackMidiSystem> system = std::make_shared<CLoopbackMidiSystem>();
  std::unique_ptr<sim::CInProcessDevice> device;
  test::CTestCatalogue catalogue{64 * 1024};
  std::unique_ptr<CK2vUpdatorDlg> dialog;

  explicit Window(sim::SimConfig config, bool withDevice = true, double speedUp = 50, int instance = 1,
                  const std::string& deviceName = "ORVA T9") {
    SetInstanceNumber(instance);
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    if (withDevice)
      device = std::make_unique<sim::CInProcessDevice>(system, config, CClock(speedUp), deviceName);
    dialog = std::make_unique<CK2vUpdatorDlg>(system, catalogue, CClock(speedUp));
    dialog->show();
  }
  QPushButton* Button(int id) { return static_cast<QPushButton*>(dialog->Control(id)); }
  QString Text(int id) { return static_cast<QLineEdit*>(dialog->Control(id))->text(); }
  QProgressBar* Progress() { return static_cast<QProgressBar*>(dialog->Control(IDC_PROGRESS)); }
  bool Idle() {
    return !dialog->Controller().WorkerRunning() && dialog->Controller().Context().resumePending == 0;
  }
};

TEST(Window, TitlesFollowTheInstance) {
  Window one({}, true, 50, 1);
  EXPECT_EQ(one.dialog->windowTitle(), "ORVA T9 System v1.10 Updater");
  Window three({}, true, 50, 3);
  EXPECT_EQ(three.dialog->windowTitle(), "ORVA T9 System v1.10 Updater (3)");
}

TEST(Window, NoDeviceRuleAtStart) {
  Window w({}, false);
  EXPECT_FALSE(w.Button(IDC_EXECUTE)->isEnabled());
  EXPECT_FALSE(w.Button(IDC_VERSION_CHECK)->isEnabled());
  EXPECT_TRUE(w.Button(IDC_RESCAN)->isEnabled());
  EXPECT_EQ(static_cast<QPlainTextEdit*>(w.dialog->Control(IDC_DEVICE_MESSAGE))->toPlainText(),
            "No device found.");
  EXPECT_FALSE(w.dialog->Control(IDC_MIDI_IN_LIST)->isVisible());
  EXPECT_FALSE(w.dialog->Control(IDC_RESTART_PICTURE)->isVisible());
}

TEST(Window, VersionCheckShowsTheBoxAndRefusesASecondPress) {
  Boxes boxes;
  sim::SimConfig c;
  c.latencyMs = 100;
  Window w(c, true, 1);
  QTest::mouseClick(w.Button(IDC_VERSION_CHECK), Qt::LeftButton);
  QTest::mouseClick(w.Button(IDC_VERSION_CHECK), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return boxes.seen.size() >= 2; }));
  ASSERT_TRUE(Until([&] { return w.Idle(); }));
  ASSERT_EQ(boxes.seen.size(), 2u);
  EXPECT_EQ(boxes.seen[0], std::make_pair(QString("Error"), QString("In Progress.")));
  EXPECT_EQ(boxes.icons[0], QMessageBox::Critical);
  EXPECT_EQ(boxes.seen[1].first, "Version Information");
  EXPECT_EQ(boxes.seen[1].second, "BOOT:\t\t1.00         \nMAIN:\t\t1.00 -> 1.10 ");
  EXPECT_EQ(boxes.icons[1], QMessageBox::Information);
  EXPECT_TRUE(Until([&] { return w.Button(IDC_EXECUTE)->isEnabled(); }, 2000));
}

TEST(Window, EnterRunsAWholeUpdate) {
  Boxes boxes;
  Window w({});
  w.dialog->activateWindow();
  QTest::keyClick(w.dialog.get(), Qt::Key_Return);
  ASSERT_TRUE(Until([&] { return w.Text(IDC_STATUS) == "Version update completed."; }));
  ASSERT_TRUE(Until([&] { return w.Idle(); }));
  // Enter again: Execute is disabled, and nothing else is the default, so nothing happens.
  QTest::keyClick(w.dialog.get(), Qt::Key_Return);
  QTest::keyClick(w.dialog.get(), Qt::Key_Enter);
  Until([] { return false; }, 50);
  EXPECT_TRUE(w.dialog->isVisible()) << "Enter closed the window";
  EXPECT_EQ(w.Text(IDC_STEP), "2/2");
  EXPECT_EQ(w.Progress()->maximum(), 64 * 1024);
  EXPECT_EQ(w.Progress()->value(), 64 * 1024);
  EXPECT_FALSE(w.Button(IDC_EXECUTE)->isEnabled());
  EXPECT_FALSE(w.Button(IDC_VERSION_CHECK)->isEnabled());
  EXPECT_TRUE(w.Button(IDC_RESCAN)->isEnabled());
  EXPECT_TRUE(w.Button(IDC_EXIT)->isEnabled());
  EXPECT_TRUE(boxes.seen.empty());
  EXPECT_TRUE(std::equal(w.catalogue.Main().begin(), w.catalogue.Main().end(),
                         w.device->FlashCopy().begin() + kMainRegionAddress));
}

TEST(Window, OnlyExecuteIsEverTheDefault) {
  Window w({});
  for (int id : {IDC_EXIT, IDC_RESCAN, IDC_VERSION_CHECK}) {
    EXPECT_FALSE(w.Button(id)->autoDefault()) << id;
    EXPECT_FALSE(w.Button(id)->isDefault()) << id;
  }
  EXPECT_TRUE(w.Button(IDC_EXECUTE)->isDefault());
}

TEST(Window, RestartPromptAndAutomaticResume) {
  Boxes boxes;
  sim::SimConfig c;
  c.restartsRequired = 1;
  c.restartDurationMs = 40000;  // 0.8 s here: the port watcher looks four times a second
  Window w(c);
  QTest::mouseClick(w.Button(IDC_EXECUTE), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return w.Text(IDC_STATUS) == LoadText(IDS_RESTART_DEVICE); }));
  Until([] { return false; }, 10);
  EXPECT_TRUE(w.dialog->Control(IDC_RESTART_PICTURE)->isVisible());
  EXPECT_FALSE(w.Button(IDC_EXECUTE)->isEnabled());
  ASSERT_TRUE(Until([&] { return w.Text(IDC_STATUS) == "Version update completed."; }));
  EXPECT_FALSE(w.dialog->Control(IDC_RESTART_PICTURE)->isVisible());
  EXPECT_TRUE(boxes.seen.empty());
}

TEST(Window, ErrorBoxIsTitledErrorWithTheErrorIcon) {
  Boxes boxes;
  sim::SimConfig c;
  c.compatibilityAnswer = 100;
  Window w(c);
  QTest::mouseClick(w.Button(IDC_EXECUTE), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return !boxes.seen.empty() && w.Idle(); }));
  EXPECT_EQ(boxes.seen[0], std::make_pair(QString("Error"), QString("Cannot be updated to this version.")));
  EXPECT_EQ(boxes.icons[0], QMessageBox::Critical);
  EXPECT_TRUE(Until([&] { return w.Button(IDC_EXECUTE)->isEnabled(); }, 2000));
  EXPECT_EQ(w.Text(IDC_STEP), "");
}

TEST(Window, ExitDuringAnUpdateNeverShowsABoxNorHangs) {
  // Fifty closes at different moments, some while a worker is about to show an error box.
  for (int run = 0; run < 50; ++run) {
    Boxes boxes;
    boxes.autoAnswer = false;
    sim::SimConfig c;
    if (run % 2 == 1) c.silentAfterBlock = 2;  // the write fails with an error box, soon
    Window w(c, true, 400);
    QTest::mouseClick(w.Button(IDC_EXECUTE), Qt::LeftButton);
    Until([] { return false; }, run % 7 * 3);
    QElapsedTimer t;
    t.start();
    QTest::mouseClick(w.Button(IDC_EXIT), Qt::LeftButton);
    EXPECT_LT(t.elapsed(), 2000) << "run " << run;
    EXPECT_FALSE(w.dialog->isVisible());
    EXPECT_FALSE(w.dialog->Controller().WorkerRunning()) << "run " << run;
    Until([] { return false; }, 5);
    EXPECT_TRUE(boxes.seen.empty()) << "run " << run << ": " << boxes.seen.front().second.toStdString();
  }
}

TEST(Window, ClosingWhileAWorkersBoxIsOpenClosesTheBoxAndJoinsTheWorker) {
  Boxes boxes;
  boxes.autoAnswer = false;
  sim::SimConfig c;
  c.compatibilityAnswer = 100;  // the worker stops with an error box, and waits for it
  Window w(c);
  bool closed = false;
  bool workerWaited = false;
  bool workerRunningAfterClose = true;
  QPointer<QMessageBox> shown;
  std::unique_ptr<Watchdog> dog;
  boxes.onShow = [&](QMessageBox& box) {
    shown = &box;
    // The operator closes the window while the box is up.
    QTimer::singleShot(20, &box, [&] {
      workerWaited = w.dialog->Controller().WorkerRunning();
      dog = std::make_unique<Watchdog>(std::chrono::seconds(20), "closing with a worker's box open hung");
      w.dialog->reject();
      workerRunningAfterClose = w.dialog->Controller().WorkerRunning();
      closed = true;
    });
  };
  QTest::mouseClick(w.Button(IDC_EXECUTE), Qt::LeftButton);
  // The box runs its own loop inside this wait; the wait ends only once that loop has.
  ASSERT_TRUE(Until([&] { return closed && shown.isNull(); }));
  dog.reset();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].second, "Cannot be updated to this version.");
  EXPECT_TRUE(workerWaited) << "the box was not a worker's";
  EXPECT_FALSE(workerRunningAfterClose) << "the close returned before the worker ended";
  EXPECT_FALSE(w.dialog->isVisible());
}

TEST(Window, FindsAndUsesADeviceWhosePortNamesPassThirtyOneCharacters) {
  // Some hosts' MIDI APIs cut port names at 31 characters; these names are whole only beyond that.
  struct Case {
    int instance;
    const char* name;
  };
  const Case cases[] = {{1, "ORVA T9 USB-MIDI firmware update port"},
                        {12, "ORVA T9 (12) USB-MIDI firmware update port"}};
  for (const auto& c : cases) {
    Boxes boxes;
    Window w({}, true, 50, c.instance, c.name);
    auto selected = [&](int list) { return w.dialog->GetListEntry(list, w.dialog->GetListSelection(list)); };
    EXPECT_EQ(selected(IDC_MIDI_OUT_LIST), std::string(c.name) + ":out") << c.name;
    EXPECT_EQ(selected(IDC_MIDI_IN_LIST), std::string(c.name) + ":in") << c.name;
    QTest::mouseClick(w.Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_TRUE(Until([&] { return !boxes.seen.empty() && w.Idle(); })) << c.name;
    EXPECT_EQ(boxes.seen[0].first, "Version Information") << c.name;
    EXPECT_EQ(boxes.seen[0].second, "BOOT:\t\t1.00         \nMAIN:\t\t1.00 -> 1.10 ") << c.name;
  }
}

TEST(Window, TheProgramTakesVerifyAndRefusesAnythingElse) {
  struct Case {
    QStringList arguments;
    bool accepted;
    bool verify;
    QString unknown;
  };
  const Case cases[] = {
      {{}, true, false, {}},
      {{"--verify"}, true, true, {}},
      {{"--verify", "--verify"}, true, true, {}},
      {{"--bogus"}, false, false, "--bogus"},
      {{"--verify", "extra"}, false, false, "extra"},
      {{"--verify=yes"}, false, false, "--verify=yes"},
      {{"-verify"}, false, false, "-verify"},
      {{""}, false, false, ""},
  };
  for (const auto& c : cases) {
    const QString what = c.arguments.join(' ');
    QString unknown = QStringLiteral("(untouched)");
    const auto options = ParseWindowArguments(c.arguments, &unknown);
    ASSERT_EQ(options.has_value(), c.accepted) << what.toStdString();
    if (c.accepted) {
      EXPECT_EQ(options->verify, c.verify) << what.toStdString();
    } else {
      EXPECT_EQ(unknown, c.unknown) << what.toStdString();
    }
  }
}

TEST(Window, EscapeClosesAtAnyTime) {
  Window w({});
  QTest::mouseClick(w.Button(IDC_EXECUTE), Qt::LeftButton);
  Until([] { return false; }, 20);
  QTest::keyClick(w.dialog.get(), Qt::Key_Escape);
  EXPECT_FALSE(w.dialog->isVisible());
  EXPECT_FALSE(w.dialog->Controller().WorkerRunning());
}

TEST(Window, AboutBoxShowsTheTitleText) {
  Window w({});
  CAboutDlg about(w.dialog.get());
  auto* field = about.findChild<QLineEdit*>("1003");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), "ORVA T9 System v1.10 Updater");
  EXPECT_EQ(about.windowTitle(), "About ORVA T9 Firmware Updater");
}

}  // namespace
}  // namespace orva

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
