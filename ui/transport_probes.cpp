/*
 * Asks each pair of program and transport once and answers from the cache after that. result()
 * starts a probe when it has no entry, done() stores the answer and tells listeners, and forget()
 * clears the way for a new probe.
 */
#include "ui/transport_probes.hpp"

namespace dudirid {

TransportProbes::TransportProbes(std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent), limit_(limit) {}

// The probes under way are waited for as probes_ goes.
TransportProbes::~TransportProbes() = default;

std::optional<ProbeResult> TransportProbes::result(const std::string& program,
                                                   const std::string& transport) {
    const Key key{program, transport};
    auto it = cache_.find(key);
    if (it != cache_.end())
        return it->second;
    // Marked as under way before the probe starts, so a second call finds the entry and starts no
    // other.
    cache_[key] = std::nullopt;
    probes_[key].run(
        [key, limit = limit_] { return probe_transport(key.first, key.second, limit); },
        [this, key](ProbeResult r) { done(key, std::move(r)); });
    return std::nullopt;
}

void TransportProbes::forget(const std::string& program) {
    for (auto it = cache_.begin(); it != cache_.end();)
        it = it->first.first == program ? cache_.erase(it) : std::next(it);
    for (auto& [key, probe] : probes_)
        if (key.first == program)
            probe.cancel();
}

void TransportProbes::done(const Key& key, ProbeResult result) {
    // Stored before the signal, so that a slot calling result() finds the answer.
    cache_[key] = std::move(result);
    emit answered();
}

}  // namespace dudirid
