/*
 * Builds the plain widgets, frames and layouts that pages are put together from, with their
 * margins, fonts and styles set in one place. A style is a name kept in the STYLE_PROPERTY
 * property: the make functions set it on creation and set_style() changes it later. TextArea has
 * to give its text colour to each text put in, because its palette's text colour serves the caret.
 */
#include "ui/widgets.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextDocumentLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "system/text.hpp"
#include "ui/theme.hpp"

namespace dudirid {

TextArea::TextArea(QWidget* parent, const Colors& colors, int lines, QTextDocument* document)
    : QPlainTextEdit(parent), lines_(lines) {
    // The area takes ownership of a given document, which must already have a
    // QPlainTextDocumentLayout, as setDocument() demands.
    if (document != nullptr) {
        document->setParent(this);
        setDocument(document);
    }
    setFrameShape(QFrame::NoFrame);
    setFont(fixed_font(10));
    setWordWrapMode(QTextOption::WrapAnywhere);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Tab moves the focus on: these files rarely want a tab character.
    setTabChangesFocus(true);
    // The caret is painted in the palette's text colour, so that colour is
    // accent while every character carries fg in its own format.
    QPalette pal = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
        pal.setColor(group, QPalette::Text, colors[Color::ACCENT]);
    pal.setColor(QPalette::Base, colors[Color::PANEL2]);
    setPalette(pal);
    text_format_.setForeground(colors[Color::FG]);
    setCurrentCharFormat(text_format_);
}

QSize TextArea::sizeHint() const {
    QSize base = QPlainTextEdit::sizeHint();
    // 10 lines of 15 pixels with a document margin of 4 ask for 158 pixels, plus the widget's own
    // margins.
    int height = lines_ * fontMetrics().lineSpacing() +
                 2 * static_cast<int>(document()->documentMargin()) + contentsMargins().top() +
                 contentsMargins().bottom();
    return QSize(base.width(), height);
}

void TextArea::replace_all(const QString& text) {
    // The edit goes through a cursor, as setPlainText() would clear the undo history.
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    // Gives the one empty block that is left the fg colour too, which matters when `text` is
    // empty.
    cursor.setBlockCharFormat(text_format_);
    cursor.insertText(text, text_format_);
    // The widget's own cursor is not the one used above, so text typed next needs the format set
    // here as well.
    setCurrentCharFormat(text_format_);
}

QFrame* make_frame(QWidget* parent, const char* named_style) {
    auto* frame = new QFrame(parent);
    if (named_style != nullptr)
        frame->setProperty(STYLE_PROPERTY, named_style);
    return frame;
}

Card make_card(QWidget* parent) {
    QFrame* outer = make_frame(parent, "Card");
    QFrame* inner = make_frame(outer, "Card");
    auto* layout = new QVBoxLayout(outer);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(0);
    layout->addWidget(inner);
    return Card{outer, inner};
}

QVBoxLayout* column_layout(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout* row_layout(QWidget* widget, int spacing) {
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* make_tab_content(QWidget* tab, int spacing) {
    auto* tab_layout = new QVBoxLayout(tab);
    tab_layout->setContentsMargins(12, 12, 12, 12);
    QFrame* content = make_frame(tab);
    tab_layout->addWidget(content, 1);
    return column_layout(content, spacing);
}

QLabel* make_label(QWidget* parent, const QString& text, const char* named_style) {
    auto* label = new QLabel(text, parent);
    // Text with a tag in it is shown as it is; by default Qt would guess and might read it as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    if (named_style != nullptr)
        label->setProperty(STYLE_PROPERTY, named_style);
    return label;
}

void set_style(QWidget* widget, const char* named_style) {
    // A widget that has the style already is spared the restyling. One without the property reads
    // as "", so "" changes nothing there.
    if (widget->property(STYLE_PROPERTY).toString() == QLatin1String(named_style))
        return;
    widget->setProperty(STYLE_PROPERTY, named_style);
    // A changed property does not make the style sheet match again by itself; taking the style off
    // and putting it on does.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

QPushButton* make_button(QWidget* parent, const QString& text, const char* named_style) {
    auto* button = new QPushButton(text, parent);
    // Enter activates the focused button, like Space.
    button->setAutoDefault(true);
    if (named_style != nullptr)
        button->setProperty(STYLE_PROPERTY, named_style);
    return button;
}

QCheckBox* make_show_toggle(QWidget* parent, QLineEdit* entry, const QString& accessible_name) {
    auto* toggle = new QCheckBox(QStringLiteral("Show"), parent);
    toggle->setAccessibleName(accessible_name);
    // `entry` is the context of the connection, so the connection ends with it and the lambda
    // never meets a deleted entry. The echo mode changes only on a toggle, so the caller must pass
    // an entry that is masked already.
    QObject::connect(toggle, &QCheckBox::toggled, entry, [entry](bool shown) {
        entry->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    return toggle;
}

void show_late_children(QWidget* page) {
    // On a hidden page nothing is done, as its children show with it. On a visible one each direct
    // child is shown, one hidden on purpose too.
    if (page->isVisible())
        for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            child->show();
}

QLabel* make_heading(QWidget* parent, const QString& text) {
    QLabel* label = make_label(parent, text);
    label->setFont(proportional_font(12, true));
    return label;
}

// One definition of white space for the whole program: the system side's.
QString rstripped(const QString& text) {
    return QString::fromStdString(rstrip(text.toStdString()));
}

QString stripped(const QString& text) {
    return QString::fromStdString(strip(text.toStdString()));
}

}  // namespace dudirid
