// The program's dialog templates (100, the About box, and 103, the main window) as data: each
// control's id, kind, text and rectangle in dialog units, in template order, which is also the tab
// order. app/qt builds the windows from them.
#pragma once

#include <span>

namespace orva {

// A rectangle in dialog units of the template's font (see DialogUnits in app/qt).
struct DialogRect {
  int x, y, width, height;
};

enum class ControlKind {
  kDefaultButton,  // the button that Enter presses
  kButton,
  kComboBox,
  kProgressBar,
  kReadOnlyField,  // a one-line read-only edit without a frame, on the dialog's background
  kReadOnlyText,   // a multi-line read-only edit without a frame or scroll bars
  kStaticText,
  kIcon,    // art scaled to the control
  kBitmap,  // art at its own size, centred in the control
};

struct ControlTemplate {
  int id;  // kStaticId for a control nothing refers to
  ControlKind kind;
  const char* text;  // a button's label or a text's content; for kIcon and kBitmap, empty
  DialogRect rect;
  int art = 0;          // kIcon, kBitmap: the id of the icon or bitmap resource
  bool visible = true;  // false: created hidden
};

struct DialogTemplate {
  int id;
  const char* caption;  // empty where the program sets the title itself
  const char* fontFace;
  int fontPointSize;
  int widthDu, heightDu;
  std::span<const ControlTemplate> controls;
};

inline constexpr int kStaticId = -1;
// The art the templates draw: icon 128 (the program's icon) and bitmap 101 (the restart picture).
inline constexpr int kIconArt = 128;
inline constexpr int kRestartBitmapArt = 101;
// The About box's controls that the program fills in or answers: its OK button (IDOK), the field
// that shows the program's title, and the line whose %1 is the program's version.
inline constexpr int kAboutOkId = 1;
inline constexpr int kAboutTitleFieldId = 1003;
inline constexpr int kAboutVersionLineId = 1002;

const DialogTemplate& AboutDialogTemplate();    // template 100
const DialogTemplate& UpdaterDialogTemplate();  // template 103

}  // namespace orva
