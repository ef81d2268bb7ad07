// CK2vUpdatorDlg: the updater's one window, built from dialog template 103.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/core/controller.h"
#include "update/feedback.h"

namespace orva {

class CK2vUpdatorDlg : public QDialog, public IOperatorFeedback {
  Q_OBJECT
 public:
  // instance: the slot this process holds, for the title and the device's name.
  CK2vUpdatorDlg(std::shared_ptr<IMidiSystem> system, int instance,
                 const IFirmwareCatalogue& catalogue = EmbeddedCatalogue(), const CClock& clock = CClock(),
                 QWidget* parent = nullptr);
  ~CK2vUpdatorDlg() override;

  // IOperatorFeedback: safe from any thread; one thread's calls take effect in call order.
  void ShowError(unsigned textId) override;
  void ShowInfo(const std::string& text, const std::string& title) override;
  void SetStatusText(const std::string& text) override;
  void SetStepText(const std::string& text) override;
  void SetDeviceText(const std::string& text) override;
  void SetProgress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) override;
  void ClearProgressDisplay() override;
  void ShowRestartPicture(bool show) override;
  void EnableControl(int controlId, bool enable) override;

  QWidget* Control(int id) const;
  CUpdaterController& Controller() { return *controller_; }

 public slots:
  void OnExecute();
  void OnVersionCheck();
  void OnRescanDevice();
  void ShowAbout();

 protected:
  void done(int result) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void TakeControls(std::map<int, QWidget*> controls);
  void ConnectCommands();
  void OnInitDialog();
  void Teardown();
  // Runs update on the window's thread, unless the window is closing by then.
  void Post(std::function<void()> update);
  void ShowBox(QMessageBox::Icon icon, const QString& text, const QString& title);

  std::shared_ptr<IMidiSystem> system_;
  const int instance_;
  std::unique_ptr<CUpdaterController> controller_;
  std::map<int, QWidget*> controls_;
  QPushButton* execute_ = nullptr;
  QPushButton* exit_ = nullptr;
  QPushButton* rescan_ = nullptr;
  QPushButton* versionCheck_ = nullptr;
  QComboBox* inList_ = nullptr;
  QComboBox* outList_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLineEdit* status_ = nullptr;
  QLineEdit* step_ = nullptr;
  QPlainTextEdit* deviceMessage_ = nullptr;
  QLabel* restartPicture_ = nullptr;
  QPointer<QMessageBox> openBox_;

  // Closing has begun: blocking calls from workers return at once from here on.
  std::atomic<bool> closing_{false};
  std::mutex boxMutex_;
  std::condition_variable boxCv_;
  bool tornDown_ = false;
};

}  // namespace orva
