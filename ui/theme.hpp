#pragma once

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <array>
#include <cstddef>
#include <string_view>

class QApplication;
class QWidget;

// The dark theme: one palette, the stylesheet made from it, and the fonts.
namespace dudirid {

// The eight colours of the dark theme, named by a type so that a misspelt
// name does not build.
enum class Color { BG, PANEL, PANEL2, FG, MUTED, ACCENT, DANGER, BORDER };

struct ColorEntry {
    Color name;
    std::string_view value;
};
// In the order of Color: Colors looks a colour up by its position.
inline constexpr std::array<ColorEntry, 8> COLOR_TABLE{{
    {Color::BG, "#0b0f14"},
    {Color::PANEL, "#0f1621"},
    {Color::PANEL2, "#111c29"},
    {Color::FG, "#e6edf3"},
    {Color::MUTED, "#9aa7b2"},
    {Color::ACCENT, "#00ffc6"},
    {Color::DANGER, "#ff3355"},
    {Color::BORDER, "#203040"},
}};
static_assert([] {
    for (std::size_t i = 0; i < COLOR_TABLE.size(); ++i)
        if (COLOR_TABLE[i].name != Color(i))
            return false;
    return true;
}());

class Colors {
  public:
    QColor operator[](Color name) const;
    QString hex(Color name) const;
};

// Named styles, set as the "dstyle" property that the style rules select on.
inline constexpr const char* STYLE_PROPERTY = "dstyle";
// The text colour of a label in the named style ("Muted", "Accent",
// "Danger"; fg for any other), also for rows of a view drawn without labels.
QColor style_color(const Colors& colors, std::string_view style);

// Points times WINDOW_SCALE, truncated.
int scaled_points(int points);
// Width and height times `scale`, each truncated.
QSize scaled_size(QSize size, double scale);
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
