/*
 * Keeps a one-line text whole in full_ and puts only as much of it into the label as the current
 * width takes. set_full_text cleans and stores the text; it, resizes and font or style changes all
 * go through show_elided, which cuts full_ afresh. The size hints measure full_, not the shown
 * text, so a shortened label can still ask for its full width.
 */
#include "ui/status_line.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QResizeEvent>

#include "ui/dialogs.hpp"
#include "ui/theme.hpp"

namespace dudirid {

namespace {

const QChar ELLIPSIS(0x2026);

}  // namespace

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setProperty(STYLE_PROPERTY, "Muted");
    // As wide as its text where there is room (labels are drawn on their own
    // background), narrower and elided where there is not.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void StatusLine::set_full_text(const QString& text) {
    QString line = text;
    // Characters are replaced one for one, so the length stays the same: "a", CR, LF, "b" becomes
    // "a", two blanks, "b".
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = u' ';
    if (line == full_)
        return;
    full_ = line;
    setToolTip(plain_tooltip(full_));
    setAccessibleDescription(full_);
    show_elided();
}

QString StatusLine::elided(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // The longest start that fits with the ellipsis, never splitting a
    // surrogate pair.
    qsizetype lo = 0, hi = text.size();
    while (lo < hi) {
        // Rounding up makes each turn shrink the range: with lo = 3 and hi = 4, mid is 4, so lo
        // becomes 4 or hi becomes 3. Rounded down, mid would be 3 and a fitting text would loop
        // without end.
        qsizetype mid = (lo + hi + 1) / 2;
        if (metrics.horizontalAdvance(text.left(mid) + ELLIPSIS) <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    if (lo > 0 && text[lo - 1].isHighSurrogate())
        --lo;
    return text.left(lo) + ELLIPSIS;
}

QSize StatusLine::sizeHint() const {
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(full_) + m.left() + m.right(),
            fontMetrics().height() + m.top() + m.bottom()};
}

QSize StatusLine::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

void StatusLine::show_elided() {
    const QString shown = elided(full_, fontMetrics(), contentsRect().width());
    if (shown != text())
        setText(shown);
}

void StatusLine::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    show_elided();
}

void StatusLine::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        show_elided();
}

}  // namespace dudirid
