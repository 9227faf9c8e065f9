#include "ui/log_view.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextDocument>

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

LogView::LogView(QWidget* parent, const Colors& colors, int lines)
    : TextArea(parent, colors, lines, [] {
          auto* doc = new QTextDocument;
          doc->setDocumentLayout(new AppendFriendlyLayout(doc));
          return doc;
      }()) {
    setVerticalScrollBar(new SteadyScrollBar(Qt::Vertical, this));
    // The bar is drawn edge to edge (flat rule in the theme, or the base
    // look's groove), so the widgets behind it need not be redrawn whenever
    // a log line moves it.
    verticalScrollBar()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->parentWidget()->setAttribute(Qt::WA_OpaquePaintEvent);
}

void LogView::add_line(const QString& msg) {
    show_appended(rstripped(msg) + u'\n');
}

void LogView::add_lines(const QStringList& msgs) {
    QString text;
    for (const QString& msg : msgs)
        text += rstripped(msg) + u'\n';
    show_appended(text);
}

void LogView::show_appended(const QString& text) {
    append(text);
    scroll_to_end();
    // Carry out pending layout and redraw work now, handling no input and no
    // timers, so the lines are on screen while the calling handler goes on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

void LogView::append(const QString& text) {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text, plain_format());
}

void LogView::scroll_to_end() {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

}  // namespace dudirid
