// The private tor network of the end-to-end tests, end to end and offline: 3
// authorities, 2 exits and 2 middles in this process's loopback-only network
// namespace; a client tor from the network's client torrc bootstraps to
// 100 %, fetches the local web server's page through its SOCKS port, and the
// stream's circuit has 3 hops, the last one an exit of the network.
//
// Root only. Every tor and the web server stop by their pids when the test
// ends, however it ends, and the namespace goes with the process.
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>

#include "private_network.hpp"

using namespace dudirid;
using namespace dudirid::test;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// The words of a "650 STREAM ID STATUS CIRCUIT TARGET …" event.
std::vector<std::string> words_of(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

}  // namespace

class TestPrivateNetwork : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    PrivateNetworkTools tools_;
    std::unique_ptr<PrivateNetwork> network_;
    SteadyClock::time_point began_;

  private slots:
    void initTestCase() {
        DUDIRID_ENTER_PRIVATE_NETWORK(tools_);
        QVERIFY(dir_.isValid());
        began_ = SteadyClock::now();
        network_ = std::make_unique<PrivateNetwork>(tools_, dir_.filePath("net").toStdString());
        std::string why = network_->start();
        QVERIFY2(why.empty(), why.c_str());
        qInfo("routers started after %.1f s", seconds_since(began_));
        why = network_->wait_ready(150s);
        QVERIFY2(why.empty(), why.c_str());
        qInfo("network ready after %.1f s", seconds_since(began_));
        QCOMPARE(network_->with_role(RouterRole::Exit).size(), std::size_t(2));
    }

    void cleanupTestCase() { network_.reset(); }

    void page_through_an_exit() {
        constexpr int SOCKS = 5400, CONTROL = 5401;
        const std::string dir = dir_.filePath("client").toStdString();
        TorProcess client = network_->start_tor(
            dir, network_->client_torrc(network_->own_lines(dir, SOCKS, CONTROL)));
        QVERIFY(client.started());
        auto fail_text = [&](const std::string& why) {
            return why + "\n--- client:\n" + client.output() + read_text(dir + "/notice.log");
        };

        ControlClient control;
        std::string why = control.open(CONTROL, network_->control_password());
        QVERIFY2(why.empty(), fail_text(why).c_str());
        std::optional<ControlMessage> reply = control.command("SETEVENTS STREAM");
        QVERIFY(reply && reply->code == 250);
        const std::string phase = control.wait_bootstrapped(120s);
        QVERIFY2(phase.find("PROGRESS=100") != std::string::npos,
                 fail_text("the client stopped at: " + phase).c_str());
        qInfo("client at 100 %% after %.1f s", seconds_since(began_));

        const LocalWebServer& web = network_->web();
        const Fetched page = fetch(tools_.curl, SOCKS, web.url());
        QVERIFY2(
            page.rc == 0,
            fail_text("curl ended with " + std::to_string(page.rc) + ": " + page.errors).c_str());
        QCOMPARE(page.body, web.page());
        qInfo("page fetched after %.1f s", seconds_since(began_));

        // The stream that carried it, and its circuit.
        const std::string target = web.url().substr(7, web.url().size() - 8);  // 127.0.0.1:5500
        std::optional<ControlMessage> stream = control.wait_event(
            [&](const ControlMessage& m) {
                const std::vector<std::string> w = words_of(m.event_body());
                return m.keyword() == "STREAM" && w.size() >= 4 && w[1] == "SUCCEEDED" &&
                       w[3] == target;
            },
            10s);
        QVERIFY2(stream, "no STREAM event said the stream to the web server succeeded");
        const std::string circuit = words_of(stream->event_body())[2];
        std::optional<std::vector<std::string>> status = control.getinfo("circuit-status");
        QVERIFY(status);
        std::optional<std::vector<std::string>> hops = circuit_hops(*status, circuit);
        QVERIFY2(hops, ("circuit " + circuit + " is not in circuit-status").c_str());
        QCOMPARE(hops->size(), std::size_t(3));
        const std::vector<Router> exits = network_->with_role(RouterRole::Exit);
        QVERIFY2(std::any_of(exits.begin(), exits.end(),
                             [&](const Router& r) { return r.fingerprint == hops->back(); }),
                 ("the last hop " + hops->back() + " is not an exit").c_str());
        client.stop();
    }
};

QTEST_GUILESS_MAIN(TestPrivateNetwork)
#include "test_private_network.moc"
