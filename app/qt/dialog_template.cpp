/*
 * Turns a dialog template into Qt widgets at fixed pixel positions. BuildDialog sets the font
 * first, measures it through DialogUnits, then sizes the window and scales each control's
 * rectangle with the same units. MakeControl picks the widget for a control's kind, with the
 * dialog as its parent and so its owner. The returned map only lends pointers, which last no
 * longer than the dialog.
 */
#include "app/qt/dialog_template.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>

#include "app/qt/art.h"

namespace orva {
namespace {

QPushButton* MakeButton(QDialog& dialog, const ControlTemplate& control) {
  auto* button = new QPushButton(QString::fromLatin1(control.text), &dialog);
  // Enter presses the template's default button only: no other button ever becomes the default.
  const bool isDefault = control.kind == ControlKind::kDefaultButton;
  // Qt turns autoDefault on for a push button inside a QDialog, so it has to be cleared
  // explicitly.
  button->setAutoDefault(isDefault);
  button->setDefault(isDefault);
  return button;
}

QLineEdit* MakeReadOnlyField(QDialog& dialog, const ControlTemplate& control) {
  auto* field = new QLineEdit(QString::fromLatin1(control.text), &dialog);
  field->setReadOnly(true);
  field->setFrame(false);
  field->setStyleSheet(QStringLiteral("background: transparent;"));
  return field;
}

QPlainTextEdit* MakeReadOnlyText(QDialog& dialog, const ControlTemplate& control) {
  auto* text = new QPlainTextEdit(QString::fromLatin1(control.text), &dialog);
  text->setReadOnly(true);
  text->setFrameStyle(QFrame::NoFrame);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setStyleSheet(QStringLiteral("background: transparent;"));
  text->document()->setDocumentMargin(1);
  return text;
}

QLabel* MakeArt(QDialog& dialog, const ControlTemplate& control, const QRect& rect) {
  auto* label = new QLabel(&dialog);
  if (control.kind == ControlKind::kIcon) {
    // The icon is drawn square on the shorter side, so a 32 by 30 rectangle gives a 30 by 30
    // picture.
    const int side = std::min(rect.width(), rect.height());
    label->setPixmap(RenderArt(control.art, QSize(side, side)));
  } else {
    label->setAlignment(Qt::AlignCenter);
    // A bitmap keeps its own size and is centred in the control, not scaled to it.
    label->setPixmap(RenderArt(control.art));
  }
  return label;
}

QWidget* MakeControl(QDialog& dialog, const ControlTemplate& control, const QRect& rect) {
  switch (control.kind) {
    case ControlKind::kDefaultButton:
    case ControlKind::kButton:
      return MakeButton(dialog, control);
    case ControlKind::kComboBox:
      return new QComboBox(&dialog);
    case ControlKind::kProgressBar: {
      auto* bar = new QProgressBar(&dialog);
      bar->setTextVisible(false);
      return bar;
    }
    case ControlKind::kReadOnlyField:
      return MakeReadOnlyField(dialog, control);
    case ControlKind::kReadOnlyText:
      return MakeReadOnlyText(dialog, control);
    case ControlKind::kStaticText:
      return new QLabel(QString::fromLatin1(control.text), &dialog);
    case ControlKind::kIcon:
    case ControlKind::kBitmap:
      return MakeArt(dialog, control, rect);
  }
  return nullptr;
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetricsF metrics(font);
  // As the dialog manager measures it: the average width of the Latin letters, and the height.
  baseX = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
          52.0;
  baseY = metrics.height();
}

// With baseX 6 and baseY 12, the units (7, 7, 50, 14) become (11, 11, 75, 21): 7 * 6 / 4 is 10.5,
// which lround takes away from zero to 11. Position and size are rounded separately.
QRect DialogUnits::Rect(const DialogRect& rect) const {
  auto toPixelsX = [&](int units) { return static_cast<int>(std::lround(units * baseX / 4.0)); };
  auto toPixelsY = [&](int units) { return static_cast<int>(std::lround(units * baseY / 8.0)); };
  return QRect(toPixelsX(rect.x), toPixelsY(rect.y), toPixelsX(rect.width), toPixelsY(rect.height));
}

QFont TemplateFont(const DialogTemplate& dialogTemplate) {
  // "MS UI Gothic" is rarely installed outside Japanese Windows.
  QFont font(QString::fromLatin1(dialogTemplate.fontFace), dialogTemplate.fontPointSize);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

std::map<int, QWidget*> BuildDialog(QDialog& dialog, const DialogTemplate& dialogTemplate) {
  if (dialogTemplate.caption[0] != '\0') dialog.setWindowTitle(QString::fromLatin1(dialogTemplate.caption));
  dialog.setFont(TemplateFont(dialogTemplate));
  // Measured after setFont, so that the units match the font the dialog really uses.
  const DialogUnits units(dialog.font());
  dialog.setFixedSize(units.Rect({0, 0, dialogTemplate.widthDu, dialogTemplate.heightDu}).size());
  std::map<int, QWidget*> controls;
  QWidget* previous = nullptr;
  for (const ControlTemplate& control : dialogTemplate.controls) {
    QRect rect = units.Rect(control.rect);
    // A line of static text is as high as the font: 2 px more above and below keep its descenders,
    // centred where the template puts the line.
    if (control.kind == ControlKind::kStaticText) rect.adjust(0, -2, 0, 2);
    QWidget* widget = MakeControl(dialog, control, rect);
    widget->setGeometry(rect);
    // An explicit hide() keeps the control hidden when the dialog is shown; other children appear
    // with it.
    if (!control.visible) widget->hide();
    // Controls with kStaticId are left out of the map, so callers cannot look them up. Should
    // another id occur twice, the later control replaces the earlier one.
    if (control.id != kStaticId) {
      widget->setObjectName(QString::number(control.id));
      controls[control.id] = widget;
    }
    // Widgets that take no focus, such as labels, are skipped without breaking the chain: previous
    // stays at the last focusable control, and the next one is linked to that.
    if (widget->focusPolicy() == Qt::NoFocus) continue;
    if (previous != nullptr) QWidget::setTabOrder(previous, widget);
    previous = widget;
  }
  return controls;
}

}  // namespace orva
