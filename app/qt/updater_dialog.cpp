#include "app/qt/updater_dialog.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QShortcut>
#include <QThread>

#include "app/core/discovery.h"
#include "app/core/instance_slot.h"
#include "app/qt/about_dialog.h"
#include "app/qt/art.h"
#include "app/qt/dialog_template.h"
#include "resources/texts.h"

namespace orva {
namespace {

// The core's texts are in the locale's encoding.
QString ToQString(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CK2vUpdatorDlg::CK2vUpdatorDlg(std::shared_ptr<IMidiSystem> system, int instance,
                               const IFirmwareCatalogue& catalogue, const CClock& clock, QWidget* parent)
    : QDialog(parent), system_(std::move(system)), instance_(instance) {
  TakeControls(BuildDialog(*this, UpdaterDialogTemplate()));
  setWindowIcon(AppIcon());
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  ConnectCommands();
  controller_ =
      std::make_unique<CUpdaterController>(system_, *this, ExpectedPortName(instance_), catalogue, clock);
  OnInitDialog();
}

void CK2vUpdatorDlg::TakeControls(std::map<int, QWidget*> controls) {
  controls_ = std::move(controls);
  // A control whose kind in the template does not match its member here is a null member.
  auto take = [this]<typename Widget>(int id, Widget*& member) {
    member = qobject_cast<Widget*>(controls_.at(id));
  };
  take(IDC_EXECUTE, execute_);
  take(IDC_EXIT, exit_);
  take(IDC_RESCAN, rescan_);
  take(IDC_VERSION_CHECK, versionCheck_);
  take(IDC_MIDI_IN_LIST, inList_);
  take(IDC_MIDI_OUT_LIST, outList_);
  take(IDC_PROGRESS, progress_);
  take(IDC_STATUS, status_);
  take(IDC_STEP, step_);
  take(IDC_DEVICE_MESSAGE, deviceMessage_);
  take(IDC_RESTART_PICTURE, restartPicture_);
}

void CK2vUpdatorDlg::ConnectCommands() {
  connect(execute_, &QPushButton::clicked, this, &CK2vUpdatorDlg::OnExecute);
  connect(exit_, &QPushButton::clicked, this, &QDialog::reject);
  connect(rescan_, &QPushButton::clicked, this, &CK2vUpdatorDlg::OnRescanDevice);
  connect(versionCheck_, &QPushButton::clicked, this, &CK2vUpdatorDlg::OnVersionCheck);
  // There is no system menu to extend on most Linux desktops: the About entry is in the window's
  // context menu (right click) and on F1.
  auto* about = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(about, &QShortcut::activated, this, &CK2vUpdatorDlg::ShowAbout);
}

CK2vUpdatorDlg::~CK2vUpdatorDlg() { Teardown(); }

void CK2vUpdatorDlg::OnInitDialog() {
  // The window shows at once: the search for the device, which opens the MIDI systems, runs off
  // this thread, and its outcome, like each change of the ports, comes back through the event loop.
  controller_->OnInitDialog([this](std::function<void()> update) {
    QMetaObject::invokeMethod(
        this,
        [this, update = std::move(update)] {
          if (!closing_) update();
        },
        Qt::QueuedConnection);
  });
  setWindowTitle(QString::fromStdString(InstanceTitle(instance_)));
  execute_->setFocus();
}

void CK2vUpdatorDlg::Teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  {
    std::lock_guard lock(boxMutex_);
    closing_ = true;
  }
  boxCv_.notify_all();
  if (openBox_) openBox_->reject();
  // Stops the port watcher, and stops and joins the receiver and any worker; a worker waiting on a
  // box returned above.
  controller_->OnDestroy();
}

void CK2vUpdatorDlg::done(int result) {
  Teardown();
  QDialog::done(result);
}

void CK2vUpdatorDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  // Text 101, with its access key written the way Qt menus mark one.
  QString label = QString::fromLatin1(LoadText(IDS_ABOUTBOX));
  label.replace(QStringLiteral("(&A)"), QString()).replace(QStringLiteral("About"), QStringLiteral("&About"));
  QAction* about = menu.addAction(label);
  about->setShortcut(QKeySequence(Qt::Key_F1));
  if (menu.exec(event->globalPos()) == about) ShowAbout();
}

void CK2vUpdatorDlg::ShowAbout() {
  CAboutDlg box(this);
  box.exec();
}

void CK2vUpdatorDlg::OnExecute() {
  if (!closing_) controller_->OnExecute();
}
void CK2vUpdatorDlg::OnVersionCheck() {
  if (!closing_) controller_->OnVersionCheck();
}
void CK2vUpdatorDlg::OnRescanDevice() {
  if (!closing_) controller_->OnRescanDevice();
}

void CK2vUpdatorDlg::Post(std::function<void()> update) {
  if (closing_) return;
  if (QThread::currentThread() == thread()) {
    update();
    return;
  }
  QMetaObject::invokeMethod(
      this,
      [this, update = std::move(update)] {
        if (!closing_) update();
      },
      Qt::QueuedConnection);
}

void CK2vUpdatorDlg::ShowBox(QMessageBox::Icon icon, const QString& text, const QString& title) {
  auto show = [this, icon, text, title] {
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    box.setWindowModality(Qt::WindowModal);
    openBox_ = &box;
    if (!closing_) box.exec();
    openBox_ = nullptr;
  };
  if (closing_) return;
  if (QThread::currentThread() == thread()) {
    show();
    return;
  }
  // A worker waits until the operator has closed the box, or until the window begins to close.
  auto done = std::make_shared<bool>(false);
  QMetaObject::invokeMethod(
      this,
      [this, show, done] {
        if (!closing_) show();
        {
          std::lock_guard lock(boxMutex_);
          *done = true;
        }
        boxCv_.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(boxMutex_);
  boxCv_.wait(lock, [&] { return *done || closing_.load(); });
}

void CK2vUpdatorDlg::ShowError(unsigned textId) {
  ShowBox(QMessageBox::Critical, QString::fromLatin1(LoadText(textId)),
          QString::fromLatin1(LoadText(IDS_ERROR_TITLE)));
}

void CK2vUpdatorDlg::ShowInfo(const std::string& text, const std::string& title) {
  ShowBox(QMessageBox::Information, ToQString(text), ToQString(title));
}

void CK2vUpdatorDlg::SetStatusText(const std::string& text) {
  // From its start, as a longer text than the field holds would otherwise show its end.
  Post([this, line = ToQString(text)] {
    status_->setText(line);
    status_->setCursorPosition(0);
  });
}
void CK2vUpdatorDlg::SetStepText(const std::string& text) {
  Post([this, line = ToQString(text)] { step_->setText(line); });
}
void CK2vUpdatorDlg::SetDeviceText(const std::string& text) {
  QString lines = ToQString(text);
  lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Post([this, lines] { deviceMessage_->setPlainText(lines); });
}
void CK2vUpdatorDlg::SetProgress(ProgressPhase, std::uint32_t done, std::uint32_t total) {
  // The bar counts in ints; an image is far below their range.
  Post([this, done = static_cast<int>(done), total = static_cast<int>(total)] {
    progress_->setRange(0, total);
    progress_->setValue(done);
  });
}
void CK2vUpdatorDlg::ClearProgressDisplay() {
  Post([this] {
    step_->clear();
    status_->clear();
    progress_->setValue(progress_->minimum());
  });
}
void CK2vUpdatorDlg::ShowRestartPicture(bool show) {
  Post([this, show] { restartPicture_->setVisible(show); });
}
void CK2vUpdatorDlg::EnableControl(int controlId, bool enable) {
  Post([this, controlId, enable] {
    if (QWidget* control = Control(controlId)) control->setEnabled(enable);
  });
}

QWidget* CK2vUpdatorDlg::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

}  // namespace orva
