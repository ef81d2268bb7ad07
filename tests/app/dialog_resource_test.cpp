// The native window's dialog templates (app/win32/updater.rc) are the ones the Qt window builds from
// (resources/dialog_templates.cpp): the resource script is read here, its DIALOGEX blocks parsed,
// and every control compared with the table: order, id, kind, text, rectangle, art and visibility.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "resources/dialog_templates.h"

namespace orva {
namespace {

struct RcControl {
  std::string text;  // a quoted text without its quotes, or the art's id
  // Unquote drops the quotes from text, so this flag is what still tells the number 101 from a
  // quoted "101".
  bool textIsNumber = false;
  int id = 0;
  std::string windowClass;
  std::vector<std::string> style;  // the flags, "NOT X" as one
  DialogRect rect{};
};

struct RcDialog {
  int id = 0;
  int width = 0, height = 0;
  std::string caption, fontFace;
  int fontPointSize = 0;
  std::vector<RcControl> controls;
};

// Splits at the commas outside quotes, trimming each part.
std::vector<std::string> Fields(const std::string& line) {
  // Starting with one empty field keeps fields.back() valid from the first character, and an empty
  // line gives one empty field.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : line) {
    // The quote mark flips the state but is still appended below: ParseDialogs needs it to tell a
    // text from a number, and Unquote removes it later.
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      fields.emplace_back();
      continue;
    }
    fields.back() += c;
  }
  for (auto& f : fields) {
    // For a field of blanks alone, the first erase empties it. The second search then returns
    // npos, and npos + 1 wraps to 0, which is a valid position in an empty string.
    f.erase(0, f.find_first_not_of(" \t"));
    f.erase(f.find_last_not_of(" \t\r") + 1);
  }
  return fields;
}

std::string Unquote(const std::string& text) {
  // The size check keeps size() - 2 from wrapping on a lone quote mark. A bare number such as 101
  // comes back unchanged.
  return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
}

// IDOK and IDCANCEL have their fixed Windows values here. Another symbolic name makes std::stoi
// throw, so the test fails instead of comparing a wrong id.
int Id(const std::string& text) {
  static const std::map<std::string, int> kNamed{{"IDOK", 1}, {"IDCANCEL", 2}};
  auto it = kNamed.find(text);
  return it != kNamed.end() ? it->second : std::stoi(text);
}

// Reads line by line with two pieces of state: the dialog being filled (null outside one) and
// whether its BEGIN has been seen. Lines that fit no pattern are skipped.
std::map<int, RcDialog> ParseDialogs(std::istream& in) {
  std::map<int, RcDialog> dialogs;
  const std::regex head(R"re(^(\d+) DIALOGEX 0, 0, (\d+), (\d+)\s*$)re");
  const std::regex caption(R"re(^CAPTION "(.*)"\s*$)re");
  const std::regex font(R"re(^FONT (\d+), "(.*)"\s*$)re");
  const std::regex control(R"re(^\s*CONTROL (.*)$)re");
  RcDialog* current = nullptr;
  bool inBody = false;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, head)) {
      // The pointer stays valid while later dialogs are inserted, because std::map does not move
      // its elements.
      current = &dialogs[std::stoi(m[1])];
      current->id = std::stoi(m[1]);
      current->width = std::stoi(m[2]);
      current->height = std::stoi(m[3]);
      inBody = false;
    } else if (current == nullptr) {
      // Until a DIALOGEX line opens a dialog, nothing is read, so a CAPTION or CONTROL elsewhere
      // in the script cannot land in the wrong one.
      continue;
    } else if (std::regex_match(line, m, caption)) {
      current->caption = m[1];
    } else if (std::regex_match(line, m, font)) {
      current->fontPointSize = std::stoi(m[1]);
      current->fontFace = m[2];
    } else if (line == "BEGIN") {
      inBody = true;
    } else if (line == "END") {
      // inBody may stay true here: with current null it is not looked at, and the next DIALOGEX
      // line resets it.
      current = nullptr;
    } else if (inBody && std::regex_match(line, m, control)) {
      const auto f = Fields(m[1]);
      // The eight are text, id, class, style, x, y, width and height. A ninth, such as an extended
      // style, is accepted and ignored.
      if (f.size() < 8) throw std::runtime_error("a CONTROL line with too few fields: " + line);
      RcControl c;
      c.textIsNumber = f[0].front() != '"';
      c.text = Unquote(f[0]);
      c.id = Id(f[1]);
      c.windowClass = Unquote(f[2]);
      // Words are split at blanks, so "SS_BITMAP | NOT WS_VISIBLE" becomes the two entries
      // "SS_BITMAP" and "NOT WS_VISIBLE".
      std::istringstream flags(f[3]);
      std::string word;
      while (flags >> word) {
        if (word == "|") continue;
        if (word == "NOT") {
          flags >> word;
          // Joining the two words keeps Has(c, "WS_VISIBLE") from being true for a control that
          // switches the flag off.
          word.insert(0, "NOT ");
        }
        c.style.push_back(word);
      }
      c.rect = {std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6]), std::stoi(f[7])};
      current->controls.push_back(c);
    }
  }
  return dialogs;
}

bool Has(const RcControl& c, const std::string& flag) {
  for (const auto& s : c.style) {
    if (s == flag) return true;
  }
  return false;
}

// The table's kind of a control, from its window class and style; nullopt for one it has no kind for.
std::optional<ControlKind> KindOf(const RcControl& c) {
  // The style is matched by name, so the script must spell out BS_PUSHBUTTON even though its value
  // is 0. A button with neither style gets nullopt.
  if (c.windowClass == "Button" && Has(c, "BS_DEFPUSHBUTTON")) return ControlKind::kDefaultButton;
  if (c.windowClass == "Button" && Has(c, "BS_PUSHBUTTON")) return ControlKind::kButton;
  if (c.windowClass == "ComboBox" && Has(c, "CBS_DROPDOWNLIST")) return ControlKind::kComboBox;
  if (c.windowClass == "msctls_progress32") return ControlKind::kProgressBar;
  if (c.windowClass == "Edit" && Has(c, "ES_READONLY"))
    return Has(c, "ES_MULTILINE") ? ControlKind::kReadOnlyText : ControlKind::kReadOnlyField;
  if (c.windowClass == "Static" && Has(c, "SS_ICON")) return ControlKind::kIcon;
  if (c.windowClass == "Static" && Has(c, "SS_BITMAP")) return ControlKind::kBitmap;
  // Must come after the icon and bitmap checks, which share this class; otherwise art would be
  // taken for text.
  if (c.windowClass == "Static") return ControlKind::kStaticText;
  return std::nullopt;
}

// The templates by their resource ids, so that each test is named by its template.
const DialogTemplate& TemplateOf(int id) {
  // Any id other than the About dialog's yields the updater's template, which is why the test
  // first asserts that the ids agree.
  return id == AboutDialogTemplate().id ? AboutDialogTemplate() : UpdaterDialogTemplate();
}

class DialogResource : public ::testing::TestWithParam<int> {
 protected:
  // Reads the script afresh for each test. If the file cannot be opened, the failure names its
  // path and the map comes back empty.
  static std::map<int, RcDialog> Dialogs() {
    std::ifstream in(ORVA_WIN32_RC);
    EXPECT_TRUE(in) << ORVA_WIN32_RC;
    return ParseDialogs(in);
  }
};

TEST_P(DialogResource, MatchesTheTable) {
  const DialogTemplate& table = TemplateOf(GetParam());
  ASSERT_EQ(table.id, GetParam());
  const auto dialogs = Dialogs();
  ASSERT_EQ(dialogs.count(table.id), 1U) << "no DIALOGEX " << table.id;
  const RcDialog& rc = dialogs.at(table.id);
  EXPECT_EQ(rc.width, table.widthDu);
  EXPECT_EQ(rc.height, table.heightDu);
  EXPECT_EQ(rc.caption, table.caption);
  EXPECT_EQ(rc.fontFace, table.fontFace);
  EXPECT_EQ(rc.fontPointSize, table.fontPointSize);
  // Fatal on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(rc.controls.size(), table.controls.size());
  for (std::size_t i = 0; i < rc.controls.size(); ++i) {
    const RcControl& c = rc.controls[i];
    const ControlTemplate& t = table.controls[i];
    SCOPED_TRACE("control " + std::to_string(i) + ", id " + std::to_string(t.id));
    EXPECT_EQ(c.id, t.id);
    // A nullopt is unequal to every kind, so a control that KindOf does not recognise fails here.
    EXPECT_EQ(KindOf(c), t.kind);
    const bool art = t.kind == ControlKind::kIcon || t.kind == ControlKind::kBitmap;
    if (art) {
      EXPECT_TRUE(c.textIsNumber);
      EXPECT_EQ(c.text, std::to_string(t.art));
    } else {
      EXPECT_FALSE(c.textIsNumber);
      EXPECT_EQ(c.text, t.text);
    }
    EXPECT_EQ(c.rect.x, t.rect.x);
    EXPECT_EQ(c.rect.y, t.rect.y);
    EXPECT_EQ(c.rect.width, t.rect.width);
    EXPECT_EQ(c.rect.height, t.rect.height);
    // The resource compiler makes a CONTROL visible by default, so only an explicit NOT WS_VISIBLE
    // counts as hidden.
    EXPECT_EQ(!Has(c, "NOT WS_VISIBLE"), t.visible);
  }
}

INSTANTIATE_TEST_SUITE_P(Templates, DialogResource, ::testing::Values(103, 100));

// The parser sees a changed script: a control moved by one unit, or one dropped, is a difference.
TEST(DialogResourceParser, ReadsControlsAndTheirFields) {
  // The sample holds the awkward forms: commas inside quotes, a named id, a number as text, a
  // negated flag and a ninth field.
  std::istringstream rc(
      "7 DIALOGEX 0, 0, 10, 20\n"
      "CAPTION \"A, B\"\n"
      "FONT 9, \"Face\"\n"
      "BEGIN\n"
      "  CONTROL \"Go, now\", IDOK, \"Button\", BS_DEFPUSHBUTTON | WS_TABSTOP, 1, 2, 3, 4\n"
      "  CONTROL 101, 5, \"Static\", SS_BITMAP | NOT WS_VISIBLE, 5, 6, 7, 8, WS_EX_STATICEDGE\n"
      "END\n");
  const auto dialogs = ParseDialogs(rc);
  ASSERT_EQ(dialogs.count(7), 1U);
  const RcDialog& d = dialogs.at(7);
  EXPECT_EQ(d.caption, "A, B");
  EXPECT_EQ(d.fontFace, "Face");
  ASSERT_EQ(d.controls.size(), 2U);
  EXPECT_EQ(d.controls[0].text, "Go, now");
  EXPECT_EQ(d.controls[0].id, 1);
  EXPECT_EQ(KindOf(d.controls[0]), ControlKind::kDefaultButton);
  EXPECT_EQ(d.controls[1].rect.height, 8);
  EXPECT_EQ(KindOf(d.controls[1]), ControlKind::kBitmap);
  EXPECT_TRUE(Has(d.controls[1], "NOT WS_VISIBLE"));
}

}  // namespace
}  // namespace orva
