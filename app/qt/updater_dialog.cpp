#include "app/qt/updater_dialog.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QSvgRenderer>
#include <QThread>

#include "app/core/discovery.h"
#include "app/core/instance_slot.h"
#include "resources/texts.h"

// The artwork lives in a static library: its resources must be registered by hand.
static void InitArtResources() { Q_INIT_RESOURCE(art); }

namespace orva {
namespace {

constexpr int kTemplateWidthDu = 239;
constexpr int kTemplateHeightDu = 141;
constexpr int kAboutWidthDu = 235;
constexpr int kAboutHeightDu = 60;
constexpr int kPictureWidthPx = 135;
constexpr int kPictureHeightPx = 82;

QString Q(const std::string& s) { return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size())); }

QPixmap Render(const QString& resource, QSize size) {
  static const bool registered = (InitArtResources(), true);
  (void)registered;
  QSvgRenderer renderer(resource);
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  return pixmap;
}

}  // namespace

std::optional<WindowOptions> ParseWindowArguments(const QStringList& arguments, QString* unknown) {
  WindowOptions options;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a == QStringLiteral("--verify")) {
      options.verify = true;
    } else if (a == QStringLiteral("--trace") && i + 1 < arguments.size() && !arguments[i + 1].isEmpty()) {
      options.trace = arguments[++i].toStdString();
    } else if (a.startsWith(QStringLiteral("--trace=")) && a.size() > 8) {
      options.trace = a.mid(8).toStdString();
    } else {
      *unknown = a;
      return std::nullopt;
    }
  }
  return options;
}

QFont DialogFont() {
  // The template's "MS UI Gothic" 9 pt is rarely installed; take it where it is, else the host's
  // plain sans-serif face at the same size.
  QFont font(QStringLiteral("MS UI Gothic"), 9);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 32, 48})
    icon.addPixmap(Render(QStringLiteral(":/art/icon128.svg"), QSize(size, size)));
  return icon;
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetricsF m(font);
  // As the dialog manager measures it: the average width of the Latin letters, and the height.
  baseX = m.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
  baseY = m.height();
}

QRect DialogUnits::Rect(int x, int y, int w, int h) const {
  auto px = [&](int du) { return static_cast<int>(du * baseX / 4.0 + 0.5); };
  auto py = [&](int du) { return static_cast<int>(du * baseY / 8.0 + 0.5); };
  return QRect(px(x), py(y), px(w), py(h));
}

// --- the About box (template 100) --------------------------------------------------------------

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About ORVA T9 Firmware Updater"));
  setFont(DialogFont());
  const DialogUnits du(font());
  setFixedSize(du.Rect(0, 0, kAboutWidthDu, kAboutHeightDu).size());

  auto* icon = new QLabel(this);
  const QRect iconRect = du.Rect(11, 17, 20, 20);
  icon->setGeometry(iconRect);
  const int side = std::min(iconRect.width(), iconRect.height());
  icon->setPixmap(Render(QStringLiteral(":/art/icon128.svg"), QSize(side, side)));

  auto* line = new QLabel(QStringLiteral("Firmware updater for the ORVA T9. Main firmware %1.")
                              .arg(QString::fromLatin1(kAppVersion)),
                          this);
  line->setGeometry(du.Rect(40, 45, 188, 8).adjusted(0, -2, 0, 2));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(du.Rect(178, 6, 50, 16));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* field = new QLineEdit(this);
  field->setObjectName(QStringLiteral("1003"));
  field->setGeometry(du.Rect(39, 19, 134, 14));
  field->setReadOnly(true);
  field->setFrame(false);
  field->setText(kAppTitle);
  field->setStyleSheet(QStringLiteral("background: transparent;"));
  setTabOrder(ok, field);
  ok->setFocus();
}

// --- the main window (template 103) ------------------------------------------------------------

CK2vUpdatorDlg::CK2vUpdatorDlg(std::shared_ptr<IMidiSystem> system, int instance,
                               const IFirmwareCatalogue& catalogue, CClock clock, QWidget* parent)
    : QDialog(parent), system_(std::move(system)), instance_(instance) {
  setFont(DialogFont());
  const DialogUnits du(font());
  setFixedSize(du.Rect(0, 0, kTemplateWidthDu, kTemplateHeightDu).size());
  setWindowIcon(AppIcon());
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);

  auto button = [&](int id, const char* text, QRect r) {
    auto* b = new QPushButton(QString::fromLatin1(text), this);
    b->setGeometry(r);
    // Enter presses Execute only: no other button ever becomes the default.
    b->setAutoDefault(false);
    controls_[id] = b;
    return b;
  };
  auto edit = [&](int id, QRect r) {
    auto* e = new QLineEdit(this);
    e->setGeometry(r);
    e->setReadOnly(true);
    e->setFrame(false);
    e->setStyleSheet(QStringLiteral("background: transparent;"));
    controls_[id] = e;
    return e;
  };

  // Template order, which is also the tab order.
  execute_ = button(IDC_EXECUTE, "Execute", du.Rect(119, 118, 50, 16));
  execute_->setAutoDefault(true);
  execute_->setDefault(true);
  exit_ = button(IDC_EXIT, "Exit", du.Rect(182, 118, 50, 16));
  inList_ = new QComboBox(this);
  inList_->setGeometry(du.Rect(7, 7, 225, 115));
  inList_->hide();
  controls_[IDC_MIDI_IN_LIST] = inList_;
  outList_ = new QComboBox(this);
  outList_->setGeometry(du.Rect(7, 7, 225, 115));
  outList_->hide();
  controls_[IDC_MIDI_OUT_LIST] = outList_;
  progress_ = new QProgressBar(this);
  progress_->setGeometry(du.Rect(7, 93, 225, 14));
  progress_->setTextVisible(false);
  controls_[IDC_PROGRESS] = progress_;
  status_ = edit(IDC_STATUS, du.Rect(12, 77, 220, 12));
  rescan_ = button(IDC_RESCAN, "Rescan Device", du.Rect(145, 42, 87, 16));
  step_ = edit(IDC_STEP, du.Rect(12, 65, 29, 12));
  versionCheck_ = button(IDC_VERSION_CHECK, "Version Check", du.Rect(47, 118, 57, 15));
  deviceMessage_ = new QPlainTextEdit(this);
  deviceMessage_->setGeometry(du.Rect(7, 14, 83, 26));
  deviceMessage_->setReadOnly(true);
  deviceMessage_->setFrameStyle(QFrame::NoFrame);
  deviceMessage_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  deviceMessage_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  deviceMessage_->setStyleSheet(QStringLiteral("background: transparent;"));
  deviceMessage_->document()->setDocumentMargin(1);
  controls_[IDC_DEVICE_MESSAGE] = deviceMessage_;
  restartPicture_ = new QLabel(this);
  restartPicture_->setGeometry(du.Rect(72, 26, 69, 47));
  restartPicture_->setAlignment(Qt::AlignCenter);
  restartPicture_->setPixmap(
      Render(QStringLiteral(":/art/restart101.svg"), QSize(kPictureWidthPx, kPictureHeightPx)));
  restartPicture_->hide();
  controls_[IDC_RESTART_PICTURE] = restartPicture_;
  // The picture is drawn over the device message's right edge, as in the template.
  restartPicture_->raise();

  QWidget* order[] = {execute_, exit_, inList_,       outList_,      status_,
                      rescan_,  step_, versionCheck_, deviceMessage_};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  connect(execute_, &QPushButton::clicked, this, &CK2vUpdatorDlg::OnExecute);
  connect(exit_, &QPushButton::clicked, this, &QDialog::reject);
  connect(rescan_, &QPushButton::clicked, this, &CK2vUpdatorDlg::OnRescanDevice);
  connect(versionCheck_, &QPushButton::clicked, this, &CK2vUpdatorDlg::OnVersionCheck);
  // There is no system menu to extend on most Linux desktops: the About entry is in the window's
  // context menu (right click) and on F1.
  auto* about = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(about, &QShortcut::activated, this, &CK2vUpdatorDlg::ShowAbout);

  controller_ =
      std::make_unique<CUpdaterController>(system_, *this, ExpectedPortName(instance_), catalogue, clock);
  OnInitDialog();
}

CK2vUpdatorDlg::~CK2vUpdatorDlg() { Teardown(); }

void CK2vUpdatorDlg::OnInitDialog() {
  controller_->OnInitDialog();
  controller_->WatchPorts([this] {
    QMetaObject::invokeMethod(
        this, [this] { controller_->OnDeviceChange(); }, Qt::QueuedConnection);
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

void CK2vUpdatorDlg::Post(std::function<void()> f) {
  if (closing_) return;
  if (QThread::currentThread() == thread()) {
    f();
    return;
  }
  QMetaObject::invokeMethod(
      this,
      [this, f = std::move(f)] {
        if (!closing_) f();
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
  ShowBox(QMessageBox::Information, Q(text), Q(title));
}

void CK2vUpdatorDlg::SetStatusText(const std::string& text) {
  Post([this, t = Q(text)] { status_->setText(t); });
}
void CK2vUpdatorDlg::SetStepText(const std::string& text) {
  Post([this, t = Q(text)] { step_->setText(t); });
}
void CK2vUpdatorDlg::SetDeviceText(const std::string& text) {
  QString t = Q(text);
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Post([this, t] { deviceMessage_->setPlainText(t); });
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
    if (QWidget* w = Control(controlId)) w->setEnabled(enable);
  });
}

QWidget* CK2vUpdatorDlg::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

}  // namespace orva
