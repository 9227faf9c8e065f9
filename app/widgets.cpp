#include "app/widgets.hpp"

#include <xcb/xcb.h>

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

#include "app/theme.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

// Qt's plain-text layout repaints only the new line when a change ends in
// the document's last block, as appending "\nline" does, but repaints the
// whole view for "line\n" at the end, which ends one block earlier. The log
// appends the second form; a change that runs up to the end of the text is
// reported as reaching the last block, so every append repaints one line.
class AppendFriendlyLayout : public QPlainTextDocumentLayout {
  public:
    using QPlainTextDocumentLayout::QPlainTextDocumentLayout;

  protected:
    void documentChanged(int from, int chars_removed, int chars_added) override {
        if (chars_added > 0 && from + chars_added == document()->characterCount() - 1)
            ++chars_added;
        QPlainTextDocumentLayout::documentChanged(from, chars_removed, chars_added);
    }
};

// A scroll bar that repaints only when its handle moves or changes size. A
// long log's handle stays put at the bottom while lines are added, and its
// repaint would otherwise be a good part of each log line's cost.
class SteadyScrollBar : public QScrollBar {
  public:
    SteadyScrollBar(Qt::Orientation orientation, QWidget* parent)
        : QScrollBar(orientation, parent) {}

  protected:
    void sliderChange(SliderChange change) override {
        if (change == SliderRangeChange || change == SliderValueChange) {
            QStyleOptionSlider option;
            initStyleOption(&option);
            const QRect handle = style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                         QStyle::SC_ScrollBarSlider, this);
            if (handle == painted_handle_ && isVisible())
                return;
            painted_handle_ = handle;
        } else {
            painted_handle_ = QRect();
        }
        QScrollBar::sliderChange(change);
    }

  private:
    QRect painted_handle_;
};

}  // namespace

TextArea::TextArea(QWidget* parent, const Colors& colors, int lines)
    : QPlainTextEdit(parent), lines_(lines) {
    auto* doc = new QTextDocument(this);
    doc->setDocumentLayout(new AppendFriendlyLayout(doc));
    setDocument(doc);
    setFrameShape(QFrame::NoFrame);
    setFont(fixed_font(10));
    setWordWrapMode(QTextOption::WrapAnywhere);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBar(new SteadyScrollBar(Qt::Vertical, this));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A range change queues a check whether the bars should show or hide,
    // which lays out the bars and the view again. With both policies fixed
    // that check never changes anything, yet a log line that grows the text
    // pays for it every time. Resizes and policy changes still lay them out.
    for (QScrollBar* bar : {horizontalScrollBar(), verticalScrollBar()})
        disconnect(bar, SIGNAL(rangeChanged(int, int)), this, SLOT(_q_showOrHideScrollBars()));
    // The bar is drawn edge to edge (flat rule in the theme, or the base
    // look's groove), so the widgets behind it need not be redrawn whenever
    // a log line moves it.
    verticalScrollBar()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->parentWidget()->setAttribute(Qt::WA_OpaquePaintEvent);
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

void TextArea::append(const QString& text) {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // Qt lays a new line out as it is inserted, drops the shaped glyphs right
    // after, and shapes the line again for each paint. The next paint draws
    // the new line, and the one after draws its bottom pixel row again (the
    // repaint of a change reaches one pixel above it). So when the area is
    // on screen the newest line keeps its glyphs until the next append; then
    // it lets them go, and that paint, its last, drops them.
    const QTextBlock last = cursor.block();
    if (const QTextBlock before = last.previous(); before.isValid())
        before.layout()->setCacheEnabled(false);
    QWindow* window = this->window()->windowHandle();
    last.layout()->setCacheEnabled(isVisible() && window != nullptr && window->isExposed());
    cursor.insertText(text, text_format_);
}

void TextArea::scroll_to_end() {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    // On X the scroll is a copy within the window's buffer on the server.
    // Sent at once, it is made while the new line is painted, not after.
    // Some platforms other than xcb answer as X11 but have no connection.
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        if (xcb_connection_t* connection = x11->connection())
            xcb_flush(connection);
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

QCheckBox* make_show_toggle(QWidget* parent, QLineEdit* entry, const QString& accessible_name) {
    auto* toggle = new QCheckBox(QStringLiteral("Show"), parent);
    toggle->setAccessibleName(accessible_name);
    QObject::connect(toggle, &QCheckBox::toggled, entry, [entry](bool shown) {
        entry->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    return toggle;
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
