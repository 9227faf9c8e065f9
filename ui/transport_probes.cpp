#include "ui/transport_probes.hpp"

#include <QMetaObject>

namespace dudirid {

TransportProbes::TransportProbes(std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent), limit_(limit) {}

TransportProbes::~TransportProbes() {
    // A result posted meanwhile goes with this object's pending events.
    for (std::thread& t : threads_)
        t.join();
}

std::optional<ProbeResult> TransportProbes::result(const std::string& program,
                                                   const std::string& transport) {
    const Key key{program, transport};
    auto it = cache_.find(key);
    if (it != cache_.end())
        return it->second;
    cache_[key] = std::nullopt;
    const unsigned generation = generation_[program];
    threads_.emplace_back([this, key, generation, limit = limit_] {
        ProbeResult r = probe_transport(key.first, key.second, limit);
        QMetaObject::invokeMethod(
            this, [this, key, r = std::move(r), generation] { done(key, r, generation); },
            Qt::QueuedConnection);
    });
    return std::nullopt;
}

void TransportProbes::forget(const std::string& program) {
    ++generation_[program];
    for (auto it = cache_.begin(); it != cache_.end();)
        it = it->first.first == program ? cache_.erase(it) : std::next(it);
}

void TransportProbes::done(const Key& key, ProbeResult result, unsigned generation) {
    if (generation_[key.first] != generation)
        return;
    cache_[key] = std::move(result);
    emit answered();
}

}  // namespace dudirid
