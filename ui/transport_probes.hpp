#pragma once

#include <QObject>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "system/transports.hpp"
#include "ui/off_thread.hpp"

namespace dudirid {

// The managed-proxy handshake of each transport program, asked once and
// remembered. A probe takes up to a few seconds, so it runs off the GUI
// thread, each program and transport beside the others, while the event
// loop turns; `answered` tells when one is in.
class TransportProbes : public QObject {
    Q_OBJECT
  public:
    explicit TransportProbes(std::chrono::milliseconds limit, QObject* parent = nullptr);
    // Waits for the probes under way: each ends within its limit.
    ~TransportProbes() override;
    TransportProbes(const TransportProbes&) = delete;
    TransportProbes& operator=(const TransportProbes&) = delete;

    // The answer of `program` for `transport`, or nothing while it is being
    // asked; the first call starts the probe.
    std::optional<ProbeResult> result(const std::string& program, const std::string& transport);
    // Forgets what `program` answered (it was just installed), so the next
    // call of result() asks it again.
    void forget(const std::string& program);

  signals:
    void answered();

  private:
    using Key = std::pair<std::string, std::string>;  // program, transport
    void done(const Key& key, ProbeResult result);

    std::chrono::milliseconds limit_;
    std::map<Key, std::optional<ProbeResult>> cache_;  // nothing: under way
    // One a key, kept once made: a probe started before forget() answers
    // for the program as it was, so its result is dropped.
    std::map<Key, OffThread> probes_;
};

}  // namespace dudirid
