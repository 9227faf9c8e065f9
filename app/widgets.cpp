#include "app/widgets.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "app/theme.hpp"

namespace dudirid {

TextArea::TextArea(QWidget* parent, const Colors& colors, int lines)
    : QPlainTextEdit(parent), lines_(lines) {
    setFrameShape(QFrame::NoFrame);
    setFont(fixed_font(10));
    setWordWrapMode(QTextOption::WrapAnywhere);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The bar is drawn edge to edge (flat rule in the theme, or the base
    // look's groove), so the widgets behind it need not be redrawn whenever
    // a log line moves it.
    verticalScrollBar()->setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Tab moves the focus on: these files rarely want a tab character.
    setTabChangesFocus(true);
    // The caret is painted in the palette's text colour, so that colour is
    // accent while every character carries fg in its own format.
    QPalette pal = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
        pal.setColor(group, QPalette::Text, colors["accent"]);
    pal.setColor(QPalette::Base, colors["panel2"]);
    setPalette(pal);
    text_format_.setForeground(colors["fg"]);
    setCurrentCharFormat(text_format_);
}

QSize TextArea::sizeHint() const {
    QSize base = QPlainTextEdit::sizeHint();
    int height = lines_ * fontMetrics().lineSpacing() +
                 2 * static_cast<int>(document()->documentMargin()) + contentsMargins().top() +
                 contentsMargins().bottom();
    return QSize(base.width(), height);
}

void TextArea::paintEvent(QPaintEvent* event) {
    // Qt shapes a block's text again at every paint unless its layout keeps
    // the glyphs, and every log line repaints the whole view. So the lines
    // on screen keep theirs, and a line that leaves the screen frees them
    // (its layout is made again when it comes back), which keeps the memory
    // at one screenful however long the log grows.
    std::vector<int> shown;
    const int bottom = viewport()->height();
    const QPointF offset = contentOffset();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        if (blockBoundingGeometry(block).translated(offset).top() > bottom)
            break;
        block.layout()->setCacheEnabled(true);
        shown.push_back(block.blockNumber());
    }
    QTextDocument* doc = document();
    for (int number : kept_blocks_) {
        if (std::binary_search(shown.begin(), shown.end(), number))
            continue;
        QTextBlock block = doc->findBlockByNumber(number);
        if (!block.isValid())
            continue;
        block.layout()->setCacheEnabled(false);
        block.layout()->setText(QString());  // frees the glyphs and the lines
    }
    kept_blocks_.swap(shown);
    QPlainTextEdit::paintEvent(event);
}

void TextArea::append(const QString& text) {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text, text_format_);
}

void TextArea::scroll_to_end() {
    // A change of the line count repaints the whole view anyway, so with
    // updates off the scroll skips copying pixels that are painted over.
    viewport()->setUpdatesEnabled(false);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->setUpdatesEnabled(true);
}

void TextArea::replace_all(const QString& text) {
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    cursor.setBlockCharFormat(text_format_);
    cursor.insertText(text, text_format_);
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
    label->setTextFormat(Qt::PlainText);
    if (named_style != nullptr)
        label->setProperty(STYLE_PROPERTY, named_style);
    return label;
}

QPushButton* make_button(QWidget* parent, const QString& text, const char* named_style) {
    auto* button = new QPushButton(text, parent);
    // Enter activates the focused button, like Space.
    button->setAutoDefault(true);
    if (named_style != nullptr)
        button->setProperty(STYLE_PROPERTY, named_style);
    return button;
}

QLabel* make_heading(QWidget* parent, const QString& text) {
    QLabel* label = make_label(parent, text);
    label->setFont(proportional_font(12, true));
    return label;
}

namespace {
bool blank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}
}  // namespace

QString rstripped(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && blank(text[end - 1]))
        --end;
    return text.left(end);
}

QString stripped(const QString& text) {
    qsizetype begin = 0;
    while (begin < text.size() && blank(text[begin]))
        ++begin;
    return rstripped(text.mid(begin));
}

}  // namespace dudirid
