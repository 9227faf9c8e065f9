#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <utility>

namespace dudirid {

// Calls `handler` on the event loop whenever `fd` is ready for `type`.
inline QSocketNotifier* watch(int fd, QSocketNotifier::Type type, QObject* owner,
                              std::function<void()> handler) {
    auto* notifier = new QSocketNotifier(fd, type, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, std::move(handler));
    return notifier;
}

// Stops watching before the descriptor is closed; the notifier may be the
// one whose signal is being handled, so it goes later.
inline void unwatch(QSocketNotifier*& notifier) {
    if (notifier == nullptr)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

}  // namespace dudirid
