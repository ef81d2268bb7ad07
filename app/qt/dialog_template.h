// Windows built from the dialog templates in resources/dialog_templates.h.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <map>

#include "resources/dialog_templates.h"

namespace orva {

// Dialog units of a template's font, in pixels: as the dialog manager measures them, a horizontal
// unit is a quarter of the average character width, a vertical unit an eighth of the height.
struct DialogUnits {
  explicit DialogUnits(const QFont& font);
  QRect Rect(const DialogRect& rect) const;
  double baseX, baseY;
};

// The template's font where it is installed, else the host's plain sans-serif face at its size.
QFont TemplateFont(const DialogTemplate& dialogTemplate);

// Gives dialog the template's font, size and caption (where it has one) and creates its controls in
// template order, which is also the tab order. Returns the controls that have an id, by id.
std::map<int, QWidget*> BuildDialog(QDialog& dialog, const DialogTemplate& dialogTemplate);

}  // namespace orva
