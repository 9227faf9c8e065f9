#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <array>
#include <string_view>

class QApplication;
class QWidget;

namespace dudirid {

// The eight colours of the dark theme, in their fixed order.
struct ColorEntry {
    std::string_view key;
    std::string_view value;
};
inline constexpr std::array<ColorEntry, 8> COLOR_TABLE{{
    {"bg", "#0b0f14"},
    {"panel", "#0f1621"},
    {"panel2", "#111c29"},
    {"fg", "#e6edf3"},
    {"muted", "#9aa7b2"},
    {"accent", "#00ffc6"},
    {"danger", "#ff3355"},
    {"border", "#203040"},
}};

class Colors {
  public:
    QColor operator[](std::string_view key) const;
    QString hex(std::string_view key) const;
};

// Named styles, set as the "dstyle" property that the style rules select on.
inline constexpr const char* STYLE_PROPERTY = "dstyle";

// Points times WINDOW_SCALE, truncated.
int scaled_points(int points);
QFont proportional_font(int points, bool bold);
QFont fixed_font(int points);

// The window-wide colours go into the palette; the style sheet only styles
// the widget kinds and named styles that need more, which keeps a log line
// from repainting the whole window.
QPalette dark_palette(const Colors& colors);
QString dark_stylesheet(const Colors& colors);

// The whole look, on the application and on its top window `root`: the
// plain Fusion style, the dark palette and the style rules.
void apply_dark_theme(QWidget* root, const Colors& colors);

}  // namespace dudirid
