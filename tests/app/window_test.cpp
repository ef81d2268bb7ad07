// The window over the in-process simulated device, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/qt/about_dialog.h"
#include "app/qt/updater_dialog.h"
#include "app/qt/window_arguments.h"
#include "midi/bounded_open.h"
#include "resources/texts.h"
#include "sim/inprocess_device.h"
#include "tests/support/clock_driver.h"
#include "tests/support/rig.h"

namespace orva {
namespace {

// Every box the window shows, seen as it appears; by default each is answered with OK at once.
struct Boxes {
  std::vector<std::pair<QString, QString>> seen;  // title, text
  std::vector<QMessageBox::Icon> icons;
  bool autoAnswer = true;
  std::function<void(QMessageBox&)> onShow;  // called once for each box, while it is up
  Boxes() {
    // A box runs its own event loop, so the look happens on a timer inside it.
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start();
  }
  void Look() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible() || handled_.contains(box)) continue;
      handled_.insert(box);
      seen.emplace_back(box->windowTitle(), box->text());
      icons.push_back(box->icon());
      EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
      if (onShow) onShow(*box);
      if (autoAnswer) box->accept();
    }
  }

 private:
  QTimer timer_;
  QSet<QMessageBox*> handled_;
};

// Ends the run when a step has not finished in time: a deadlock never returns to the test's own
// checks. Released at once when the step ends.
class CWatchdog {
 public:
  CWatchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return released_; })) {
            std::fprintf(stderr, "watchdog: %s\n", what.c_str());
            std::_Exit(1);
          }
        }) {}
  ~CWatchdog() {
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

// The window and its simulated device on one manual clock.
// A device's configuration with the one change that set makes.
sim::SimConfig Configured(void (*set)(sim::SimConfig&)) {
  sim::SimConfig c;
  set(c);
  return c;
}

// Runs the window's events until done() holds. Whenever every thread of the test waits on clock
// and the window has handled all they posted, the clock moves to the next deadline. False after
// limitSeconds of clock time, or when nothing is left to happen.
bool RunWindowUntil(const CClock& clock, const std::function<bool()>& done, double limitSeconds = 600,
                    bool endWhenNothingAhead = false) {
  test::RunOptions options{.clockLimitSeconds = limitSeconds,
                           .pump =
                               [] {
                                 QCoreApplication::sendPostedEvents();
                                 QCoreApplication::processEvents(QEventLoop::AllEvents);
                               },
                           .what = "window"};
  // Nothing waits for a time: only the window could still act (a box's timer). It runs its events
  // for up to 5 s of real time.
  if (!endWhenNothingAhead)
    options.whileNothingAhead = [](const std::function<bool()>& moved) {
      return QTest::qWaitFor(moved, 5000);
    };
  return test::RunUntil(clock, done, options);
}

struct Window {
  CClock clock = CClock::Manual();
  std::shared_ptr<CLoopbackMidiSystem> system = std::make_shared<CLoopbackMidiSystem>();
  std::unique_ptr<sim::CInProcessDevice> device;
  test::CTestCatalogue catalogue;
  std::unique_ptr<CK2vUpdatorDlg> dialog;

  // mainBytes: the main image's size; 64 KiB but where the image's tag must lie where the device's is.
  explicit Window(const sim::SimConfig& config, bool withDevice = true, int instance = 1,
                  const std::string& deviceName = "ORVA T9", std::uint32_t mainBytes = 64 * 1024)
      : catalogue(mainBytes) {
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    if (withDevice) device = std::make_unique<sim::CInProcessDevice>(system, config, clock, deviceName);
    dialog = std::make_unique<CK2vUpdatorDlg>(system, instance, catalogue, clock);
    dialog->show();
    // The search for the device has ended, as the person sees it.
    EXPECT_TRUE(Until([this] { return !dialog->Controller().Searching(); }));
  }
  ~Window() {
    dialog.reset();
    device.reset();
  }
  QPushButton* Button(int id) { return static_cast<QPushButton*>(dialog->Control(id)); }
  QString Text(int id) { return static_cast<QLineEdit*>(dialog->Control(id))->text(); }
  QProgressBar* Progress() { return static_cast<QProgressBar*>(dialog->Control(IDC_PROGRESS)); }
  bool Idle() {
    return !dialog->Controller().WorkerRunning() && dialog->Controller().Context().resumePending == 0;
  }
  double Seconds() const { return std::chrono::duration<double>(clock.Now().time_since_epoch()).count(); }

  bool Until(const std::function<bool()>& done, double limitSeconds = 600, bool endWhenNothingAhead = false) {
    return RunWindowUntil(clock, done, limitSeconds, endWhenNothingAhead);
  }
  // Lets seconds of clock time pass, running the window's events (or less, when nothing is left
  // to happen).
  void RunFor(double seconds) {
    const double end = Seconds() + seconds;
    Until([&] { return Seconds() >= end; }, seconds + 1, true);
  }
};

// Presses button and runs the window until a box has been shown and no worker runs.
bool PressUntilABox(Window& w, const Boxes& boxes, int button = IDC_EXECUTE) {
  QTest::mouseClick(w.Button(button), Qt::LeftButton);
  return w.Until([&] { return !boxes.seen.empty() && w.Idle(); });
}

// The first box shown is an error box, titled Error with the error icon, that says text.
void ExpectErrorBox(const Boxes& boxes, const QString& text) {
  EXPECT_EQ(boxes.seen[0], std::make_pair(QString("Error"), text));
  EXPECT_EQ(boxes.icons[0], QMessageBox::Critical);
}

TEST(Window, TitlesFollowTheInstance) {
  Window one({}, true, 1);
  EXPECT_EQ(one.dialog->windowTitle(), "ORVA T9 System v1.10 Updater");
  Window three({}, true, 3);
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
  Window w(Configured([](sim::SimConfig& c) { c.latencyMs = 100; }));
  QTest::mouseClick(w.Button(IDC_VERSION_CHECK), Qt::LeftButton);
  QTest::mouseClick(w.Button(IDC_VERSION_CHECK), Qt::LeftButton);
  ASSERT_TRUE(w.Until([&] { return boxes.seen.size() >= 2; }));
  ASSERT_TRUE(w.Until([&] { return w.Idle(); }));
  ASSERT_EQ(boxes.seen.size(), 2u);
  EXPECT_EQ(boxes.seen[0], std::make_pair(QString("Error"), QString("In Progress.")));
  EXPECT_EQ(boxes.icons[0], QMessageBox::Critical);
  EXPECT_EQ(boxes.seen[1].first, "Version Information");
  EXPECT_EQ(boxes.seen[1].second, "BOOT:\t\t1.00         \nMAIN:\t\t1.00 -> 1.10 ");
  EXPECT_EQ(boxes.icons[1], QMessageBox::Information);
  EXPECT_TRUE(w.Until([&] { return w.Button(IDC_EXECUTE)->isEnabled(); }));
}

// A device that reads back nothing but its tags: the completion says "not verified" from the start of
// the status line (its text is longer than the field), over a full bar, not a read-back left at 0.
TEST(Window, AnUnverifiedCompletionShowsTheStartOfItsTextOverAFullBar) {
  Boxes boxes;
  sim::SimConfig config;
  config.readsTagsOnly = true;
  Window w(config, true, 1, "ORVA T9", kMainRegionBytes);
  w.dialog->OnExecute();
  ASSERT_TRUE(w.Until([&] { return w.Text(IDC_STATUS) == kTextCompletedNotVerified; }))
      << w.Text(IDC_STATUS).toStdString()
      << (boxes.seen.empty() ? "" : " / " + boxes.seen[0].second.toStdString());
  EXPECT_EQ(static_cast<QLineEdit*>(w.dialog->Control(IDC_STATUS))->cursorPosition(), 0);
  EXPECT_GT(w.Progress()->maximum(), 0);
  EXPECT_EQ(w.Progress()->value(), w.Progress()->maximum());
}

TEST(Window, EnterRunsAWholeUpdate) {
  Boxes boxes;
  Window w({});
  w.dialog->activateWindow();
  QTest::keyClick(w.dialog.get(), Qt::Key_Return);
  ASSERT_TRUE(w.Until([&] { return w.Text(IDC_STATUS) == "Version update completed."; }));
  ASSERT_TRUE(w.Until([&] { return w.Idle(); }));
  // Enter again: Execute is disabled, and nothing else is the default, so nothing happens.
  QTest::keyClick(w.dialog.get(), Qt::Key_Return);
  QTest::keyClick(w.dialog.get(), Qt::Key_Enter);
  w.RunFor(1);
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
  Window w(Configured([](sim::SimConfig& c) { c.restartsRequired = 1; }));
  QTest::mouseClick(w.Button(IDC_EXECUTE), Qt::LeftButton);
  ASSERT_TRUE(w.Until([&] { return w.Text(IDC_STATUS) == LoadText(IDS_RESTART_DEVICE); }));
  w.RunFor(0.1);  // the worker goes on to its restart pause
  EXPECT_TRUE(w.dialog->Control(IDC_RESTART_PICTURE)->isVisible());
  EXPECT_FALSE(w.Button(IDC_EXECUTE)->isEnabled());
  ASSERT_TRUE(w.Until([&] { return w.Text(IDC_STATUS) == "Version update completed."; }));
  EXPECT_FALSE(w.dialog->Control(IDC_RESTART_PICTURE)->isVisible());
  EXPECT_TRUE(boxes.seen.empty());
}

TEST(Window, ADeviceThatAsksForARestartAfterEveryRestartEndsInAnErrorBoxAfterThree) {
  Boxes boxes;
  Window w(Configured([](sim::SimConfig& c) { c.restartsRequired = 100; }));
  ASSERT_TRUE(PressUntilABox(w, boxes));
  ASSERT_EQ(boxes.seen.size(), 1u);
  ExpectErrorBox(boxes, "The device asked for a restart again after 3 restarts; the update stops.");
  EXPECT_EQ(w.dialog->Controller().Restarts(), 3);
  EXPECT_TRUE(w.Until([&] { return w.Button(IDC_EXECUTE)->isEnabled(); }));
  EXPECT_TRUE(w.Button(IDC_RESCAN)->isEnabled());
  EXPECT_FALSE(w.dialog->Control(IDC_RESTART_PICTURE)->isVisible());
  EXPECT_EQ(w.Text(IDC_STATUS), "");
}

TEST(Window, ErrorBoxIsTitledErrorWithTheErrorIcon) {
  Boxes boxes;
  Window w(Configured([](sim::SimConfig& c) { c.compatibilityAnswer = 100; }));
  ASSERT_TRUE(PressUntilABox(w, boxes));
  ExpectErrorBox(boxes, "Cannot be updated to this version.");
  EXPECT_TRUE(w.Until([&] { return w.Button(IDC_EXECUTE)->isEnabled(); }));
  EXPECT_EQ(w.Text(IDC_STEP), "");
}

TEST(Window, ExitDuringAnUpdateNeverShowsABoxNorHangs) {
  // Fifty closes at different moments, some while a worker is about to show an error box.
  for (int run = 0; run < 50; ++run) {
    Boxes boxes;
    boxes.autoAnswer = false;
    sim::SimConfig c;
    if (run % 2 == 1) c.silentAfterBlock = 2;  // the write fails with an error box, soon
    Window w(c);
    QTest::mouseClick(w.Button(IDC_EXECUTE), Qt::LeftButton);
    // The close comes after a different count of requests each run: before the write, within it,
    // and (on the silent runs) while the worker waits for the block that is never acknowledged,
    // before its error box.
    const std::size_t requests =
        run % 2 == 1 ? static_cast<std::size_t>(run % 9) : static_cast<std::size_t>(run % 7 * 6);
    ASSERT_TRUE(w.Until([&] { return w.device->LogCopy().size() >= requests; })) << "run " << run;
    {
      CWatchdog dog(std::chrono::seconds(60), "Exit during an update hung");
      QTest::mouseClick(w.Button(IDC_EXIT), Qt::LeftButton);
    }
    EXPECT_FALSE(w.dialog->isVisible());
    EXPECT_FALSE(w.dialog->Controller().WorkerRunning()) << "run " << run;
    w.RunFor(5);
    EXPECT_TRUE(boxes.seen.empty()) << "run " << run << ": " << boxes.seen.front().second.toStdString();
  }
}

TEST(Window, ClosingWhileAWorkersBoxIsOpenClosesTheBoxAndJoinsTheWorker) {
  Boxes boxes;
  boxes.autoAnswer = false;
  // The worker stops with an error box, and waits for it.
  Window w(Configured([](sim::SimConfig& c) { c.compatibilityAnswer = 100; }));
  bool closed = false;
  bool workerWaited = false;
  bool workerRunningAfterClose = true;
  QPointer<QMessageBox> shown;
  std::unique_ptr<CWatchdog> dog;
  boxes.onShow = [&](QMessageBox& box) {
    shown = &box;
    // The operator closes the window while the box is up.
    QTimer::singleShot(20, &box, [&] {
      workerWaited = w.dialog->Controller().WorkerRunning();
      dog = std::make_unique<CWatchdog>(std::chrono::seconds(20), "closing with a worker's box open hung");
      w.dialog->reject();
      workerRunningAfterClose = w.dialog->Controller().WorkerRunning();
      closed = true;
    });
  };
  QTest::mouseClick(w.Button(IDC_EXECUTE), Qt::LeftButton);
  // The box runs its own loop inside this wait; the wait ends only once that loop has.
  ASSERT_TRUE(w.Until([&] { return closed && shown.isNull(); }));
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
    Window w({}, true, c.instance, c.name);
    auto selected = [&](int list) { return w.dialog->Controller().Ports().Selected(list); };
    EXPECT_EQ(selected(IDC_MIDI_OUT_LIST), std::string(c.name) + ":out") << c.name;
    EXPECT_EQ(selected(IDC_MIDI_IN_LIST), std::string(c.name) + ":in") << c.name;
    ASSERT_TRUE(PressUntilABox(w, boxes, IDC_VERSION_CHECK)) << c.name;
    EXPECT_EQ(boxes.seen[0].first, "Version Information") << c.name;
    EXPECT_EQ(boxes.seen[0].second, "BOOT:\t\t1.00         \nMAIN:\t\t1.00 -> 1.10 ") << c.name;
  }
}

TEST(Window, TheProgramTakesVerifyAndTraceAndRefusesAnythingElse) {
  struct Case {
    QStringList arguments;
    bool accepted;
    bool verify;
    QString unknown;
    QString trace = {};
  };
  const Case cases[] = {
      {{}, true, true, {}},  // the read-back is the default
      {{"--verify"}, true, true, {}},
      {{"--no-verify"}, true, false, {}},
      {{"--no-verify", "--verify"}, true, true, {}},  // the last one says
      {{"--verify", "--verify"}, true, true, {}},
      {{"--bogus"}, false, false, "--bogus"},
      {{"--verify", "extra"}, false, false, "extra"},
      {{"--verify=yes"}, false, false, "--verify=yes"},
      {{"-verify"}, false, false, "-verify"},
      {{""}, false, false, ""},
      {{"--trace", "/tmp/t.txt", "--verify"}, true, true, {}, "/tmp/t.txt"},
      {{"--trace=/tmp/u.txt", "--no-verify"}, true, false, {}, "/tmp/u.txt"},
      {{"--trace"}, false, false, "--trace"},
      {{"--trace="}, false, false, "--trace="},
  };
  for (const auto& c : cases) {
    const QString what = c.arguments.join(' ');
    QString unknown = QStringLiteral("(untouched)");
    const auto options = ParseWindowArguments(c.arguments, &unknown);
    ASSERT_EQ(options.has_value(), c.accepted) << what.toStdString();
    if (c.accepted) {
      EXPECT_EQ(options->verify, c.verify) << what.toStdString();
      EXPECT_EQ(QString::fromStdString(options->trace), c.trace) << what.toStdString();
    } else {
      EXPECT_EQ(unknown, c.unknown) << what.toStdString();
    }
  }
}

TEST(Window, EscapeClosesAtAnyTime) {
  Window w({});
  QTest::mouseClick(w.Button(IDC_EXECUTE), Qt::LeftButton);
  w.RunFor(1);
  QTest::keyClick(w.dialog.get(), Qt::Key_Escape);
  EXPECT_FALSE(w.dialog->isVisible());
  EXPECT_FALSE(w.dialog->Controller().WorkerRunning());
}

// A host whose MIDI system (in memory, with the device's ports) is opened as the host's are: on
// first use, within the bound, by an opening that blocks until the test lets the server answer, as
// a JACK server does that still waits for a killed client.
class CSlowSystem : public IMidiSystem {
 public:
  CSlowSystem(std::shared_ptr<CLoopbackMidiSystem> inner, const CClock& clock)
      : gate_(std::make_shared<Gate>()),
        open_(
            [gate = gate_, inner = std::move(inner)]() -> std::shared_ptr<IMidiSystem> {
              std::unique_lock lock(gate->mutex);
              gate->cv.wait(lock, [&] { return gate->answers; });
              return inner;
            },
            clock, [this] { Notify(); }) {}
  ~CSlowSystem() override { Answer(); }
  void Answer() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->answers = true;
    }
    gate_->cv.notify_all();
  }

  std::vector<MidiPort> InputPorts() override {
    auto system = System();
    return system ? system->InputPorts() : std::vector<MidiPort>{};
  }
  std::vector<MidiPort> OutputPorts() override {
    auto system = System();
    return system ? system->OutputPorts() : std::vector<MidiPort>{};
  }
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port, MidiInputCallback callback) override {
    auto system = System();
    return system ? system->OpenInput(port, std::move(callback)) : nullptr;
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) override {
    auto system = System();
    return system ? system->OpenOutput(port) : nullptr;
  }
  std::size_t MaxSysExBytes() const override { return 65536; }
  void Rescan() override {
    std::lock_guard lock(mutex_);
    OpenLocked();
  }
  bool SetChangeListener(std::function<void()> onChange) override {
    const bool open = System() != nullptr;
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(onChange);
    return open;
  }
  bool Opening() const override { return open_.Pending(); }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool answers = false;
  };
  std::shared_ptr<IMidiSystem> System() {
    std::lock_guard lock(mutex_);
    if (!looked_ || (!system_ && open_.Arrived())) OpenLocked();
    return system_;
  }
  void OpenLocked() {
    looked_ = true;
    if (system_) return;
    system_ = open_.Open();
    if (system_) system_->SetChangeListener([this] { Notify(); });
  }
  void Notify() {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_();
  }

  std::shared_ptr<Gate> gate_;
  std::mutex mutex_;
  bool looked_ = false;
  std::shared_ptr<IMidiSystem> system_;
  std::mutex listenerMutex_;
  std::function<void()> listener_;
  CBoundedOpen<IMidiSystem> open_;
};

// The window over the device on a CSlowSystem whose server has not answered yet. Whatever fails,
// the server answers before the window goes, which waits for its search.
struct SlowWindow {
  CClock clock = CClock::Manual();
  std::shared_ptr<CLoopbackMidiSystem> inner = std::make_shared<CLoopbackMidiSystem>();
  std::unique_ptr<sim::CInProcessDevice> device;
  std::shared_ptr<CSlowSystem> system;
  test::CTestCatalogue catalogue{4096};
  std::unique_ptr<CK2vUpdatorDlg> dialog;
  SlowWindow() {
    inner->AddPassivePorts("Midi Through:in", "Midi Through:out");
    device = std::make_unique<sim::CInProcessDevice>(inner, sim::SimConfig{}, clock);
    system = std::make_shared<CSlowSystem>(inner, clock);
    CWatchdog watchdog(std::chrono::seconds(20), "the window waited for the MIDI system");
    dialog = std::make_unique<CK2vUpdatorDlg>(system, 1, catalogue, clock);
    dialog->show();
    QCoreApplication::processEvents();
  }
  ~SlowWindow() {
    system->Answer();
    dialog.reset();
  }
  QString Message() {
    return static_cast<QPlainTextEdit*>(dialog->Control(IDC_DEVICE_MESSAGE))->toPlainText();
  }
  QPushButton* Button(int id) { return static_cast<QPushButton*>(dialog->Control(id)); }
  bool Searched() {
    return RunWindowUntil(clock, [&] { return !dialog->Controller().Searching(); });
  }
};

TEST(Window, ShowsAtOnceWhileTheMidiSystemHasNotAnsweredAndFindsTheDeviceOnceItHas) {
  const QString found = "Device found. \nReady for update.";
  for (const bool answersInTime : {true, false}) {
    SCOPED_TRACE(answersInTime ? "the server answers within the bound" : "the server answers after it");
    Boxes boxes;
    SlowWindow w;
    // Up, as created, and answering: a command given now is refused as while another runs.
    EXPECT_TRUE(w.dialog->isVisible());
    EXPECT_EQ(w.dialog->windowTitle(), "ORVA T9 System v1.10 Updater");
    EXPECT_TRUE(w.dialog->Controller().Searching());
    EXPECT_EQ(w.Message(), "");
    EXPECT_TRUE(w.Button(IDC_EXECUTE)->isEnabled());
    QTest::mouseClick(w.Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0], std::make_pair(QString("Error"), QString("In Progress.")));
    EXPECT_TRUE(w.dialog->Controller().Searching());

    if (answersInTime) {
      w.system->Answer();
      // The opening's thread takes no part in the clock: its answer is awaited in real time.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !w.system->Opening(); }, 20000));
      ASSERT_TRUE(w.Searched());
      EXPECT_EQ(w.clock.Now().time_since_epoch(), std::chrono::nanoseconds(0));
    } else {
      // The bound passes on the test's clock: no MIDI system for now, and the window says so.
      ASSERT_TRUE(w.Searched());
      EXPECT_NEAR(std::chrono::duration<double>(w.clock.Now().time_since_epoch()).count(),
                  kOpenBoundMs / 1000.0, 0.15);
      EXPECT_EQ(w.Message(), "No device found.");
      EXPECT_FALSE(w.Button(IDC_EXECUTE)->isEnabled());
      EXPECT_FALSE(w.Button(IDC_VERSION_CHECK)->isEnabled());
      EXPECT_TRUE(w.system->Opening());
      // The server answers late: the change of the ports brings the device without a Rescan.
      w.system->Answer();
      ASSERT_TRUE(RunWindowUntil(
          w.clock, [&] { return w.Message() == found; }, 60));
    }
    EXPECT_EQ(w.Message(), found);
    EXPECT_TRUE(w.Button(IDC_EXECUTE)->isEnabled());
    // The device found is the one the commands reach.
    QTest::mouseClick(w.Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_TRUE(RunWindowUntil(
        w.clock, [&] { return boxes.seen.size() == 2 && !w.dialog->Controller().WorkerRunning(); }));
    EXPECT_EQ(boxes.seen[1].first, "Version Information");
  }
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
