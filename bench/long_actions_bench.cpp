// The long actions in the real window on X, each with stand-ins that take
// their real time and come first on PATH: Install (an apt that streams a
// line every 100 ms for 10 s, on each of its two calls), tor's check from
// the Edit Configuration page (a tor that takes 10 s before it accepts), a
// plugin test-run (a plugin that prints until it is stopped after its five
// seconds) and Restart (a systemctl that takes 2 s). Each action starts with
// a click on its button, found by its text, and ends with its closing log
// line; so a flow that returns from the click at once and finishes later is
// measured the same way. Meanwhile a 10 ms timer times the turns of the event
// loop, and a second X client pings the window as a desktop does
// (_NET_WM_PING every 100 ms) and times each answer on the root window.
// The paste part measures the same way a paste of 10,000 bridge lines into
// the Bridges page, from the paste to the verdict on its last line; the
// monitor part, the Monitor page under a flood of tor's notices.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dudirid_app.hpp"
#include "app/startup_environment.hpp"
#include "bench/bench_window.hpp"
#include "bench/benches.hpp"
#include "system/monitor_values.hpp"
#include "system/paths.hpp"
#include "tabs/bridges_tab.hpp"
#include "tabs/monitor_tab.hpp"
#include "ui/dialogs.hpp"
#include "ui/flow.hpp"
#include "ui/log_view.hpp"
#include "ui/theme.hpp"
#include "ui/traffic_graph.hpp"

namespace dudirid::bench {

namespace {

constexpr double TARGET_MS = 100;
constexpr std::int64_t PING_EVERY_NS = 100'000'000;
// Every stand-in ends by itself well before this.
constexpr int ACTION_LIMIT_MS = 120'000;

// A second X client on a connection of its own, as a desktop's window
// manager is: sends _NET_WM_PING to the window every 100 ms from a thread of
// its own and notes when each answer reaches the root window.
class DesktopPinger {
  public:
    struct Ping {
        std::int64_t sent = 0;
        std::int64_t answered = 0;  // 0 while unanswered
    };

    explicit DesktopPinger(xcb_window_t window) : window_(window) {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_) != 0)
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        protocols_ = atom("WM_PROTOCOLS");
        ping_ = atom("_NET_WM_PING");
        // The answers go to the root window, for the clients that watch its
        // structure (Qt's choice) or its children there; this client only
        // watches, it does not manage windows.
        const std::uint32_t mask =
            XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_);
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            wake_[0] = wake_[1] = -1;
    }

    ~DesktopPinger() {
        if (thread_.joinable()) {
            stop_ = true;
            const char byte = 0;
            (void)!::write(wake_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : wake_)
            if (fd >= 0)
                ::close(fd);
        xcb_disconnect(conn_);
    }

    DesktopPinger(const DesktopPinger&) = delete;
    DesktopPinger& operator=(const DesktopPinger&) = delete;

    bool connected() const {
        return xcb_connection_has_error(conn_) == 0 && wake_[0] >= 0 && ping_ != XCB_ATOM_NONE;
    }

    // Whether the window lists _NET_WM_PING in its WM_PROTOCOLS, as a
    // desktop asks before it pings.
    bool window_takes_pings() {
        auto* r = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window_, protocols_, XCB_ATOM_ATOM, 0, 32), nullptr);
        bool found = false;
        if (r != nullptr && r->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
            const int n = xcb_get_property_value_length(r) / 4;
            for (int i = 0; i < n; ++i)
                found = found || atoms[i] == ping_;
        }
        std::free(r);
        return found;
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

    // The pings sent between the two times, with their answers so far.
    std::vector<Ping> sent_between(std::int64_t from, std::int64_t to) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Ping> out;
        for (const Ping& p : pings_)
            if (p.sent >= from && p.sent <= to)
                out.push_back(p);
        return out;
    }

  private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }

    void send_ping() {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window_;
        ev.type = protocols_;
        ev.data.data32[0] = ping_;
        // The time stamp's place carries the ping's number; the window sends
        // the message back as it came.
        std::uint32_t number = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pings_.push_back({now_ns(), 0});
            number = static_cast<std::uint32_t>(pings_.size());
        }
        ev.data.data32[1] = number;
        ev.data.data32[2] = window_;
        xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(conn_);
    }

    void take_answers() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* cm = reinterpret_cast<const xcb_client_message_event_t*>(e);
                if (cm->window == root_ && cm->type == protocols_ && cm->data.data32[0] == ping_) {
                    const std::int64_t now = now_ns();
                    const std::uint32_t number = cm->data.data32[1];
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (number >= 1 && number <= pings_.size() && pings_[number - 1].answered == 0)
                        pings_[number - 1].answered = now;
                }
            }
            std::free(e);
        }
    }

    void run() {
        std::int64_t next = now_ns();
        while (!stop_ && xcb_connection_has_error(conn_) == 0) {
            std::int64_t now = now_ns();
            if (now >= next) {
                send_ping();
                next += PING_EVERY_NS;
                if (next <= now)
                    next = now + PING_EVERY_NS;
            }
            // Answers may already wait in the library's queue, read while
            // the request went out.
            take_answers();
            pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            now = now_ns();
            const int wait_ms =
                next > now ? static_cast<int>((next - now + 999'999) / 1'000'000) : 0;
            ::poll(fds, 2, wait_ms);
            take_answers();
        }
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_window_t root_ = 0;
    xcb_atom_t protocols_ = XCB_ATOM_NONE;
    xcb_atom_t ping_ = XCB_ATOM_NONE;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Ping> pings_;
};

// Says yes to the Install question, as the user who clicked it would; any
// other dialog is a fault of the set-up and ends the part.
class AnsweringDialogs : public Dialogs {
  public:
    void error(const QString& title, const QString& text) override {
        ++unexpected;
        std::fprintf(stderr, "dialog: %s: %s\n", qPrintable(title), qPrintable(text));
    }
    bool ask_yes_no(const QString& title, const QString& text) override {
        if (title == QLatin1String("Install tor + torsocks"))
            return true;
        ++unexpected;
        std::fprintf(stderr, "question answered no: %s: %s\n", qPrintable(title), qPrintable(text));
        return false;
    }
    QString save_path(const QString&, const QString&) override {
        ++unexpected;
        return {};
    }
    QString open_path(const QString&, const QString&) override {
        ++unexpected;
        return {};
    }
    int unexpected = 0;
};

// Turns the event loop for that long, sleeping while it has nothing to do.
void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/bash\n" << body;
    ::chmod(path.c_str(), 0755);
}

// The stand-ins, in a folder that goes first on PATH. tor's check takes as
// many seconds as the file tor-seconds beside it says.
void write_stand_ins(const std::string& bin) {
    // EPOCHREALTIME's decimal mark follows the locale.
    write_script(bin + "/apt",
                 "# Stand-in apt: a line every 100 ms for 10 s, then success.\n"
                 "now() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t)); }\n"
                 "end=$(( $(now) + 10000000 )); n=0\n"
                 "while (( $(now) < end )); do\n"
                 "  n=$((n + 1))\n"
                 "  echo \"Get:$n stand-in bookworm/main amd64 package-$n [$((n * 7)) kB]\"\n"
                 "  sleep 0.1\n"
                 "done\n"
                 "echo \"stand-in apt $*: done\"\n");
    write_script(bin + "/tor",
                 "# Stand-in tor: answers --verify-config only, after tor-seconds.\n"
                 "case \" $* \" in\n"
                 "  *' --verify-config '*)\n"
                 "    sleep \"$(cat \"$(dirname \"$0\")/tor-seconds\")\"\n"
                 "    echo 'Configuration was valid'\n"
                 "    exit 0 ;;\n"
                 "esac\n"
                 "echo 'stand-in tor: only --verify-config is answered' >&2\n"
                 "exit 1\n");
    write_script(bin + "/systemctl",
                 "# Stand-in systemctl: two seconds, no output, success.\n"
                 "sleep 2\n");
    // Only a program that is not root puts sudo in front; the command then
    // runs as it is, so the stand-ins beside this one answer, never the
    // real ones from sudo's own PATH.
    write_script(bin + "/sudo",
                 "# Stand-in sudo: runs the command as it is.\n"
                 "while [ $# -gt 0 ]; do\n"
                 "  case $1 in\n"
                 "    --) shift; break ;;\n"
                 "    -u|-g|-p|-C|-h|-U|-D|-R|-T) shift 2 ;;\n"
                 "    -*) shift ;;\n"
                 "    *) break ;;\n"
                 "  esac\n"
                 "done\n"
                 "exec \"$@\"\n");
}

void set_tor_seconds(const std::string& bin, int seconds) {
    std::ofstream(bin + "/tor-seconds", std::ios::trunc) << seconds << "\n";
}

struct Action {
    const char* label = "";
    QString page;             // the tab the button is on
    QString button;           // the button's text
    bool plugin_log = false;  // the log the action writes to, else the main log
    QString closing;          // the start of its closing line
    QString proof;            // text in its lines that shows the stand-in answered
    int tor_seconds = 0;      // how long the stand-in tor takes meanwhile
    const char* span = "click to closing line";  // what `took` times
    bool pause_target = true;                    // else the longest pause is shown for information
    // Per round, and summed over the rounds.
    std::vector<double> pauses{}, slowest_pings{}, took{};
    int pings = 0, unanswered = 0, late = 0;
};

struct Measured {
    double longest_pause_ms = 0;
    double slowest_ping_ms = 0;
    int pings = 0;
    int unanswered = 0;
    int late = 0;
    std::vector<double> ping_ms;  // each ping's wait, the unanswered ones until collected
};

// One round's figures added to the action's.
void add_round(Action& a, const Measured& m, double took) {
    a.pauses.push_back(m.longest_pause_ms);
    a.slowest_pings.push_back(m.slowest_ping_ms);
    a.took.push_back(took);
    a.pings += m.pings;
    a.unanswered += m.unanswered;
    a.late += m.late;
}

// Times the turns of the event loop from `start` on, and the desktop's
// pings from `start` to `end`, once the loop has had a moment to answer the
// last of them.
class Watch {
  public:
    explicit Watch(DesktopPinger& pinger) : pinger_(pinger) {
        ticks_.setTimerType(Qt::PreciseTimer);
        ticks_.setInterval(10);
        QObject::connect(&ticks_, &QTimer::timeout, [this] { tick(now_ns()); });
    }
    void start() {
        start_ = last_ = now_ns();
        longest_ = 0;
        ticks_.start();
    }
    Measured finish(std::int64_t end) {
        ticks_.stop();
        tick(end);
        Measured m;
        m.longest_pause_ms = static_cast<double>(longest_) / 1e6;
        idle(500);
        const std::int64_t collected = now_ns();
        for (const DesktopPinger::Ping& p : pinger_.sent_between(start_, end)) {
            const std::int64_t waited = (p.answered != 0 ? p.answered : collected) - p.sent;
            const double ms = static_cast<double>(waited) / 1e6;
            m.slowest_ping_ms = std::max(m.slowest_ping_ms, ms);
            m.ping_ms.push_back(ms);
            ++m.pings;
            if (p.answered == 0)
                ++m.unanswered;
            else if (ms > TARGET_MS)
                ++m.late;
        }
        return m;
    }

  private:
    void tick(std::int64_t now) {
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    DesktopPinger& pinger_;
    QTimer ticks_;
    std::int64_t start_ = 0, last_ = 0, longest_ = 0;
};

QPushButton* button_with_text(QWidget* window, const QString& text) {
    QPushButton* found = nullptr;
    for (QPushButton* b : window->findChildren<QPushButton*>()) {
        if (b->text() != text)
            continue;
        if (found != nullptr) {
            std::fprintf(stderr, "two buttons \"%s\"\n", qPrintable(text));
            return nullptr;
        }
        found = b;
    }
    if (found == nullptr)
        std::fprintf(stderr, "no button \"%s\"\n", qPrintable(text));
    return found;
}

bool show_page(DudiridApp& app, const QString& text) {
    QTabWidget* tabs = app.tabs();
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == text) {
            tabs->setCurrentIndex(i);
            return true;
        }
    }
    std::fprintf(stderr, "no page \"%s\"\n", qPrintable(text));
    return false;
}

// A press and a release of the left button in the middle of the button,
// through the event loop and every event filter as a user's click goes.
void click(QPushButton* button) {
    const QPointF local = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(local);
    QCoreApplication::postEvent(
        button, new QMouseEvent(QEvent::MouseButtonPress, local, global, Qt::LeftButton,
                                Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        button, new QMouseEvent(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier));
}

// The log's lines from block `from` on.
QStringList lines_from(LogView* log, int from) {
    QStringList out;
    for (QTextBlock b = log->document()->findBlockByNumber(std::max(0, from)); b.isValid();
         b = b.next())
        out << b.text();
    return out;
}

// One click and its wait for the closing line; false when the action did
// not end as it should.
bool run_once(DudiridApp& app, Watch& watch, const std::string& bin, Action& a) {
    set_tor_seconds(bin, a.tor_seconds);
    if (!show_page(app, a.page))
        return false;
    QPushButton* button = button_with_text(app.window(), a.button);
    if (button == nullptr)
        return false;
    LogView* log = app.window()->findChild<LogView*>(a.plugin_log ? QStringLiteral("pluginLog")
                                                                  : QStringLiteral("mainLog"));
    if (log == nullptr)
        return false;
    idle(500);
    // A window that still holds its buttons after the last closing line
    // would ignore the click, as it would a user's.
    QElapsedTimer held;
    held.start();
    while (app.flows().busy() || !(button->isEnabled() && button->isVisible())) {
        if (held.elapsed() > ACTION_LIMIT_MS) {
            std::fprintf(stderr, "%s: the button \"%s\" stays held\n", a.label,
                         qPrintable(a.button));
            return false;
        }
        idle(20);
    }

    // The log ends with a line feed, so new lines start in its last block.
    const int from = log->document()->blockCount() - 1;
    std::int64_t closed = 0;
    QEventLoop loop;
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (const QString& line : lines_from(log, from)) {
            if (line.startsWith(a.closing)) {
                closed = now_ns();
                loop.quit();
            }
        }
    });
    QTimer::singleShot(ACTION_LIMIT_MS, &loop, &QEventLoop::quit);
    // The click is handled by the loop, as a user's is: a flow that holds
    // the loop holds it here, one that returns at once lets it turn.
    click(button);
    watch.start();
    const std::int64_t clicked = now_ns();
    look.start();
    loop.exec();
    look.stop();
    const Measured m = watch.finish(closed != 0 ? closed : now_ns());
    if (closed == 0) {
        std::fprintf(stderr, "%s: no closing line \"%s…\" within %d s\n", a.label,
                     qPrintable(a.closing), ACTION_LIMIT_MS / 1000);
        return false;
    }
    const QStringList lines = lines_from(log, from);
    if (!lines.join(u'\n').contains(a.proof)) {
        std::fprintf(stderr, "%s: the stand-in did not answer; the log says:\n%s\n", a.label,
                     qPrintable(lines.join(u'\n')));
        return false;
    }
    const double took = static_cast<double>(closed - clicked) / 1e6;
    std::fprintf(stderr,
                 "%s: %.1f s, longest pause %.1f ms, slowest ping %.1f ms (%d pings, %d "
                 "unanswered)\n",
                 a.label, took / 1000, m.longest_pause_ms, m.slowest_ping_ms, m.pings,
                 m.unanswered);
    add_round(a, m, took);
    return true;
}

void print_rows(const Action& a) {
    const std::string rounds = std::to_string(a.pauses.size());
    const std::string target = "≤ " + fixed(TARGET_MS, 0) + " ms, worst of " + rounds;
    print_row({std::string(a.label) + ": longest pause of the event loop (ms)",
               fixed(median(a.pauses), 1), "", "", "", a.pause_target ? target : "",
               a.pause_target ? yes_no(worst(a.pauses) <= TARGET_MS) : "",
               "worst " + fixed(worst(a.pauses), 1) + " ms; " + a.span + " " +
                   fixed(median(a.took) / 1000, 1) + " s (median)"});
    print_row({std::string(a.label) + ": slowest answer to the desktop's ping (ms)",
               fixed(median(a.slowest_pings), 1), "", "", "", target,
               yes_no(worst(a.slowest_pings) <= TARGET_MS && a.unanswered == 0),
               "worst " + fixed(worst(a.slowest_pings), 1) + " ms; of " + std::to_string(a.pings) +
                   " pings (one per 100 ms) " + std::to_string(a.late) +
                   " answered after more than 100 ms, " + std::to_string(a.unanswered) +
                   " unanswered"});
}

// The program's own window on temporary folders, whose status line looks at
// those folders only (no tor of the machine shows).
class ActionWindow {
  public:
    explicit ActionWindow(AnsweringDialogs& dialogs,
                          const std::string& torrc = "SocksPort 9050\n") {
        const std::string base = dir_.path().toStdString();
        Paths paths =
            Paths::under(base, base + "/dudirid", base + "/etc/torrc", base + "/etc/torsocks.conf");
        ::mkdir((base + "/etc").c_str(), 0755);
        std::ofstream(paths.TORRC_PATH) << torrc;
        AppContext ctx{paths, {}, &dialogs, [](int) {}};
        TorStatusProbe::Config status = TorStatusProbe::config_for(paths, {});
        status.defaults_torrc_path = join_path(base, "no-tor-defaults");
        status.proc_dir = join_path(base, "no-proc");
        status.systemd_dir = join_path(base, "no-systemd");
        ctx.tor_status = status;
        app_ = std::make_unique<DudiridApp>(&root_, std::move(ctx));
        root_.move(0, 0);
        root_.show();
        QElapsedTimer t;
        t.start();
        while (!(root_.windowHandle() != nullptr && root_.windowHandle()->isExposed()) &&
               t.elapsed() < 10000)
            idle(20);
        // The start-up check (150 ms after the window was made) builds the
        // other pages.
        idle(500);
    }
    ~ActionWindow() { app_.reset(); }
    ActionWindow(const ActionWindow&) = delete;
    ActionWindow& operator=(const ActionWindow&) = delete;

    DudiridApp& app() { return *app_; }
    xcb_window_t x_window() const { return static_cast<xcb_window_t>(root_.winId()); }

  private:
    QTemporaryDir dir_;
    QWidget root_;
    std::unique_ptr<DudiridApp> app_;
};

// PATH with the stand-ins first, put back on every way out.
class StandInPath {
  public:
    explicit StandInPath(const std::string& bin) {
        const char* old = std::getenv("PATH");
        if (old != nullptr)
            old_ = old;
        ::setenv("PATH", (bin + (old_ ? ":" + *old_ : std::string())).c_str(), 1);
    }
    ~StandInPath() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    StandInPath(const StandInPath&) = delete;
    StandInPath& operator=(const StandInPath&) = delete;

  private:
    std::optional<std::string> old_;
};

// Checks that the window takes the desktop's pings, then starts them.
bool start_pinging(DesktopPinger& pinger) {
    if (!pinger.connected()) {
        std::fprintf(stderr, "no second connection to the X server\n");
        return false;
    }
    if (!pinger.window_takes_pings()) {
        std::fprintf(stderr, "the window does not list _NET_WM_PING in WM_PROTOCOLS\n");
        return false;
    }
    pinger.start();
    return true;
}

// The idle window first: what the measurement itself shows when nothing
// holds the loop.
void measure_idle(Watch& watch, const std::string& part) {
    watch.start();
    idle(2000);
    const Measured quiet = watch.finish(now_ns());
    print_row({part + ": idle window for 2 s, slowest answer to the desktop's ping (ms)",
               fixed(quiet.slowest_ping_ms, 1), "", "", "", "", "",
               "longest pause of the event loop " + fixed(quiet.longest_pause_ms, 1) + " ms; " +
                   std::to_string(quiet.pings) + " pings, " + std::to_string(quiet.unanswered) +
                   " unanswered"});
}

// `count` bridge lines as a user pastes them, each a different obfs4 bridge
// (its own address and fingerprint) that the line checker finds sound.
QString bridge_lines(int count) {
    const QString cert =
        QStringLiteral("ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hg");
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("obfs4 10.%1.%2.%3:443 %4 cert=%5 iat-mode=0\n")
                    .arg((i >> 16) & 255)
                    .arg((i >> 8) & 255)
                    .arg(i & 255)
                    .arg(i, 40, 16, QLatin1Char('0'))
                    .arg(cert);
    return text;
}

// Whether the page shows a verdict on each of `count` lines, none of them
// still waiting for a transport program's answer.
bool verdicts_shown(BridgesTab& tab, int count) {
    const QStringList verdicts = tab.verdict_texts();
    if (verdicts.size() != count)
        return false;
    for (const QString& v : verdicts)
        if (v.contains(QLatin1String("checking whether")))
            return false;
    return true;
}

// Turns the event loop until `done` or `limit_ms`; false at the limit.
bool turn_until(const std::function<bool()>& done, int every_ms, int limit_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit_ms)
            return false;
        idle(every_ms);
    }
    return true;
}

}  // namespace

int long_actions_bench(int argc, char** argv, const RunCounts& counts) {
    ProgramApplication qapp(argc, argv);
    if (!on_x_server())
        return 1;
    QTemporaryDir stand_in_dir;
    const std::string bin = stand_in_dir.path().toStdString();
    // As root, tor's check runs the stand-in tor as the tor service's user.
    ::chmod(bin.c_str(), 0755);
    write_stand_ins(bin);
    set_tor_seconds(bin, 0);
    StandInPath path(bin);
    for (const char* name : {"apt", "tor", "systemctl", "sudo"}) {
        if (which_path(name) != join_path(bin, name)) {
            std::fprintf(stderr, "the stand-in %s is not the one on PATH\n", name);
            return 1;
        }
    }

    AnsweringDialogs dialogs;
    ActionWindow window(dialogs);
    DudiridApp& app = window.app();
    // The plugin the test-run starts: a line every 100 ms until it is
    // stopped.
    write_script(join_path(app.paths().PLUGINS_DIR, "rotate-ip.sh"),
                 "n=0\n"
                 "while :; do n=$((n + 1)); echo \"stand-in plugin: line $n\"; sleep 0.1; done\n");

    DesktopPinger pinger(window.x_window());
    if (!start_pinging(pinger))
        return 1;
    Watch watch(pinger);
    measure_idle(watch, "long actions");

    std::vector<Action> actions{
        {.label = "Install, apt streaming 10 s on each of its 2 calls",
         .page = QStringLiteral("Main"),
         .button = QStringLiteral("Install tor + torsocks"),
         .closing = QStringLiteral("[deps] torsocks: "),
         .proof = QStringLiteral("stand-in apt install -y tor torsocks: done")},
        {.label = "tor's check (Check, Edit Configuration), tor taking 10 s",
         .page = QStringLiteral("Edit Configuration"),
         .button = QStringLiteral("Check"),
         .closing = QStringLiteral("[torrc] "),
         .proof = QStringLiteral("[torrc] tor accepts"),
         .tor_seconds = 10},
        {.label = "plugin test-run (Test-run rotate-ip.sh), its 5 s",
         .page = QStringLiteral("Plugins"),
         .button = QStringLiteral("Test-run rotate-ip.sh"),
         .plugin_log = true,
         .closing = QStringLiteral("[run] stopped (test window)."),
         .proof = QStringLiteral("stand-in plugin: line 1")},
        {.label = "Restart tor service, systemctl taking 2 s",
         .page = QStringLiteral("Main"),
         .button = QStringLiteral("Restart tor service"),
         .closing = QStringLiteral("systemctl restart tor (rc="),
         .proof = QStringLiteral("systemctl restart tor (rc=0)")},
    };
    const int rounds = counts.rounds(3, 2);
    std::fprintf(stderr, "long actions: %d rounds of %zu actions, about 40 s a round\n", rounds,
                 actions.size());
    for (int round = 0; round < rounds; ++round)
        for (Action& a : actions)
            if (!run_once(app, watch, bin, a) || dialogs.unexpected > 0)
                return 1;
    for (const Action& a : actions)
        print_rows(a);
    return 0;
}

// A paste of 10,000 bridge lines into the Bridges page, as a user makes
// it: the lines on the clipboard, the page shown, Ctrl+V in the lines' text
// area; it ends once the page shows a verdict on every line. The lines go
// away between the rounds.
int bridge_paste_bench(int argc, char** argv, const RunCounts& counts) {
    constexpr int LINES = 10'000;
    // The program's check held the loop for about 90 s before it ran beside it.
    constexpr int PASTE_LIMIT_MS = 600'000;
    ProgramApplication qapp(argc, argv);
    if (!on_x_server())
        return 1;
    AnsweringDialogs dialogs;
    ActionWindow window(dialogs);
    DudiridApp& app = window.app();
    DesktopPinger pinger(window.x_window());
    if (!start_pinging(pinger))
        return 1;
    Watch watch(pinger);
    measure_idle(watch, "paste");

    if (!show_page(app, QStringLiteral("Bridges")))
        return 1;
    BridgesTab& tab = app.bridges_tab();
    auto* lines = app.window()->findChild<QPlainTextEdit*>(QStringLiteral("bridgeLines"));
    if (lines == nullptr) {
        std::fprintf(stderr, "no text area \"bridgeLines\"\n");
        return 1;
    }
    const QString pasted = bridge_lines(LINES);
    Action a{.label = "paste of 10,000 bridge lines (Bridges), to the verdict on each",
             .page = QStringLiteral("Bridges"),
             .button = QString(),
             .plugin_log = false,
             .closing = QString(),
             .proof = QString(),
             .tor_seconds = 0,
             .span = "paste to the last verdict"};
    const int rounds = counts.rounds(3, 1);
    for (int round = 0; round < rounds; ++round) {
        lines->clear();
        if (!turn_until([&] { return tab.verdict_texts().isEmpty(); }, 50, PASTE_LIMIT_MS)) {
            std::fprintf(stderr, "paste: the verdicts stay after the lines went\n");
            return 1;
        }
        QGuiApplication::clipboard()->setText(pasted);
        lines->setFocus(Qt::OtherFocusReason);
        idle(500);
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
            QCoreApplication::postEvent(lines, new QKeyEvent(type, Qt::Key_V, Qt::ControlModifier));
        watch.start();
        const std::int64_t pasted_at = now_ns();
        const bool shown =
            turn_until([&] { return verdicts_shown(tab, LINES); }, 50, PASTE_LIMIT_MS);
        const std::int64_t end = now_ns();
        const Measured m = watch.finish(end);
        if (!shown || lines->blockCount() < LINES) {
            std::fprintf(stderr, "paste: %d of %d verdicts within %d s\n",
                         int(tab.verdict_texts().size()), LINES, PASTE_LIMIT_MS / 1000);
            return 1;
        }
        const double took = static_cast<double>(end - pasted_at) / 1e6;
        std::fprintf(stderr,
                     "paste: %.1f s, longest pause %.1f ms, slowest ping %.1f ms (%d pings, %d "
                     "unanswered)\n",
                     took / 1000, m.longest_pause_ms, m.slowest_ping_ms, m.pings, m.unanswered);
        add_round(a, m, took);
    }
    if (dialogs.unexpected > 0)
        return 1;
    print_rows(a);
    return 0;
}

namespace {

// A tor control port served from a thread of its own, so its pace does not
// hang on the window's event loop: PROTOCOLINFO offers no authentication,
// AUTHENTICATE and SETEVENTS get 250 OK, every GETINFO 552. Once flood()
// was called and a connection has asked for NOTICE events, it sends
// `per_second` different "650 NOTICE" lines a second for `seconds` there,
// as fast as that pace and the socket allow; what the socket does not take
// yet waits in a buffer, as tor's output does.
class FloodingTor {
  public:
    FloodingTor(int per_second, int seconds) : per_second_(per_second), seconds_(seconds) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        auto* any = reinterpret_cast<sockaddr*>(&addr);
        if (listen_ < 0 || ::bind(listen_, any, sizeof addr) != 0 || ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, any, &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FloodingTor() {
        if (thread_.joinable()) {
            stop_ = true;
            wake();
            thread_.join();
        }
        for (int fd : {listen_, wake_[0], wake_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    FloodingTor(const FloodingTor&) = delete;
    FloodingTor& operator=(const FloodingTor&) = delete;

    int port() const { return port_; }
    int total() const { return per_second_ * seconds_; }
    // Whether a connection has asked for NOTICE events.
    bool subscribed() const { return subscribed_; }
    // Starts the next round's flood.
    void flood() {
        sent_all_ = false;
        go_ = true;
        wake();
    }
    // Whether the round's last line is in the socket.
    bool sent_all() const { return sent_all_; }
    // Line `n` of round `round`: the texts vary, so no two fold into one row.
    static std::string text(int round, int n) {
        const int a = n / 60 % 24, b = n % 60;
        char buf[256];
        switch (n % 4) {
            case 0:
                std::snprintf(buf, sizeof buf,
                              "Heartbeat: Tor's uptime is %d:%02d hours (round %d, line %d).", a, b,
                              round, n);
                break;
            case 1:
                std::snprintf(buf, sizeof buf,
                              "Our directory information is no longer up-to-date enough to build "
                              "circuits: we have %d/%d of guard bandwidth (round %d, line %d).",
                              a, b, round, n);
                break;
            case 2:
                std::snprintf(buf, sizeof buf,
                              "Delaying directory fetches: %d of %d relay descriptors missing "
                              "(round %d, line %d).",
                              a, b, round, n);
                break;
            default:
                std::snprintf(buf, sizeof buf,
                              "Average packaged cell fullness: %d.%02d%% (round %d, line %d).", a,
                              b, round, n);
        }
        return buf;
    }

  private:
    struct Conn {
        int fd = -1;
        std::string in, out;
    };

    void wake() {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
    }

    std::string answer(const std::string& line, bool& flood_here) {
        if (line.starts_with("PROTOCOLINFO"))
            return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
                   "250-VERSION Tor=\"0.4.7.16\"\r\n250 OK\r\n";
        if (line.starts_with("GETINFO"))
            return "552 Unrecognized key\r\n";
        if (line.starts_with("SETEVENTS") &&
            (" " + line + " ").find(" NOTICE ") != std::string::npos) {
            flood_here = true;
            subscribed_ = true;
        }
        return "250 OK\r\n";
    }

    void run() {
        std::vector<Conn> conns;
        int flood_fd = -1;  // the connection that asked for NOTICE events last
        std::int64_t started = 0;
        int queued = 0, round = 0;
        bool flooding = false;
        while (!stop_) {
            const std::int64_t now = now_ns();
            if (go_ && !flooding && flood_fd >= 0) {
                go_ = false;
                flooding = true;
                started = now;
                queued = 0;
                ++round;
            }
            auto flood_conn = std::find_if(conns.begin(), conns.end(),
                                           [&](const Conn& c) { return c.fd == flood_fd; });
            if (flooding && flood_conn != conns.end()) {
                const std::int64_t due = std::min<std::int64_t>(
                    total(), (now - started) * per_second_ / 1'000'000'000 + 1);
                for (; queued < due; ++queued)
                    flood_conn->out += "650 NOTICE " + text(round, queued) + "\r\n";
            }
            for (Conn& c : conns) {
                if (c.out.empty())
                    continue;
                const ssize_t n =
                    ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    c.out.erase(0, std::size_t(n));
            }
            if (flooding && queued == total() && flood_conn != conns.end() &&
                flood_conn->out.empty()) {
                flooding = false;
                sent_all_ = true;
            }
            std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            for (const Conn& c : conns)
                fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            ::poll(fds.data(), fds.size(), flooding ? 5 : 200);
            if ((fds[1].revents & POLLIN) != 0) {
                char buf[64];
                (void)!::read(wake_[0], buf, sizeof buf);
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                    conns.push_back({fd, {}, {}});
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                Conn& c = *std::find_if(conns.begin(), conns.end(),
                                        [&](const Conn& k) { return k.fd == fds[i].fd; });
                char buf[4096];
                const ssize_t n = ::read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, std::size_t(n));
                for (std::size_t end; (end = c.in.find("\r\n")) != std::string::npos;) {
                    const std::string line = c.in.substr(0, end);
                    c.in.erase(0, end + 2);
                    bool flood_here = false;
                    c.out += answer(line, flood_here);
                    if (flood_here)
                        flood_fd = c.fd;
                }
            }
            std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
        }
        for (const Conn& c : conns)
            ::close(c.fd);
    }

    int per_second_, seconds_;
    int listen_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false}, go_{false}, subscribed_{false}, sent_all_{false};
    std::thread thread_;
};

double mib(long kib) {
    return double(kib) / 1024.0;
}

// 24 hours of samples, one a second, in a TrafficHistory: what it says it
// holds, and what the process's resident memory grew by while it was made
// and filled.
void traffic_history_rows() {
    const long before = rss_kib();
    auto history = std::make_unique<TrafficHistory>();
    for (std::int64_t second = 1; second <= 24 * 3600; ++second)
        history->add(second, {std::uint64_t(40'000 + second % 977 * 37),
                              std::uint64_t(9'000 + second % 613 * 11)});
    const long after = rss_kib();
    const double bytes = double(history->memory_bytes());
    const double grown = mib(after - before);
    print_row(
        {"monitor: 24 h of traffic samples, memory_bytes() (MiB)", fixed(bytes / 1048576.0, 3), "",
         "", "", "≤ 2 MiB", yes_no(bytes <= 2 * 1048576.0 && grown <= 2),
         "86,400 samples, one a second; the process's resident memory grew by " + fixed(grown, 2) +
             " MiB (VmRSS " + fixed(mib(before), 1) + " → " + fixed(mib(after), 1) + " MiB)"});
}

// One repaint of the traffic graph at 1920 × 300 with each span's full
// points (none a gap), into an image, many times.
void traffic_graph_rows(const RunCounts& counts) {
    constexpr double TARGET_GRAPH_MS = 2;
    const Colors colors;
    TrafficGraph graph(colors);
    graph.resize(1920, 300);
    QImage image(graph.size(), QImage::Format_ARGB32_Premultiplied);
    const int repaints = counts.rounds(500, 100);
    const std::pair<TrafficHistory::Span, const char*> spans[] = {
        {TrafficHistory::Span::Minutes5, "5 minutes"},
        {TrafficHistory::Span::Hour, "1 hour"},
        {TrafficHistory::Span::Day, "24 hours"}};
    for (const auto& [span, name] : spans) {
        const std::size_t count = TrafficHistory::point_count(span);
        std::vector<TrafficHistory::Point> points(count);
        for (std::size_t i = 0; i < count; ++i) {
            const double x = double(i);
            points[i] = {60'000 + 50'000 * std::sin(x * 0.07) + double(i * 7919 % 20'000),
                         12'000 + 10'000 * std::cos(x * 0.05) + double(i * 104'729 % 4'000), true};
        }
        graph.set_points(points, int(TrafficHistory::point_seconds(span)));
        for (int i = 0; i < 20; ++i)
            graph.render(&image);
        std::vector<double> took, cpu;
        for (int i = 0; i < repaints; ++i) {
            const std::int64_t start = now_ns(), cpu_start = thread_cpu_ns();
            graph.render(&image);
            cpu.push_back(double(thread_cpu_ns() - cpu_start) / 1e6);
            took.push_back(ms_since(start));
        }
        const double p95 = percentile(took, 0.95);
        print_row(
            {std::string("monitor: one repaint of the traffic graph, 1920 × 300, ") + name + " (" +
                 std::to_string(count) + " points) (ms)",
             fixed(median(took), 3), "", "", "", "≤ 2 ms (median; p95 in CPU time)",
             yes_no(median(took) <= TARGET_GRAPH_MS && percentile(cpu, 0.95) <= TARGET_GRAPH_MS),
             "p95 " + fixed(p95, 3) + " ms, worst " + fixed(worst(took), 3) + " ms of " +
                 std::to_string(repaints) + " repaints into an image; in CPU time median " +
                 fixed(median(cpu), 3) + " ms, p95 " + fixed(percentile(cpu, 0.95), 3) + " ms"});
    }
}

}  // namespace

// The Monitor page under a flood of tor's notices: the real window, its
// torrc naming the control port of a fake tor (a thread of this process),
// the page shown and subscribed, then 2,000 different NOTICE events a
// second for 20 s; from the flood's start until the page shows its last
// line, the desktop's ping and the event loop's turns as the long actions
// time them, then the rows and the memory against the idle shown page.
// Before the window: the traffic graph's repaints and 24 hours of traffic.
int monitor_bench(int argc, char** argv, const RunCounts& counts) {
    constexpr int PER_SECOND = 2000, SECONDS = 20;
    constexpr std::size_t MAX_ROWS = 5000;
    constexpr double MEMORY_MIB = 10;
    constexpr int DRAIN_LIMIT_MS = 120'000;
    traffic_history_rows();
    ProgramApplication qapp(argc, argv);
    if (!on_x_server())
        return 1;
    traffic_graph_rows(counts);

    FloodingTor tor(PER_SECOND, SECONDS);
    if (tor.port() == 0) {
        std::fprintf(stderr, "monitor: the fake tor has no port\n");
        return 1;
    }
    QTemporaryDir logs;
    const std::string log = logs.path().toStdString() + "/notices.log";
    std::ofstream(log).flush();
    AnsweringDialogs dialogs;
    ActionWindow window(dialogs, "ControlPort 127.0.0.1:" + std::to_string(tor.port()) +
                                     "\nLog notice file " + log + "\n");
    DudiridApp& app = window.app();
    DesktopPinger pinger(window.x_window());
    if (!start_pinging(pinger))
        return 1;
    Watch watch(pinger);
    if (!show_page(app, QStringLiteral("Monitor")))
        return 1;
    MonitorTab& tab = app.monitor_tab();
    if (!turn_until(
            [&] {
                return tab.connection()->state() == MonitorConnection::State::Open &&
                       tor.subscribed();
            },
            50, 10'000)) {
        std::fprintf(stderr, "monitor: the page did not reach the fake tor: %s\n",
                     qPrintable(tab.connection_text()));
        return 1;
    }
    measure_idle(watch, "monitor");
    idle(1000);
    const long idle_rss = rss_kib(), idle_pss = pss_kib();
    std::fprintf(stderr, "monitor: idle shown page: VmRSS %.1f MiB, Pss %.1f MiB\n", mib(idle_rss),
                 mib(idle_pss));

    Action a{.label = "monitor: 2,000 NOTICE events a second for 20 s",
             .page = QStringLiteral("Monitor"),
             .button = QString(),
             .plugin_log = false,
             .closing = QString(),
             .proof = QString(),
             .tor_seconds = 0,
             .span = "flood's start to its last line shown",
             .pause_target = false};
    std::vector<double> pings;
    double rss_grown = -1e9, pss_grown = -1e9;
    std::size_t rows = 0;
    QString dropped;
    const int rounds = counts.rounds(2, 1);
    for (int round = 1; round <= rounds; ++round) {
        const QString last = QString::fromStdString(FloodingTor::text(round, tor.total() - 1));
        tor.flood();
        watch.start();
        const std::int64_t started = now_ns();
        const bool shown = turn_until(
            [&] {
                if (!tor.sent_all())
                    return false;
                const QStringList lines = tab.shown_messages();
                return !lines.isEmpty() && lines.last().endsWith(last);
            },
            50, SECONDS * 1000 + DRAIN_LIMIT_MS);
        const std::int64_t end = now_ns();
        const Measured m = watch.finish(end);
        if (!shown) {
            std::fprintf(stderr, "monitor: the last line was not shown within %d s\n",
                         SECONDS + DRAIN_LIMIT_MS / 1000);
            return 1;
        }
        const double took = double(end - started) / 1e6;
        pings.insert(pings.end(), m.ping_ms.begin(), m.ping_ms.end());
        rss_grown = std::max(rss_grown, mib(rss_kib() - idle_rss));
        pss_grown = std::max(pss_grown, mib(pss_kib() - idle_pss));
        rows = std::max<std::size_t>(rows, std::size_t(tab.shown_messages().size()));
        dropped = tab.dropped_text();
        std::fprintf(stderr,
                     "monitor: round %d: last line after %.1f s, longest pause %.1f ms, slowest "
                     "ping %.1f ms (%d pings, %d unanswered), p99 %.1f ms, VmRSS +%.1f MiB, Pss "
                     "+%.1f MiB\n",
                     round, took / 1000, m.longest_pause_ms, m.slowest_ping_ms, m.pings,
                     m.unanswered, percentile(m.ping_ms, 0.99), mib(rss_kib() - idle_rss),
                     mib(pss_kib() - idle_pss));
        add_round(a, m, took);
        idle(1000);
    }
    if (dialogs.unexpected > 0)
        return 1;
    print_rows(a);
    print_row({"monitor: flood, 99th percentile of the desktop's ping answers (ms)",
               fixed(percentile(pings, 0.99), 1), "", "", "", "", "",
               std::to_string(pings.size()) + " pings over " + std::to_string(rounds) +
                   " rounds; median " + fixed(median(pings), 1) + " ms"});
    print_row({"monitor: rows at the end of the flood", std::to_string(rows), "", "", "",
               "≤ " + std::to_string(MAX_ROWS), yes_no(rows <= MAX_ROWS),
               std::to_string(tor.total()) + " different lines a round; " + dropped.toStdString()});
    print_row({"monitor: memory at the end of the flood over the idle shown page (MiB)",
               fixed(rss_grown, 1), "", "", "", "≤ " + fixed(MEMORY_MIB, 0) + " MiB",
               yes_no(rss_grown <= MEMORY_MIB && pss_grown <= MEMORY_MIB),
               "VmRSS, most of the rounds; Pss +" + fixed(pss_grown, 1) + " MiB; idle: VmRSS " +
                   fixed(mib(idle_rss), 1) + " MiB, Pss " + fixed(mib(idle_pss), 1) + " MiB"});
    return 0;
}

}  // namespace dudirid::bench
