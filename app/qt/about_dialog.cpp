/*
 * Fills the About box built from its template with the version and title, and lets OK close it.
 */
#include "app/qt/about_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/qt/dialog_template.h"
#include "resources/texts.h"

namespace orva {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  const auto controls = BuildDialog(*this, AboutDialogTemplate());
  auto* versionLine = static_cast<QLabel*>(controls.at(kAboutVersionLineId));
  // arg() replaces the lowest-numbered % marker in the label's template text with the version.
  versionLine->setText(versionLine->text().arg(QString::fromLatin1(kAppVersion)));
  static_cast<QLineEdit*>(controls.at(kAboutTitleFieldId))->setText(kAppTitle);
  auto* ok = static_cast<QPushButton*>(controls.at(kAboutOkId));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  ok->setFocus();
}

}  // namespace orva
