/*
 * Replaces the text in accessibility events of line edits whose echo mode is not Normal with
 * asterisks. Once installed, filter receives the updates, rebuilds text and value events with
 * masked contents and passes other events on unchanged through forward. Both share
 * previous_handler, which install_secret_text_filter sets.
 */
#include "ui/accessibility.hpp"

#include <QAccessible>
#include <QLineEdit>

namespace dudirid {

namespace {

QAccessible::UpdateHandler previous_handler = nullptr;
void filter(QAccessibleEvent* event);

// Hands an event on to whoever handled updates before the filter: an earlier
// handler, or Qt's platform bridge.
void forward(QAccessibleEvent* event) {
    if (previous_handler != nullptr) {
        previous_handler(event);
        return;
    }
    // With no earlier handler, the filter steps aside for one call so that updateAccessibility
    // reaches the platform bridge; left installed, it would receive the event again and recurse
    // without end.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(filter);
}

bool is_secret(QObject* object) {
    auto* edit = qobject_cast<QLineEdit*>(object);
    return edit != nullptr && edit->echoMode() != QLineEdit::Normal;
}

QString masked(const QString& text) {
    // Keeps the length, so "abc" becomes "***" and the event's change position still fits the
    // text.
    return QString(text.size(), u'*');
}

void filter(QAccessibleEvent* event) {
    QObject* object = event->object();
    if (object == nullptr || !is_secret(object)) {
        forward(event);
        return;
    }
    switch (event->type()) {
        case QAccessible::TextInserted: {
            auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
            QAccessibleTextInsertEvent safe(object, e->changePosition(), masked(e->textInserted()));
            forward(&safe);
            return;
        }
        case QAccessible::TextRemoved: {
            auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
            QAccessibleTextRemoveEvent safe(object, e->changePosition(), masked(e->textRemoved()));
            forward(&safe);
            return;
        }
        case QAccessible::TextUpdated: {
            auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
            QAccessibleTextUpdateEvent safe(object, e->changePosition(), masked(e->textRemoved()),
                                            masked(e->textInserted()));
            forward(&safe);
            return;
        }
        case QAccessible::ValueChanged: {
            auto* e = static_cast<QAccessibleValueChangeEvent*>(event);
            QAccessibleValueChangeEvent safe(object, masked(e->value().toString()));
            forward(&safe);
            return;
        }
        default:
            forward(event);
    }
}

}  // namespace

void install_secret_text_filter() {
    QAccessible::UpdateHandler old = QAccessible::installUpdateHandler(filter);
    // A second call gets filter back as the old handler; storing it would make forward call filter
    // forever.
    if (old != filter)
        previous_handler = old;
}

}  // namespace dudirid
