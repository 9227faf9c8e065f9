#include "ui/theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QWidget>

#include "ui/constants.hpp"

namespace dudirid {

namespace {

// Colours that only the style rules use.
constexpr const char* ACCENT_TEXT = "#00110c";
constexpr const char* ACCENT_HOVER = "#36ffd7";
constexpr const char* DANGER_TEXT = "#1a0005";
constexpr const char* DANGER_HOVER = "#ff5d75";

}  // namespace

QColor Colors::operator[](Color name) const {
    return QColor(hex(name));
}

QString Colors::hex(Color name) const {
    const std::string_view value = COLOR_TABLE[std::size_t(name)].value;
    return QString::fromLatin1(value.data(), qsizetype(value.size()));
}

int scaled_points(int points) {
    return static_cast<int>(points * WINDOW_SCALE);
}

QSize scaled_size(QSize size, double scale) {
    // In long double, so that a product just under a whole number (980 times
    // 0.7) is not rounded up to it before it is truncated.
    auto one = [scale](int v) { return static_cast<int>(static_cast<long double>(v) * scale); };
    return QSize(one(size.width()), one(size.height()));
}

QFont proportional_font(int points, bool bold) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPointSize(scaled_points(points));
    f.setBold(bold);
    return f;
}

QFont fixed_font(int points) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSize(scaled_points(points));
    return f;
}

QPalette dark_palette(const Colors& c) {
    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, c[Color::BG]);
        p.setColor(group, QPalette::WindowText, c[Color::FG]);
        p.setColor(group, QPalette::Base, c[Color::PANEL2]);
        p.setColor(group, QPalette::AlternateBase, c[Color::PANEL]);
        p.setColor(group, QPalette::Text, c[Color::FG]);
        p.setColor(group, QPalette::Button, c[Color::BG]);
        p.setColor(group, QPalette::ButtonText, c[Color::FG]);
        p.setColor(group, QPalette::BrightText, c[Color::ACCENT]);
        p.setColor(group, QPalette::ToolTipBase, c[Color::PANEL2]);
        p.setColor(group, QPalette::ToolTipText, c[Color::FG]);
        p.setColor(group, QPalette::PlaceholderText, c[Color::MUTED]);
        p.setColor(group, QPalette::Highlight, c[Color::ACCENT]);
        p.setColor(group, QPalette::HighlightedText, c[Color::BG]);
        p.setColor(group, QPalette::Link, c[Color::ACCENT]);
        p.setColor(group, QPalette::Light, c[Color::BORDER]);
        p.setColor(group, QPalette::Midlight, c[Color::BORDER]);
        p.setColor(group, QPalette::Mid, c[Color::BORDER]);
        p.setColor(group, QPalette::Dark, c[Color::BORDER]);
        p.setColor(group, QPalette::Shadow, c[Color::BG]);
    }
    // The base look's disabled state: a quiet panel with dimmed text.
    p.setColor(QPalette::Disabled, QPalette::Button, c[Color::PANEL]);
    p.setColor(QPalette::Disabled, QPalette::WindowText, c[Color::MUTED]);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, c[Color::MUTED]);
    p.setColor(QPalette::Disabled, QPalette::Text, c[Color::MUTED]);
    return p;
}

namespace {

Color text_color_of(std::string_view style) {
    return style == "Muted"    ? Color::MUTED
           : style == "Accent" ? Color::ACCENT
           : style == "Danger" ? Color::DANGER
                               : Color::FG;
}

}  // namespace

QColor style_color(const Colors& colors, std::string_view style) {
    return colors[text_color_of(style)];
}

QString dark_stylesheet(const Colors& c) {
    const QString bg = c.hex(Color::BG), panel = c.hex(Color::PANEL), panel2 = c.hex(Color::PANEL2),
                  fg = c.hex(Color::FG), muted = c.hex(Color::MUTED), accent = c.hex(Color::ACCENT),
                  danger = c.hex(Color::DANGER), border = c.hex(Color::BORDER);
    QString css;
    // 1: entry fields, the one widget kind whose field and border the palette
    //    alone does not give.
    css += QStringLiteral(
               "QLineEdit { background: %1; color: %2; border: 1px solid %3;"
               " padding: 2px 4px; selection-background-color: %4;"
               " selection-color: %5; }\n")
               .arg(panel2, fg, border, accent, bg);
    css += QStringLiteral("QLineEdit[echoMode=\"2\"] { lineedit-password-character: 8226; }\n");
    // 2 and 3: plain frames take the window's colour from the palette; cards.
    css += QStringLiteral("QFrame[dstyle=\"Card\"] { background: %1; border: none; }\n").arg(panel);
    // 4 to 6: labels, also on cards, are drawn on bg.
    css += QStringLiteral("QLabel { background: %1; color: %2; }\n").arg(bg, fg);
    // A verdict line: accent for a yes, danger for a no.
    for (const char* style : {"Muted", "Accent", "Danger"})
        css += QStringLiteral("QLabel[dstyle=\"%1\"] { color: %2; }\n")
                   .arg(QLatin1String(style), c.hex(text_color_of(style)));
    css += QStringLiteral(
               "QLabel[dstyle=\"Title\"] { color: %1; font-size: %2pt;"
               " font-weight: bold; }\n")
               .arg(accent)
               .arg(scaled_points(18));
    // 7: buttons.
    css += QStringLiteral(
               "QPushButton { padding: 8px 12px; background: %1; color: %2;"
               " border: 1px solid %3; border-radius: 3px; }\n"
               "QPushButton:hover, QPushButton:pressed { background: %4; color: %2; }\n"
               "QPushButton:focus { border-color: %5; }\n")
               .arg(bg, fg, border, panel2, accent);
    // 8 and 9: accent and danger buttons; disabled ones take the base look's
    // disabled background and dimmed text (their dark text would vanish on
    // it).
    auto coloured = [&](const char* name, const QString& back, const char* text,
                        const char* hover) {
        return QStringLiteral(
                   "QPushButton[dstyle=\"%1\"] { background: %2; color: %3; }\n"
                   "QPushButton[dstyle=\"%1\"]:hover, QPushButton[dstyle=\"%1\"]:pressed"
                   " { background: %4; color: %3; }\n"
                   "QPushButton[dstyle=\"%1\"]:disabled { background: %5; color: %6; }\n")
            .arg(QLatin1String(name), back, QLatin1String(text), QLatin1String(hover), panel,
                 muted);
    };
    css += coloured("Accent", accent, ACCENT_TEXT, ACCENT_HOVER);
    css += coloured("Danger", danger, DANGER_TEXT, DANGER_HOVER);
    // 10 and 11: the notebook and its tabs.
    css += QStringLiteral("QTabWidget::pane { background: %1; border: 0; }\n").arg(bg);
    css += QStringLiteral(
               "QTabBar::tab { background: %1; color: %2; padding: 10px 14px;"
               " border: none; }\n"
               "QTabBar::tab:selected { background: %3; color: %4; }\n")
               .arg(panel, fg, panel2, accent);
    // 12: scroll bars (only the text areas have them), flat and opaque: a
    //     log line moves the bar on every append, and the base look's shaded
    //     bar costs more to redraw than the line itself. A descendant
    //     selector would not reach a scroll area's bars.
    css += QStringLiteral(
               "QScrollBar:vertical { background: %1; width: 12px; margin: 0; border: none; }\n"
               "QScrollBar::handle:vertical { background: %2; min-height: 24px; border: none;"
               " margin: 0 2px; }\n"
               "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed"
               " { background: %3; }\n"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"
               " { height: 0; border: none; background: none; }\n"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
               " { background: none; border: none; }\n")
               .arg(panel, border, muted);
    // 13: the "Show" check boxes beside the password entries: a box that
    //     stands out from the card, filled with accent when checked, and an
    //     accent border when focused.
    css += QStringLiteral(
               "QCheckBox { color: %1; spacing: 6px; }\n"
               "QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid %2;"
               " border-radius: 2px; background: %3; }\n"
               "QCheckBox::indicator:checked { background: %4; border-color: %4; }\n"
               "QCheckBox::indicator:focus { border-color: %4; }\n")
               .arg(fg, muted, panel2, accent);
    // 14: the Backups window's filter choices, round boxes of the same kind.
    css += QStringLiteral(
               "QRadioButton { color: %1; spacing: 6px; }\n"
               "QRadioButton::indicator { width: 12px; height: 12px; border: 1px solid %2;"
               " border-radius: 7px; background: %3; }\n"
               "QRadioButton::indicator:checked { background: %4; border-color: %4; }\n"
               "QRadioButton::indicator:focus { border-color: %4; }\n")
               .arg(fg, muted, panel2, accent);
    return css;
}

void apply_dark_theme(QWidget* root, const Colors& colors) {
    // Fusion is the plain look whose colours the palette and rules replace
    // completely; without it the current look stays.
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(dark_palette(colors));
    root->setPalette(dark_palette(colors));
    root->setAutoFillBackground(true);
    qApp->setStyleSheet(dark_stylesheet(colors));
}

}  // namespace dudirid
