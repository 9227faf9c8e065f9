#pragma once

#include <string>
#include <string_view>

#include "ui/widgets.hpp"

namespace dudirid {

// The editor of a live configuration file. Load then save writes back every
// character as it was: the few characters that Qt's text document would turn
// into line breaks (U+2028, U+2029, U+FDD0, U+FDD1) are shown as a visible
// stand-in in the danger colour and written back as themselves, and a leading
// byte-order mark stays. A line break the user types (Enter or Shift+Enter)
// is saved as a line feed.
class ConfigEditor : public TextArea {
    Q_OBJECT
  public:
    ConfigEditor(QWidget* parent, const Colors& colors, int lines);

    // Replaces the editor's text with the file's text (UTF-8).
    void load_file_text(std::string_view utf8);
    // The editor's text as UTF-8 file text.
    std::string file_text() const;

    // The stand-in shown for a character the document cannot hold, or 0
    // when it holds that character as it is.
    static char16_t stand_in_for(char16_t c);

  private:
    QTextCharFormat stand_in_format_;
};

}  // namespace dudirid
