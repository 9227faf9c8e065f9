/*
 * Shows that work is running and keeps user input away from the windows meanwhile. BusyLine
 * rewrites its text through a single-shot timer that each tick arms again. WindowHold is an event
 * filter on the whole application: while held, it swallows input and close requests for the
 * windows noted when the hold began. Windows opened later are not on that list and work as usual,
 * as do widgets let through. The two classes do not call each other, so their user has to drive
 * both.
 */
#include "ui/busy.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <algorithm>

#include "ui/widgets.hpp"

namespace dudirid {

BusyLine::BusyLine(QWidget* parent) : QWidget(parent) {
    auto* row = row_layout(this, 10);
    label_ = make_label(this, QString());
    label_->setObjectName(QStringLiteral("busyText"));
    label_->setTextFormat(Qt::PlainText);
    label_->setAccessibleName(QStringLiteral("Work in progress"));
    cancel_ = make_button(this, QStringLiteral("Cancel"));
    cancel_->setObjectName(QStringLiteral("busyCancel"));
    // Never in the way of the keys: the window takes none while it works.
    cancel_->setFocusPolicy(Qt::NoFocus);
    row->addWidget(label_);
    row->addWidget(cancel_);
    row->addStretch(1);
    connect(cancel_, &QPushButton::clicked, this, &BusyLine::cancel_clicked);
    ticker_.setSingleShot(true);
    connect(&ticker_, &QTimer::timeout, this, &BusyLine::tick);
    hide();
}

void BusyLine::show_work(const QString& doing, bool cancelable, const QElapsedTimer& started) {
    doing_ = doing;
    started_ = started;
    cancel_->setVisible(cancelable);
    // Sets the text before the line appears and restarts the timer, so a call during earlier work
    // switches over at once.
    tick();
    show();
}

void BusyLine::clear() {
    ticker_.stop();
    doing_.clear();
    hide();
}

// isVisible() is also false while a parent is hidden, for instance on a page not in front, so a
// non-empty doing_ counts as shown too. After clear() the result is empty.
QString BusyLine::text() const {
    return isVisible() || !doing_.isEmpty() ? label_->text() : QString();
}

// Each tick aims at the next full second, so delays do not add up: at 3250 ms it shows 3 s and
// waits 750 ms. The wait lies between 1 and 1000 ms, never 0. A timer that was not started counts
// as 0 s.
void BusyLine::tick() {
    const qint64 ms = started_.isValid() ? started_.elapsed() : 0;
    label_->setText(doing_ + u' ' + QString::number(ms / 1000) + QStringLiteral(" s"));
    // The next whole second.
    ticker_.start(int(1000 - ms % 1000));
}

namespace {

// Mouse moves and paint events are not listed, so held windows go on drawing and following the
// pointer.
bool is_user_input(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        case QEvent::NativeGesture:
        case QEvent::Gesture:
            return true;
        default:
            return false;
    }
}

}  // namespace

WindowHold::WindowHold(QWidget* window) : window_(window) {
    qApp->installEventFilter(this);
}

// The override cursor belongs to the application and would outlast this object if it were not
// restored here.
WindowHold::~WindowHold() {
    qApp->removeEventFilter(this);
    set_working(false);
}

void WindowHold::set_held(bool held) {
    held_ = held;
    // Each call starts a new list, so holding again while held picks up the windows visible by
    // then.
    held_windows_.clear();
    if (!held)
        return;
    held_windows_.emplace_back(window_);
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != window_ && top->isVisible())
            held_windows_.emplace_back(top);
}

// Qt stacks override cursors, so each one set needs one restore. The check keeps them paired: two
// calls with true set one cursor, and a single false removes it.
void WindowHold::set_working(bool working) {
    if (working == cursor_set_)
        return;
    cursor_set_ = working;
    if (working)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

void WindowHold::let_through(QWidget* widget) {
    let_through_.emplace_back(widget);
}

// A window destroyed during the hold leaves a null pointer in the list, which matches no live
// window.
bool WindowHold::is_held_window(const QWidget* window) const {
    return std::any_of(held_windows_.begin(), held_windows_.end(),
                       [window](const QPointer<QWidget>& w) { return w == window; });
}

bool WindowHold::let_through_widget(const QWidget* widget) const {
    // A widget let through brings its children along. Entries are not removed, so those of deleted
    // widgets stay as null and are skipped.
    for (const QPointer<QWidget>& w : let_through_)
        if (w != nullptr && (w == widget || w->isAncestorOf(widget)))
            return true;
    return false;
}

bool WindowHold::eventFilter(QObject* watched, QEvent* event) {
    if (!held_)
        return false;
    // Handled apart from the input events, and the type check is what permits the cast to QWidget
    // below.
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        if (watched == window_) {
            // Swallowing the event is not enough: a close event starts out accepted, and Qt would
            // close the window unless it is ignored.
            event->ignore();
            if (close_request_)
                close_request_();
            return true;
        }
        // Another window that works with the flow (the Backups window) stays.
        if (is_held_window(static_cast<QWidget*>(watched))) {
            event->ignore();
            return true;
        }
        return false;
    }
    if (!is_user_input(event->type()))
        return false;
    // A shortcut belongs to the widget it was made on.
    const QWidget* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr)
        if (const auto* shortcut = qobject_cast<QShortcut*>(watched))
            widget = qobject_cast<QWidget*>(shortcut->parent());
    // Events for objects that are neither widgets nor shortcuts of one pass through here.
    if (widget == nullptr || !is_held_window(widget->window()))
        return false;
    if (let_through_widget(widget))
        return false;
    // One Escape stroke also brings ShortcutOverride and KeyRelease, so only the press runs
    // escape_. The key is swallowed either way.
    if (event->type() == QEvent::KeyPress && escape_ &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
        escape_();
    return true;
}

}  // namespace dudirid
