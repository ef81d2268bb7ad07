// CAboutDlg: the About box (template 100), with the program's title and version.
#pragma once

#include <QDialog>

namespace orva {

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace orva
