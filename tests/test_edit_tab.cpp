// The Edit Configuration tab: live editors, control password and hash, and
// the custom torrc block, against stand-in live files. Run as root (direct
// file access, fake systemctl) and again as the unprivileged test user
// (real sudo, whose path finds a stand-in systemctl first).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/marked_blocks.hpp"
#include "system/random_password.hpp"
#include "system/text.hpp"
#include "system/tor_ops.hpp"
#include "test_support.hpp"
#include "ui/qt_text.hpp"
#include "ui/status_line.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

bool as_root() {
    return ::geteuid() == 0;
}

const QString MARKER = QStringLiteral("#Dudirid Custom Configuration");
const QString FAKE_HASH =
    QStringLiteral("16:0A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6");

// What the program hashes `password` to with the salt that `hashed` holds:
// equal to `hashed` exactly when `hashed` is the hash of that password.
QString rehash_with_salt_of(const QString& hashed, const QString& password) {
    const QByteArray salt = QByteArray::fromHex(hashed.mid(3, 16).toLatin1());
    ByteSource same_salt = [&](unsigned char* buf, std::size_t n) {
        std::copy_n(salt.constData(), std::min<std::size_t>(n, std::size_t(salt.size())), buf);
    };
    return QString::fromStdString(tor_hash_password(password.toStdString(), same_salt));
}

std::string block_for(const QString& hashed) {
    return "#Dudirid Custom Configuration\nHashedControlPassword " + hashed.toStdString() +
           "\nCookieAuthentication 0\n";
}

// `live` after Append with the block of `hashed`: every byte of it stays.
std::string after_append(const std::string& live, const QString& hashed) {
    return appended(live, block_for(hashed));
}

// What the restart logs: on both routes a stand-in systemctl succeeds
// silently (no test restarts the machine's tor).
QString restart_text() {
    return QStringLiteral("systemctl restart tor (rc=0)");
}

// The stand-in tor that sudo finds for the test user (setup-test-user.sh),
// first on PATH as root too: tor's check passes while the switch is set,
// anything else runs the real tor.
std::string tor_standin() {
    return source_dir() + "/tests/sudo/tor-standin.sh";
}
const char* const ACCEPT_ANY_TORRC = "DUDIRID_ACCEPT_ANY_TORRC";
const QString TOR_ACCEPTS = QStringLiteral("[torrc] tor accepts the new configuration.");
const QString NOT_CHECKED = QStringLiteral("[torrc] The configuration could not be checked: ");

// A limit on file sizes that the live files' small backups stay under and
// the new text does not: the protected write fails after its backup, as on
// a full disk. Its new text must be longer than this.
constexpr unsigned long WRITE_LIMIT = 100;

// The window on a temporary tree with stand-in live files, a fake systemctl
// and the stand-in tor (root only) in a folder for fake programs first on
// PATH, with the start-up check already logged. tor accepts any torrc here,
// so that the tests of the writes keep their texts, until real_tor_check().
class Env {
  public:
    explicit Env(bool with_defaults = true)
        : tree(with_defaults), live(tree), paths(live.paths_for(tree)) {
        if (as_root()) {
            bin.add_recorder("systemctl");
            // A copy: the tor service's user runs it, and may not reach
            // the sources.
            standin = bin.add("tor-standin", slurp(tor_standin()));
            bin.add("tor", "exec '" + standin + "' \"$@\"");
        }
        accept_any.emplace(ACCEPT_ANY_TORRC, "1");
        const char* old = std::getenv("PATH");
        path.emplace("PATH", bin.dir() + ":" + (old ? old : "/usr/bin:/bin"));
        f = std::make_unique<AppFixture>(paths);
        for (int i = 0;
             i < 500 && !main_log(*f).join(u'\n').contains(QStringLiteral("[deps] torsocks")); ++i)
            QTest::qWait(10);
        mark = main_log(*f).size();
    }

    // From here on tor's check gives the real tor's verdict.
    void real_tor_check() { accept_any.reset(); }
    // A fake tor that records every call but tor's check, which still
    // reaches the stand-in (through sudo when not root). The hashing must
    // never call it.
    void fake_tor(const std::string& body) {
        bin.add_recorder(
            "tor", body,
            as_root() ? "[ \"${1-}\" = --verify-config ] && exec '" + standin + "' \"$@\"" : "");
    }

    DudiridApp& app() { return f->app(); }
    AppFixture* operator->() { return f.get(); }
    ScriptedDialogs& dialogs() { return f->dialogs; }

    // The main-log lines written since the window was ready.
    QStringList new_log() { return main_log(*f).mid(mark); }
    int restarts() {
        if (as_root()) {
            for (const QStringList& call : bin.calls("systemctl"))
                if (call != QStringList{"restart", "tor"})
                    return -1;
            return int(bin.calls("systemctl").size());
        }
        return int(new_log().join(u'\n').count(restart_text()));
    }
    QStringList backups() const { return list_dir(paths.BACKUPS_DIR); }
    std::string backup_path(int i = 0) const {
        return join_path(paths.BACKUPS_DIR, backups().at(i).toStdString());
    }
    // The message for a live file that is not there: the system's own as
    // root and for a read (which needs no sudo to find nothing), else that
    // of cp (a backup).
    static QString missing_message(const std::string& live_path, bool read) {
        const QString path = qs(live_path);
        if (as_root() || read)
            return "No such file or directory: '" + path + "'";
        return "cp: cannot stat '" + path + "': No such file or directory";
    }

    TempTree tree;
    LiveFiles live;
    Paths paths;
    FakeBin bin;
    std::string standin;
    std::optional<EnvGuard> path;
    std::optional<EnvGuard> accept_any;
    std::unique_ptr<AppFixture> f;
    int mark = 0;
};

QPushButton* button(QWidget* in, const QString& text, int nth = 0) {
    QList<QPushButton*> found;
    for (QPushButton* b : in->findChildren<QPushButton*>())
        if (b->text() == text)
            found << b;
    return nth < found.size() ? found[nth] : nullptr;
}

// One side of the editor pair, driven the way the buttons drive it.
struct Side {
    QString name;  // "torrc" or "torsocks.conf"
    bool torrc() const { return name == QLatin1String("torrc"); }
    QString tag() const { return torrc() ? "[torrc]" : "[torsocks]"; }
    QString shown() const { return torrc() ? "/etc/tor/torrc" : "/etc/tor/torsocks.conf"; }
    std::string live(const Env& e) const {
        return torrc() ? e.paths.TORRC_PATH : e.paths.TORSOCKS_PATH;
    }
    std::string tmpl(const Env& e) const {
        return torrc() ? e.paths.DEFAULT_TORRC : e.paths.DEFAULT_TORSOCKS;
    }
    std::string file() const { return name.toStdString(); }
    TextArea* editor(Env& e) const { return torrc() ? e->torrc_editor() : e->torsocks_editor(); }
    void load(Env& e) const {
        torrc() ? e->edit().load_live_torrc() : e->edit().load_live_torsocks();
        e->wait_idle();
    }
    void save(Env& e) const {
        torrc() ? e->edit().save_live_torrc() : e->edit().save_live_torsocks();
        e->wait_idle();
    }
    void restore(Env& e) const {
        torrc() ? e->edit().restore_default_torrc() : e->edit().restore_default_torsocks();
        e->wait_idle();
    }
    // The restart lines a successful write of this side logs.
    QStringList restart_lines() const { return torrc() ? lines_of(restart_text()) : QStringList{}; }
    // What tor's check of a torrc that tor accepts logs before the question.
    QStringList check_lines() const { return torrc() ? QStringList{TOR_ACCEPTS} : QStringList{}; }
};

void add_side_rows(const char* what) {
    QTest::addColumn<QString>("side");
    QTest::newRow(qPrintable(QStringLiteral("%1 torrc").arg(what))) << QStringLiteral("torrc");
    QTest::newRow(qPrintable(QStringLiteral("%1 torsocks").arg(what)))
        << QStringLiteral("torsocks.conf");
}

const QRegularExpression HASH_FORM(QStringLiteral("^16:[0-9A-F]{58}$"));

// Sends one control-port command line and returns tor's reply line.
QString control_exchange(int fd, const QByteArray& line) {
    QByteArray out = line + "\r\n";
    if (::send(fd, out.constData(), std::size_t(out.size()), MSG_NOSIGNAL) != out.size())
        return {};
    QByteArray reply;
    char c;
    while (!reply.endsWith("\r\n") && ::recv(fd, &c, 1, 0) == 1)
        reply += c;
    return QString::fromUtf8(reply).trimmed();
}

// A tor of the test's own on 127.0.0.1 (no network, own data folder),
// started from a given torrc with the ports moved aside, stopped at the end;
// should the test die first (a crash, CTest's time limit), tor ends by itself.
class TorDaemon {
  public:
    explicit TorDaemon(const std::string& torrc) {
        QString data = dir_.path() + "/data";
        QDir().mkpath(data);
        ::chmod(data.toLocal8Bit().constData(), 0700);
        QString empty = dir_.path() + "/empty-defaults";
        QFile(empty).open(QIODevice::WriteOnly);
        port_file_ = dir_.path() + "/control-port";
        proc_.setProcessChannelMode(QProcess::MergedChannels);
        proc_.start(
            QStringLiteral("tor"),
            {"--defaults-torrc", empty, "-f", qs(torrc), "--DataDirectory", data, "--SocksPort",
             "0", "--ControlPort", "127.0.0.1:auto", "--ControlPortWriteToFile", port_file_,
             "--DisableNetwork", "1", "--RunAsDaemon", "0", "--__OwningControllerProcess",
             QString::number(::getpid())});
    }
    ~TorDaemon() {
        proc_.terminate();
        if (!proc_.waitForFinished(10000))
            proc_.kill();
        proc_.waitForFinished(5000);
    }
    TorDaemon(const TorDaemon&) = delete;
    TorDaemon& operator=(const TorDaemon&) = delete;

    // The control port once tor has written it, else 0.
    int port() {
        for (int i = 0; i < 600; ++i) {
            QFile f(port_file_);
            if (f.open(QIODevice::ReadOnly)) {
                QRegularExpressionMatch m =
                    QRegularExpression(QStringLiteral("PORT=127\\.0\\.0\\.1:(\\d+)"))
                        .match(f.readAll());
                if (m.hasMatch())
                    return m.captured(1).toInt();
            }
            if (proc_.state() == QProcess::NotRunning)
                return 0;
            QTest::qWait(50);
        }
        return 0;
    }
    QString output() { return QString::fromUtf8(proc_.readAll()); }

    // tor's reply to AUTHENTICATE with the password.
    QString authenticate(const QString& password) {
        int p = port();
        if (p == 0)
            return QStringLiteral("(tor did not start) ") + output();
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(std::uint16_t(p));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QString reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            QByteArray quoted = password.toUtf8();
            quoted.replace("\\", "\\\\").replace("\"", "\\\"");
            reply = control_exchange(fd, "AUTHENTICATE \"" + quoted + "\"");
            control_exchange(fd, "QUIT");
        }
        ::close(fd);
        return reply;
    }

  private:
    QTemporaryDir dir_;
    QString port_file_;
    QProcess proc_;
};

// The Debian service's own check of its configuration, on a temporary data
// folder owned by the service user. Root only.
QString verify_config(const std::string& torrc, bool* ok) {
    QTemporaryDir dir;
    QString data = dir.path() + "/data";
    QDir().mkpath(data);
    ::chmod(dir.path().toLocal8Bit().constData(), 0755);
    passwd* pw = ::getpwnam("debian-tor");
    if (pw == nullptr || ::chown(data.toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid) != 0) {
        *ok = false;
        return QStringLiteral("cannot give the data folder to debian-tor");
    }
    ::chmod(data.toLocal8Bit().constData(), 0700);
    CmdResult r = run_cmd({"tor", "--defaults-torrc", "/usr/share/tor/tor-service-defaults-torrc",
                           "-f", torrc, "--RunAsDaemon", "0", "--verify-config", "--DataDirectory",
                           data.toStdString()});
    *ok = r.rc == 0;
    return qs(r.out);
}

// tor's own lines ("[warn] …", "[err] …") of `lines` go to `tor`; each run
// of them stands as one "TOR" line in what is returned.
QStringList fold_tor_lines(const QStringList& lines, QStringList* tor) {
    static const QRegularExpression tagged(QStringLiteral("\\A\\[(warn|err)\\] \\S"));
    QStringList out;
    for (const QString& line : lines) {
        if (!tagged.match(line).hasMatch()) {
            out << line;
            continue;
        }
        *tor << line;
        if (out.isEmpty() || out.last() != QLatin1String("TOR"))
            out << QStringLiteral("TOR");
    }
    return out;
}

// A literal with its NUL bytes, without the closing one.
template <std::size_t N>
QByteArray bytes(const char (&literal)[N]) {
    return QByteArray(literal, N - 1);
}

bool can_verify_config() {
    return as_root() && ::getpwnam("debian-tor") != nullptr &&
           QFileInfo::exists(QStringLiteral("/usr/share/tor/tor-service-defaults-torrc"));
}

}  // namespace

class TestEditTab : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        if (!which("tor"))
            DUDIRID_REQUIRE(false, "tor is not installed");
    }

    // ---- Layout ---------------------------------------------------------

    void tab_widgets_and_buttons() {
        Env e;
        QWidget* tab = e->edit_page();
        // Editors: named, empty until loaded.
        QCOMPARE(e->torrc_editor()->accessibleName(), QStringLiteral("torrc editor"));
        QCOMPARE(e->torsocks_editor()->accessibleName(), QStringLiteral("torsocks.conf editor"));
        QVERIFY(e->torrc_editor()->toPlainText().isEmpty() &&
                e->torsocks_editor()->toPlainText().isEmpty());
        for (int nth : {0, 1}) {
            QCOMPARE(button(tab, "Load Live", nth)->property("dstyle").toString(), QString());
            QCOMPARE(button(tab, "Save to Live", nth)->property("dstyle").toString(),
                     QStringLiteral("Accent"));
            QVERIFY(button(tab, "Restore Defaults", nth));
        }
        // tor's check, for torrc only: torsocks has none.
        QCOMPARE(button(tab, "Check")->property("dstyle").toString(), QString());
        QVERIFY(!button(tab, "Check", 1));
        QCOMPARE(e->control_entry()->accessibleName(), QStringLiteral("Control password"));
        QCOMPARE(e->control_entry()->echoMode(), QLineEdit::Password);
        // The Check button's verdict line: named for assistive tools, never
        // focused, empty until a check.
        auto* verdict = named<StatusLine>(tab, "checkVerdict");
        QCOMPARE(verdict->accessibleName(), QStringLiteral("torrc check result"));
        QCOMPARE(verdict->focusPolicy(), Qt::NoFocus);
        QCOMPARE(verdict->full_text(), QString());
        QCOMPARE(verdict->parentWidget(), button(tab, "Check")->parentWidget()->parentWidget());

        // Every button runs its handler.
        e.live.make("torrc", "T\n");
        e.live.make("torsocks.conf", "S\n");
        QTest::mouseClick(button(tab, "Load Live", 0), Qt::LeftButton);
        e->wait_idle();
        QTest::mouseClick(button(tab, "Load Live", 1), Qt::LeftButton);
        e->wait_idle();
        QCOMPARE(e->torrc_editor()->toPlainText(), QStringLiteral("T\n"));
        QCOMPARE(e->torsocks_editor()->toPlainText(), QStringLiteral("S\n"));
        QTest::mouseClick(button(tab, "Save to Live", 0), Qt::LeftButton);
        e->wait_idle();
        QTest::mouseClick(button(tab, "Save to Live", 1), Qt::LeftButton);
        e->wait_idle();
        QTest::mouseClick(button(tab, "Restore Defaults", 0), Qt::LeftButton);
        e->wait_idle();
        QTest::mouseClick(button(tab, "Restore Defaults", 1), Qt::LeftButton);
        e->wait_idle();
        QCOMPARE(e.dialogs().questions(),
                 (QStringList{"Write live torrc", "Write live torsocks.conf",
                              "Restore Default torrc", "Restore Default torsocks.conf"}));
        QTest::mouseClick(button(tab, "Generate Random"), Qt::LeftButton);
        e->wait_idle();
        QCOMPARE(e->control_entry()->text().size(), 20);
        QTest::mouseClick(button(tab, "Generate Hash"), Qt::LeftButton);
        e->wait_idle();
        const QString label = e->hash_label()->text();
        QVERIFY2(label.startsWith(QStringLiteral("HashedControlPassword: ")) &&
                     HASH_FORM.match(label.mid(23)).hasMatch(),
                 qPrintable(label));
        QTest::mouseClick(button(tab, "Append to Live torrc"), Qt::LeftButton);
        e->wait_idle();
        QCOMPARE(e.dialogs().questions().last(), QStringLiteral("Append custom block"));
    }

    // ---- Editors ----------------------------------------------------------

    void load_then_save_adds_one_line_feed_data() {
        QTest::addColumn<QString>("side");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("written");
        for (QString side : {"torrc", "torsocks.conf"}) {
            auto row = [&](const char* name, QByteArray in, QByteArray out) {
                QTest::newRow(qPrintable(side + ": " + name)) << side << in << out;
            };
            row("ends in a line feed", "SocksPort 9050\n# x\n", "SocksPort 9050\n# x\n\n");
            row("no final line feed", "a\nb", "a\nb\n");
            row("CR LF becomes LF", "a\r\nb\r\n", "a\nb\n\n");
            row("empty file", "", "\n");
            row("no-break space and umlaut kept", "# caf\xc3\xa9\xc2\xa0x\n",
                "# caf\xc3\xa9\xc2\xa0x\n\n");
            // Characters Qt's text document would turn into line breaks: the
            // comment must not become an active SocksPort line.
            row("line separator kept", "# note\xe2\x80\xa8SocksPort 0.0.0.0:9050\n",
                "# note\xe2\x80\xa8SocksPort 0.0.0.0:9050\n\n");
            row("paragraph separator kept",
                "# a\xe2\x80\xa9"
                "b\n",
                "# a\xe2\x80\xa9"
                "b\n\n");
            row("U+FDD0 and U+FDD1 kept",
                "# a\xef\xb7\x90"
                "b\xef\xb7\x91"
                "c\n",
                "# a\xef\xb7\x90"
                "b\xef\xb7\x91"
                "c\n\n");
            row("byte-order mark kept", "\xef\xbb\xbfSocksPort 9050\n",
                "\xef\xbb\xbfSocksPort 9050\n\n");
        }
    }
    void load_then_save_adds_one_line_feed() {
        QFETCH(QString, side);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, written);
        Side s{side};
        Env e;
        // 0600 only as root: the test user could not read the backup of one.
        std::string live = e.live.make(s.file(), content.toStdString(), as_root() ? 0600 : 0644);
        s.load(e);
        QVERIFY(e.dialogs().shown.empty());
        // What the user sees: one editor line for each line of the file.
        const QString shown = s.editor(e)->document()->toRawText();
        QCOMPARE(shown.count(QChar::ParagraphSeparator), qsizetype(content.count('\n')));
        QVERIFY(!shown.contains(QChar::LineSeparator));
        e.dialogs().answer({true});
        s.save(e);
        QCOMPARE(e.dialogs().errors(), QStringList{});
        QCOMPARE(QByteArray::fromStdString(slurp(live)), written);
        QCOMPARE(e.backups().size(), 1);
        QVERIFY(QRegularExpression("^" + QRegularExpression::escape(side) +
                                   "\\.prewrite\\.\\d{4}-\\d{2}-\\d{2}_\\d{6}\\.bak$")
                    .match(e.backups().first())
                    .hasMatch());
        QCOMPARE(QByteArray::fromStdString(slurp(e.backup_path())), content);
        QStringList expected{s.tag() + " Loaded live " + s.shown()};
        expected += s.check_lines();
        expected += {s.tag() + " Backup created: " + qs(e.backup_path()),
                     s.tag() + " Wrote live " + s.shown()};
        expected += s.restart_lines();
        QCOMPARE(e.new_log(), expected);
        QCOMPARE(e.restarts(), s.torrc() ? 1 : 0);
        if (as_root())
            QCOMPARE(mode_of(live), 0644);
        QCOMPARE(e.dialogs().shown.front().text,
                 "Backup current " + side + " and write editor content to " + s.shown() + "?");
    }

    void never_loaded_editor_saves_a_single_line_feed_data() { add_side_rows("never loaded"); }
    void never_loaded_editor_saves_a_single_line_feed() {
        QFETCH(QString, side);
        Side s{side};
        Env e;
        std::string live = e.live.make(s.file(), "old content\n");
        e.dialogs().answer({true});
        s.save(e);
        QCOMPARE(slurp(live), std::string("\n"));
        QCOMPARE(slurp(e.backup_path()), std::string("old content\n"));
        QCOMPARE(list_dir(e.tree.base()).filter(QStringLiteral(".dudirid_tmp_")), QStringList{});
        QCOMPARE(list_dir(e.live.dir()).filter(QStringLiteral(".dudirid_tmp_")), QStringList{});
    }

    void typed_text_is_saved_with_line_breaks_data() { add_side_rows("typed"); }
    void typed_text_is_saved_with_line_breaks() {
        QFETCH(QString, side);
        Side s{side};
        Env e;
        std::string live = e.live.make(s.file(), "x\n");
        s.editor(e)->setFocus();
        QTest::keyClicks(s.editor(e), QStringLiteral("Log notice"));
        QTest::keyClick(s.editor(e), Qt::Key_Return);
        QTest::keyClicks(s.editor(e), QStringLiteral("a"));
        QTest::keyClick(s.editor(e), Qt::Key_Return, Qt::ShiftModifier);  // a soft line break
        QTest::keyClicks(s.editor(e), QStringLiteral("b"));
        e.dialogs().answer({true});
        s.save(e);
        QCOMPARE(slurp(live), std::string("Log notice\na\nb\n"));

        // Typed around a loaded line separator: the typed text and the typed
        // line break are the user's, the separator stays what it was.
        e.live.make(s.file(),
                    "# a\xe2\x80\xa8"
                    "b\n");
        s.load(e);
        s.editor(e)->moveCursor(QTextCursor::Start);
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(s.editor(e), Qt::Key_Right);
        QTest::keyClicks(s.editor(e), QStringLiteral("T"));
        QTest::keyClick(s.editor(e), Qt::Key_Return, Qt::ShiftModifier);
        e.dialogs().answer({true});
        s.save(e);
        QCOMPARE(slurp(live), std::string("# a\xe2\x80\xa8"
                                          "T\nb\n\n"));
    }

    void answering_no_leaves_no_trace_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("save torrc")
            << "save torrc"
            << "Write live torrc"
            << "Backup current torrc and write editor content to /etc/tor/torrc?";
        QTest::newRow("save torsocks")
            << "save torsocks.conf"
            << "Write live torsocks.conf"
            << "Backup current torsocks.conf and write editor content to /etc/tor/torsocks.conf?";
        QTest::newRow("restore torrc") << "restore torrc"
                                       << "Restore Default torrc"
                                       << "This will overwrite live /etc/tor/torrc with "
                                          "defaults/torrc (after backup).\nProceed?";
        QTest::newRow("restore torsocks") << "restore torsocks.conf"
                                          << "Restore Default torsocks.conf"
                                          << "This will overwrite live /etc/tor/torsocks.conf with "
                                             "defaults/torsocks.conf (after backup).\nProceed?";
    }
    void answering_no_leaves_no_trace() {
        QFETCH(QString, action);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Side s{action.section(u' ', 1)};
        Env e;
        std::string live = e.live.make(s.file(), "keep\n");
        s.editor(e)->replace_all(QStringLiteral("new"));
        e.dialogs().answer({false});
        action.startsWith(QLatin1String("save")) ? s.save(e) : s.restore(e);
        QCOMPARE(e.dialogs().shown.size(), std::size_t(1));
        QCOMPARE(e.dialogs().shown[0].kind, QStringLiteral("question"));
        QCOMPARE(e.dialogs().shown[0].title, title);
        QCOMPARE(e.dialogs().shown[0].text, text);
        QCOMPARE(slurp(live), std::string("keep\n"));
        QCOMPARE(e.backups(), QStringList{});
        QCOMPARE(e.new_log(), s.check_lines());
        QCOMPARE(e.restarts(), 0);
    }

    void missing_live_file_is_never_created_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("title");
        QTest::newRow("save torrc") << "save torrc"
                                    << "Save failed";
        QTest::newRow("save torsocks") << "save torsocks.conf"
                                       << "Save failed";
        QTest::newRow("restore torrc") << "restore torrc"
                                       << "Restore failed";
        QTest::newRow("restore torsocks") << "restore torsocks.conf"
                                          << "Restore failed";
        QTest::newRow("load torrc") << "load torrc"
                                    << "Load failed";
        QTest::newRow("load torsocks") << "load torsocks.conf"
                                       << "Load failed";
    }
    void missing_live_file_is_never_created() {
        QFETCH(QString, action);
        QFETCH(QString, title);
        Side s{action.section(u' ', 1)};
        Env e;
        s.editor(e)->replace_all(QStringLiteral("editor text"));
        const bool load = action.startsWith(QLatin1String("load"));
        const QString message = Env::missing_message(s.live(e), load);
        if (load) {
            s.load(e);
        } else {
            e.dialogs().answer({true});
            action.startsWith(QLatin1String("save")) ? s.save(e) : s.restore(e);
        }
        QCOMPARE(e.dialogs().errors(), QStringList{title + ": " + message});
        QCOMPARE(list_dir(e.live.dir()), QStringList{});
        QCOMPARE(e.backups(), QStringList{});
        QCOMPARE(e.new_log(), load ? QStringList{} : s.check_lines());
        QCOMPARE(e.restarts(), 0);
        QCOMPARE(s.editor(e)->toPlainText(), QStringLiteral("editor text"));
    }

    void missing_defaults_before_any_question_data() { add_side_rows("missing"); }
    void missing_defaults_before_any_question() {
        QFETCH(QString, side);
        Side s{side};
        Env e;
        std::string live = e.live.make(s.file(), "keep\n");
        QVERIFY(QFile::remove(qs(s.tmpl(e))));
        e.dialogs().answer({true});
        s.restore(e);
        QCOMPARE(e.dialogs().shown.size(), std::size_t(1));
        QCOMPARE(e.dialogs().errors(),
                 QStringList{"Missing defaults: Default template not found:\n" + qs(s.tmpl(e))});
        QCOMPARE(e.dialogs().answers.size(), std::size_t(1));  // nothing asked
        QCOMPARE(e.backups(), QStringList{});
        QCOMPARE(e.new_log(), QStringList{});
        QCOMPARE(slurp(live), std::string("keep\n"));
    }

    void restore_writes_the_template_as_read_data() {
        QTest::addColumn<QString>("side");
        QTest::addColumn<QByteArray>("tmpl");
        for (QString side : {"torrc", "torsocks.conf"}) {
            QTest::newRow(qPrintable(side + ": shipped")) << side << QByteArray();
            QTest::newRow(qPrintable(side + ": CR LF, no final line feed"))
                << side << QByteArray("a\r\nb");
        }
    }
    void restore_writes_the_template_as_read() {
        QFETCH(QString, side);
        QFETCH(QByteArray, tmpl);
        Side s{side};
        Env e;
        if (!tmpl.isEmpty())
            e.tree.write(s.tmpl(e), tmpl.toStdString());
        std::string live = e.live.make(s.file(), "old\n", as_root() ? 0600 : 0644);
        s.editor(e)->replace_all(QStringLiteral("unsaved"));
        e.dialogs().answer({true});
        s.restore(e);
        QCOMPARE(e.dialogs().errors(), QStringList{});
        // The shipped templates have LF line ends and are written as they are.
        QCOMPARE(slurp(live), tmpl.isEmpty() ? slurp(s.tmpl(e)) : std::string("a\nb"));
        QCOMPARE(s.editor(e)->toPlainText(), QStringLiteral("unsaved"));
        QCOMPARE(e.backups().size(), 1);
        QVERIFY(e.backups().first().startsWith(side + ".prerestore."));
        QCOMPARE(slurp(e.backup_path()), std::string("old\n"));
        QStringList expected = s.check_lines();
        expected += {s.tag() + " Backup created: " + qs(e.backup_path()),
                     s.tag() + " Restored defaults -> live " + s.shown()};
        expected += s.restart_lines();
        QCOMPARE(e.new_log(), expected);
        QCOMPARE(e.restarts(), s.torrc() ? 1 : 0);
        if (as_root())
            QCOMPARE(mode_of(live), 0644);
    }

    void failure_after_the_backup_keeps_what_was_done_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("title");
        QTest::newRow("save torrc: write fails") << "save torrc"
                                                 << "Save failed";
        QTest::newRow("save torsocks: write fails") << "save torsocks.conf"
                                                    << "Save failed";
        QTest::newRow("restore torrc: write fails") << "restore torrc"
                                                    << "Restore failed";
        QTest::newRow("restore torrc: template unreadable") << "template torrc"
                                                            << "Restore failed";
        QTest::newRow("restore torsocks: template unreadable") << "template torsocks.conf"
                                                               << "Restore failed";
    }
    void failure_after_the_backup_keeps_what_was_done() {
        QFETCH(QString, action);
        QFETCH(QString, title);
        Side s{action.section(u' ', 1)};
        Env e;
        std::string live = e.live.make(s.file(), "old\n");
        QString reason;
        std::optional<FileSizeLimit> limit;
        if (action.startsWith(QLatin1String("template"))) {
            // Still there, so past the check, but no text can be read from it.
            QFile::remove(qs(s.tmpl(e)));
            QDir().mkpath(qs(s.tmpl(e)));
            reason = "Is a directory: '" + qs(s.tmpl(e)) + "'";
        } else {
            s.editor(e)->replace_all(QString(2 * WRITE_LIMIT, u'x'));
            limit.emplace(WRITE_LIMIT);
            reason = QStringLiteral(".dudirid_tmp_");
        }
        e.dialogs().answer({true});
        action.startsWith(QLatin1String("save")) ? s.save(e) : s.restore(e);
        limit.reset();
        QCOMPARE(e.dialogs().errors().size(), 1);
        QVERIFY2(e.dialogs().errors()[0].startsWith(title + ": ") &&
                     e.dialogs().errors()[0].contains(reason),
                 qPrintable(e.dialogs().errors()[0]));
        if (reason == QLatin1String(".dudirid_tmp_"))
            QVERIFY2(
                e.dialogs().errors()[0].endsWith(QLatin1String("\nThe live file was not changed.")),
                qPrintable(e.dialogs().errors()[0]));
        QCOMPARE(slurp(live), std::string("old\n"));
        QCOMPARE(e.backups().size(), 1);
        // tor's check keeps no file, so the full disk does not stop it; a
        // template without text is not checked.
        QStringList expected;
        if (s.torrc() && reason == QLatin1String(".dudirid_tmp_"))
            expected << TOR_ACCEPTS;
        expected << s.tag() + " Backup created: " + qs(e.backup_path());
        QCOMPARE(e.new_log(), expected);
        QCOMPARE(e.restarts(), 0);
    }

    // A live file that is a mount point (a single file bound into place)
    // cannot be replaced: it is written in place, and the log says so.
    void mount_point_is_written_in_place_data() { add_side_rows("save"); }
    void mount_point_is_written_in_place() {
        QFETCH(QString, side);
        DUDIRID_REQUIRE_ROOT("only root may mount");
        Side s{side};
        Env e;
        std::string live = e.live.make(s.file(), "old\n");
        std::string bound = e.tree.write("bound", "old\n", 0644);
        DUDIRID_REQUIRE(::mount(bound.c_str(), live.c_str(), nullptr, MS_BIND, nullptr) == 0,
                        "cannot mount a file here");
        struct Unmount {
            std::string at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{live};
        s.editor(e)->replace_all(QStringLiteral("new"));
        e.dialogs().answer({true});
        s.save(e);
        QCOMPARE(e.dialogs().errors(), QStringList{});
        QCOMPARE(slurp(bound), std::string("new\n"));
        QStringList expected = s.check_lines();
        expected += {s.tag() + " Backup created: " + qs(e.backup_path()),
                     s.tag() + " Wrote live " + s.shown(),
                     s.tag() + " " + s.shown() + " was written in place: it is a mount point."};
        expected += s.restart_lines();
        QCOMPARE(e.new_log(), expected);
    }

    // Bytes that are not UTF-8 load as U+FFFD on every route: directly as
    // root or for a file anyone may read, through sudo for an owner-only one.
    void invalid_bytes_load_as_replacement_characters_data() {
        QTest::addColumn<unsigned>("mode");
        QTest::newRow("readable by anyone") << 0644u;
        QTest::newRow("owner-only") << 0600u;
    }
    void invalid_bytes_load_as_replacement_characters() {
        QFETCH(unsigned, mode);
        Env e;
        e.live.make("torrc", "ok \xff\r\n# caf\xe9\n", mode);
        e->torrc_editor()->replace_all(QStringLiteral("before"));
        e->edit().load_live_torrc();
        e->wait_idle();
        QCOMPARE(e.dialogs().errors(), QStringList{});
        QCOMPARE(e->torrc_editor()->toPlainText(), QStringLiteral("ok \uFFFD\n# caf\uFFFD\n"));
        QCOMPARE(e.new_log(), QStringList{"[torrc] Loaded live /etc/tor/torrc"});
    }

    // Save to Live of an editor loaded from such a file says which lines
    // will not be written back as they were, on every route of the read.
    void save_names_lines_that_were_not_utf8_data() {
        QTest::addColumn<QByteArray>("live");
        QTest::addColumn<unsigned>("mode");
        QTest::addColumn<QString>("note");  // after the usual question
        const QString note =
            "\n\nThese lines had bytes that are not UTF-8 when loaded; they are written with "
            "U+FFFD (\uFFFD) in their place:\nLine 2: HiddenServiceDir /var/lib/tor/caf\uFFFD/\n"
            "Line 4: # \uFFFD\uFFFD";
        const QByteArray latin1 =
            "SocksPort 9050\r\nHiddenServiceDir /var/lib/tor/caf\xe9/\r\nHiddenServicePort 80 "
            "127.0.0.1:80\n# \xff\xfe\n";
        QTest::newRow("Latin-1, readable by anyone") << latin1 << 0644u << note;
        QTest::newRow("Latin-1, owner-only") << latin1 << 0600u << note;
        QTest::newRow("UTF-8") << QByteArray("HiddenServiceDir /var/lib/tor/caf\xc3\xa9/\n")
                               << 0644u << QString();
    }
    void save_names_lines_that_were_not_utf8() {
        QFETCH(QByteArray, live);
        QFETCH(unsigned, mode);
        QFETCH(QString, note);
        Env e;
        e.live.make("torrc", live.toStdString(), mode);
        e->edit().load_live_torrc();
        e->wait_idle();
        e.dialogs().answer({false});
        e->edit().save_live_torrc();
        e->wait_idle();
        QCOMPARE(e.dialogs().shown.size(), std::size_t(1));
        QCOMPARE(e.dialogs().shown[0].text,
                 "Backup current torrc and write editor content to /etc/tor/torrc?" + note);
        // The test user cannot read an owner-only file (nor sudo cat bytes
        // that are not text): the run as root covers it.
        if (as_root())
            QCOMPARE(QByteArray::fromStdString(slurp(e.paths.TORRC_PATH)), live);
    }

    // ---- Control password -------------------------------------------------

    void edit_check_counts_characters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        const QString emoji = QString::fromUtf8("\U0001F600");
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("25 ASCII") << QString(25, u'a') << true;
        QTest::newRow("26 ASCII") << QString(26, u'a') << false;
        QTest::newRow("25 emoji (50 UTF-16 units, 100 bytes)") << emoji.repeated(25) << true;
        QTest::newRow("26 emoji") << emoji.repeated(26) << false;
        QTest::newRow("25 two-byte letters") << QString::fromUtf8("é").repeated(25) << true;
        QTest::newRow("25 blanks") << QString(25, u' ') << true;
    }
    // The 25-character rule counts characters, judged on what a paste into
    // the entry would make: refused whole, never cut short.
    void edit_check_counts_characters() {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        Env e;
        e.f->root.show();
        QLineEdit* entry = e->control_entry();
        entry->setFocus();
        QCOMPARE(e->edit().fits_password_limit(text), accepted);
        QGuiApplication::clipboard()->setText(text);
        QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(entry->text(), accepted ? text : QString());
    }

    void entry_refuses_edits_over_the_limit() {
        Env e;
        e.f->root.show();
        QLineEdit* entry = e->control_entry();
        entry->setFocus();
        QTest::keyClicks(entry, QString(25, u'a'));
        QCOMPARE(entry->text(), QString(25, u'a'));
        QTest::keyClick(entry, Qt::Key_B);
        QCOMPARE(entry->text(), QString(25, u'a'));
        QTest::keyClick(entry, Qt::Key_Backspace);
        QCOMPARE(entry->text(), QString(24, u'a'));

        // A paste over the limit is refused whole, never cut short.
        QGuiApplication::clipboard()->setText(QStringLiteral("xy"));
        QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(entry->text(), QString(24, u'a'));
        QGuiApplication::clipboard()->setText(QStringLiteral("x"));
        QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(entry->text(), QString(24, u'a') + u'x');
        // Replacing a selection is judged by the result.
        entry->selectAll();
        QGuiApplication::clipboard()->setText(QString(25, u'z'));
        QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(entry->text(), QString(25, u'z'));

        // Emoji count once each.
        const QString emoji = QString::fromUtf8("\U0001F511");
        entry->clear();
        for (int i = 0; i < 25; ++i)
            QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, emoji, Qt::NoModifier);
        QCOMPARE(entry->text(), emoji.repeated(25));
        QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, emoji, Qt::NoModifier);
        QTest::keyClick(entry, Qt::Key_A);
        QCOMPARE(entry->text(), emoji.repeated(25));

        // What the program sets is not checked.
        e->control_entry()->setText(QString(30, u'p'));
        QCOMPARE(entry->text(), QString(30, u'p'));
        QCOMPARE(e->control_entry()->text(), QString(30, u'p'));
    }

    void random_password_is_exactly_uniform() {
        // Bytes 0, 1, 2, … in order: every byte below 248 picks alphabet[b % 62]
        // and 248 to 255 are dropped, so each character comes up equally often.
        unsigned next = 0;
        ByteSource counting = [&](unsigned char* buf, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                buf[i] = static_cast<unsigned char>(next++ % 256);
        };
        const std::string alphabet =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string four = alphabet + alphabet + alphabet + alphabet;
        QCOMPARE(random_password(2 * 248, counting), four + four);
        // Only bytes of 248 and more: nothing comes of them, more are drawn.
        int draws = 0;
        ByteSource high_then_zero = [&](unsigned char* buf, std::size_t n) {
            std::fill(buf, buf + n, static_cast<unsigned char>(draws++ < 3 ? 250 : 61));
        };
        QCOMPARE(random_password(5, high_then_zero), std::string(5, '9'));
        QCOMPARE(draws, 4);

        // The real source: the right shape, and not the same twice.
        std::string a = random_password(20), b = random_password(20);
        QCOMPARE(a.size(), std::size_t(20));
        QVERIFY(a.find_first_not_of(alphabet) == std::string::npos);
        QVERIFY(a != b);
    }

    void generate_random_sets_both_and_logs_only_the_length() {
        Env e;
        e->hash_label()->setText(QStringLiteral("HashedControlPassword: 16:AB"));
        QTest::mouseClick(button(e->edit_page(), "Generate Random"), Qt::LeftButton);
        e->wait_idle();
        QString pw = e->control_entry()->text();
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9]{20}$")).match(pw).hasMatch());
        QCOMPARE(e->plugin_entry()->text(), pw);
        QCOMPARE(e->hash_label()->text(), QStringLiteral("HashedControlPassword: 16:AB"));
        QCOMPARE(e.new_log(), QStringList{"[control] Random password generated (20 chars)."});
        QTest::mouseClick(button(e->edit_page(), "Generate Random"), Qt::LeftButton);
        e->wait_idle();
        QVERIFY(e->control_entry()->text() != pw);
        QVERIFY(!e->main_log_view()->toPlainText().contains(pw));
        QVERIFY(!e->main_log_view()->toPlainText().contains(e->control_entry()->text()));
    }

    void real_tor_hash_is_accepted_by_tor() {
        const QString password = QStringLiteral("pw with blanks \"quoted\" ü");
        Env e;
        e->control_entry()->setText("  " + password + "\t");
        e->edit().generate_hash();
        e->wait_idle();
        QCOMPARE(e.dialogs().shown.size(), std::size_t(0));
        QString label = e->hash_label()->text();
        QVERIFY(label.startsWith(QStringLiteral("HashedControlPassword: ")));
        QString hashed = label.mid(23);
        QVERIFY2(HASH_FORM.match(hashed).hasMatch(), qPrintable(hashed));
        QCOMPARE(e.new_log(), (QStringList{"[control] Generating HashedControlPassword…",
                                           "[control] Hash generated: " + hashed}));
        QCOMPARE(e->control_entry()->text(), "  " + password + "\t");  // the entry keeps its blanks

        // tor itself takes the stripped password, and only it.
        QTemporaryDir dir;
        std::string torrc = dir.path().toStdString() + "/torrc";
        write_text_file(
            torrc, "HashedControlPassword " + hashed.toStdString() + "\nCookieAuthentication 0\n");
        TorDaemon tor(torrc);
        QCOMPARE(tor.authenticate(password), QStringLiteral("250 OK"));
        QVERIFY(tor.authenticate(QStringLiteral("wrong")).startsWith(QStringLiteral("515")));
        QVERIFY(tor.authenticate("  " + password).startsWith(QStringLiteral("515")));
    }

    // "Generate Hash" hashes the stripped password in the program: a tor
    // first on PATH, which would print a hash of its own, is never called,
    // so the password stands in no command line. Without any tor the hash is
    // made all the same. The status line and the plugins then use the very
    // password that was hashed, or tor would refuse their login.
    void generate_hash_runs_no_tor_data() {
        QTest::addColumn<bool>("tor_on_path");
        QTest::newRow("a tor that would answer") << true;
        QTest::newRow("no tor anywhere") << false;
    }
    void generate_hash_runs_no_tor() {
        QFETCH(bool, tor_on_path);
        Env e;
        e.fake_tor("echo " + FAKE_HASH.toStdString());
        std::optional<FakeBin> none;
        std::optional<EnvGuard> no_tor;
        if (!tor_on_path) {
            none.emplace();
            no_tor.emplace("PATH", none->dir());
        }
        e->control_entry()->setText(QStringLiteral("  -pw x  "));
        e->edit().generate_hash();
        e->wait_idle();
        QCOMPARE(e.bin.calls("tor"), std::vector<QStringList>{});
        QCOMPARE(e.dialogs().errors(), QStringList{});
        const QString hashed = e->hash_label()->text().mid(23);
        QCOMPARE(e->hash_label()->text(), "HashedControlPassword: " + hashed);
        QVERIFY2(HASH_FORM.match(hashed).hasMatch(), qPrintable(hashed));
        QCOMPARE(rehash_with_salt_of(hashed, QStringLiteral("-pw x")), hashed);
        QCOMPARE(e->edit().typed_control_password(), QStringLiteral("-pw x"));
        QCOMPARE(e->edit().control_password(), QStringLiteral("-pw x"));
        QCOMPARE(e.new_log(), (QStringList{"[control] Generating HashedControlPassword…",
                                           "[control] Hash generated: " + hashed}));
    }

    // A blank entry makes a random password first, which both entries get,
    // and hashes that: on "Generate Hash" and on "Append to Live torrc" (here
    // answered no, after the hash). HASH stands for the hash made.
    void blank_entry_hashes_a_new_random_password_data() {
        QTest::addColumn<bool>("append");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QStringList>("log");
        const QString made = QStringLiteral("[control] Random password generated (20 chars).");
        const QStringList hash_log{made, "[control] Generating HashedControlPassword…",
                                   "[control] Hash generated: HASH"};
        QTest::newRow("hash, empty") << false << "" << hash_log;
        QTest::newRow("hash, blanks and a tab") << false << "  \t " << hash_log;
        QTest::newRow("append, a blank") << true << " " << QStringList{made, TOR_ACCEPTS};
    }
    void blank_entry_hashes_a_new_random_password() {
        QFETCH(bool, append);
        QFETCH(QString, entry);
        QFETCH(QStringList, log);
        Env e;
        e.fake_tor("echo " + FAKE_HASH.toStdString());
        e.live.make("torrc", "A 1\n");
        e->hash_label()->setText(QStringLiteral("HashedControlPassword: 16:OLD"));
        e->control_entry()->setText(entry);
        e.dialogs().answer({false});
        append ? e->edit().append_custom_torrc() : e->edit().generate_hash();
        e->wait_idle();
        QString pw = e->control_entry()->text();
        QCOMPARE(pw.size(), 20);
        QCOMPARE(e->plugin_entry()->text(), pw);  // set with the random password, kept on no
        QCOMPARE(e.bin.calls("tor"), std::vector<QStringList>{});
        const QString hashed = e->hash_label()->text().mid(23);
        QCOMPARE(rehash_with_salt_of(hashed, pw), hashed);
        QCOMPARE(e.new_log(), log.replaceInStrings(QStringLiteral("HASH"), hashed));
        QCOMPARE(slurp(e.paths.TORRC_PATH), std::string("A 1\n"));
    }

    // ---- Custom block -----------------------------------------------------

    void append_outcomes_data() {
        QTest::addColumn<QString>("live");  // null: no live torrc
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<QString>("fault");  // "", "write", "bytes" (not UTF-8)
        QTest::addColumn<bool>("changed");   // block appended
        QTest::addColumn<bool>("backup");
        // "C": tor's check accepts, "B": backup line, "R": restart lines
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QString>("error");  // "Append failed: " + this, or "" for none
        const QStringList none;
        const QString plain = QStringLiteral("SocksPort 9050\n");
        const QString marked = "SocksPort 9050\n\n" + MARKER + "\nHashedControlPassword 16:00\n";
        QTest::newRow("no to the first question")
            << plain << QList<bool>{false} << "" << false << false << QStringList{"C"} << "";
        QTest::newRow("backup fails (no live torrc)")
            << QString() << QList<bool>{true} << "" << false << false << none << "MISSING";
        // Read as the editor would show it, on every route.
        QTest::newRow("not UTF-8")
            << plain << QList<bool>{true} << "bytes" << true << true
            << QStringList{"C", "B", "[torrc] Appended Dudirid custom configuration block.", "R"}
            << "";
        QTest::newRow("no to block exists")
            << marked << QList<bool>{true, false} << "" << false << true
            << QStringList{"C", "B", "[torrc] Append canceled (block already exists)."} << "";
        QTest::newRow("write fails") << plain << QList<bool>{true} << "write" << false << true
                                     << QStringList{"C", "B"} << "The live file was not changed.";
        QTest::newRow("success")
            << plain << QList<bool>{true} << "" << true << true
            << QStringList{"C", "B", "[torrc] Appended Dudirid custom configuration block.", "R"}
            << "";
        QTest::newRow("yes to block exists: a second block")
            << marked << QList<bool>{true, true} << "" << true << true
            << QStringList{"C", "B", "[torrc] Appended Dudirid custom configuration block.", "R"}
            << "";
    }
    void append_outcomes() {
        QFETCH(QString, live);
        QFETCH(QList<bool>, answers);
        QFETCH(QString, fault);
        QFETCH(bool, changed);
        QFETCH(bool, backup);
        QFETCH(QStringList, log);
        QFETCH(QString, error);
        Env e;
        e.fake_tor("echo " + FAKE_HASH.toStdString());
        std::string original = live.toStdString();
        if (fault == QLatin1String("bytes"))
            original += "# caf\xe9\n";
        if (!live.isNull())
            e.live.make("torrc", original);
        std::optional<FileSizeLimit> limit;
        const QString missing =
            live.isNull() ? Env::missing_message(e.paths.TORRC_PATH, false) : QString();
        e->control_entry()->setText(QStringLiteral("  typed pw  "));
        e->plugin_entry()->setText(QStringLiteral("older"));
        for (bool a : answers)
            e.dialogs().answer({a});

        if (fault == QLatin1String("write"))
            limit.emplace(WRITE_LIMIT);
        e->edit().append_custom_torrc();
        e->wait_idle();
        limit.reset();

        // The password is always hashed first, in the program (the fake tor
        // is not called), and the label shows the hash before any question.
        QCOMPARE(e.bin.calls("tor"), std::vector<QStringList>{});
        const QString hashed = e->hash_label()->text().mid(23);
        QCOMPARE(e->hash_label()->text(), "HashedControlPassword: " + hashed);
        QCOMPARE(rehash_with_salt_of(hashed, QStringLiteral("typed pw")), hashed);
        QCOMPARE(e.dialogs().unexpected_questions, 0);
        QCOMPARE(e.dialogs().answers.size(), std::size_t(0));
        QCOMPARE(e.dialogs().shown.front().title, QStringLiteral("Append custom block"));
        QCOMPARE(e.dialogs().shown.front().text, "This will append a custom block to " +
                                                     qs(e.paths.TORRC_PATH) +
                                                     " and restart tor.\nProceed?");
        if (answers.size() == 2)
            QCOMPARE(
                e.dialogs().shown[1].text,
                QStringLiteral(
                    "A Dudirid custom block already exists in torrc.\nAppend another anyway?"));

        if (live.isNull()) {
            QCOMPARE(list_dir(e.live.dir()), QStringList{});
        } else {
            std::string expected = changed ? after_append(original, hashed) : original;
            QCOMPARE(slurp(e.paths.TORRC_PATH), expected);
        }
        QCOMPARE(e.backups().size(), backup ? 1 : 0);
        if (backup) {
            QVERIFY(e.backups().first().startsWith(QStringLiteral("torrc.preappend.")));
            QCOMPARE(slurp(e.backup_path()), original);
        }
        QStringList expected_log;
        QStringList seen_log = e.new_log();
        for (const QString& l : log) {
            if (l == QLatin1String("C")) {
                expected_log << TOR_ACCEPTS;
            } else if (l == QLatin1String("B")) {
                expected_log << "[torrc] Backup created: " + qs(e.backup_path());
            } else if (l == QLatin1String("R")) {
                expected_log << lines_of(restart_text());
            } else {
                expected_log << l;
            }
        }
        QCOMPARE(seen_log, expected_log);
        QCOMPARE(e.restarts(), changed ? 1 : 0);
        QCOMPARE(e->plugin_entry()->text(),
                 changed ? QStringLiteral("typed pw") : QStringLiteral("older"));
        QCOMPARE(e->control_entry()->text(), QStringLiteral("  typed pw  "));
        if (error.isEmpty()) {
            QCOMPARE(e.dialogs().errors(), QStringList{});
        } else {
            QCOMPARE(e.dialogs().errors().size(), 1);
            QString shown = e.dialogs().errors().first();
            if (error == QLatin1String("MISSING"))
                error = missing;
            QVERIFY2(shown.startsWith(QStringLiteral("Append failed: ")) && shown.contains(error),
                     qPrintable(shown));
        }
    }

    // Append adds only line feeds before its block: one empty line.
    void append_text_shapes_data() {
        QTest::addColumn<QByteArray>("live");
        QTest::addColumn<bool>("asks_block_exists");
        QTest::addColumn<QByteArray>("kept");  // what stands before the block
        QTest::newRow("trailing blanks, tabs and blank lines")
            << QByteArray("SocksPort 9050 \t\n\n  \t\n\n") << false
            << QByteArray("SocksPort 9050 \t\n\n  \t\n\n");
        QTest::newRow("no final line feed") << QByteArray("A 1") << false << QByteArray("A 1\n\n");
        QTest::newRow("empty live torrc") << QByteArray() << false << QByteArray("\n\n");
        QTest::newRow("only white space")
            << QByteArray(" \n\t\n") << false << QByteArray(" \n\t\n");
        QTest::newRow("leading blanks kept")
            << QByteArray("\n  A 1\n") << false << QByteArray("\n  A 1\n\n");
        QTest::newRow("marker inside a comment")
            << QByteArray("# see #Dudirid Custom Configuration\n") << true
            << QByteArray("# see #Dudirid Custom Configuration\n\n");
        QTest::newRow("marker in other case is not the marker")
            << QByteArray("#dudirid custom configuration\n") << false
            << QByteArray("#dudirid custom configuration\n\n");
        QTest::newRow("CR LF and a Latin-1 byte")
            << QByteArray("HiddenServiceDir /var/lib/tor/caf\xe9/\r\n") << false
            << QByteArray("HiddenServiceDir /var/lib/tor/caf\xe9/\r\n\n");
    }
    void append_text_shapes() {
        QFETCH(QByteArray, live);
        QFETCH(bool, asks_block_exists);
        QFETCH(QByteArray, kept);
        Env e;
        e.live.make("torrc", live.toStdString());
        e->control_entry()->setText(QStringLiteral("pw"));
        e.dialogs().answer({true, true});
        e->edit().append_custom_torrc();
        e->wait_idle();
        QCOMPARE(e.dialogs().errors(), QStringList{});
        QStringList asked{"Append custom block"};
        if (asks_block_exists)
            asked << "Block exists";
        QCOMPARE(e.dialogs().questions(), asked);
        QCOMPARE(QByteArray::fromStdString(slurp(e.paths.TORRC_PATH)),
                 kept + QByteArray::fromStdString(block_for(e->hash_label()->text().mid(23))));
        if (as_root())
            QCOMPARE(mode_of(e.paths.TORRC_PATH), 0644);
    }

    // Restore the stock torrc, append a block with a real hash: the Debian
    // service accepts the result, and a tor started from it takes the
    // password on its control port.
    void restore_then_append_end_to_end() {
        Env e;
        e.live.make("torrc", "# whatever was there\n");
        e.dialogs().answer({true, true});
        e->edit().restore_default_torrc();
        e->wait_idle();
        const QString password = QStringLiteral("End-to-end pw 1");
        e->control_entry()->setText(password);
        e->edit().append_custom_torrc();
        e->wait_idle();
        QCOMPARE(e.dialogs().errors(), QStringList{});
        QString hashed = e->hash_label()->text().mid(23);
        QVERIFY2(HASH_FORM.match(hashed).hasMatch(), qPrintable(hashed));
        std::string written = slurp(e.paths.TORRC_PATH);
        QCOMPARE(written, after_append(slurp(e.paths.DEFAULT_TORRC), hashed));
        QCOMPARE(e->plugin_entry()->text(), password);
        QCOMPARE(e.restarts(), 2);

        if (as_root()) {
            DUDIRID_REQUIRE(can_verify_config(), "tor's service user or defaults are missing");
            bool ok = false;
            QString out = verify_config(e.paths.TORRC_PATH, &ok);
            QVERIFY2(ok, qPrintable(out));
        }
        TorDaemon tor(e.paths.TORRC_PATH);
        QCOMPARE(tor.authenticate(password), QStringLiteral("250 OK"));
    }

    void shipped_torrc_passes_the_service_check() {
        DUDIRID_REQUIRE_ROOT("the service's check runs as root with the debian-tor user");
        DUDIRID_REQUIRE(can_verify_config(), "tor's service user or defaults are missing");
        std::string torrc = source_dir() + "/defaults/torrc";
        bool ok = false;
        QString out = verify_config(torrc, &ok);
        QVERIFY2(ok, qPrintable(out));
        QString text = qs(slurp(torrc));
        QVERIFY(text.contains(
            QRegularExpression(QStringLiteral("(?m)^SocksPort 127\\.0\\.0\\.1:9050$"))));
        QVERIFY(text.contains(
            QRegularExpression(QStringLiteral("(?m)^ControlPort 127\\.0\\.0\\.1:9051$"))));
        QVERIFY(!text.contains(MARKER));
    }

    void shipped_torsocks_conf_is_read_cleanly() {
        if (!which("torsocks"))
            DUDIRID_REQUIRE(false, "torsocks is not installed");
        EnvGuard conf("TORSOCKS_CONF_FILE", source_dir() + "/defaults/torsocks.conf");
        EnvGuard level("TORSOCKS_LOG_LEVEL", "5");
        CmdResult r = run_cmd({"torsocks", "true"});
        QString out = qs(r.out);
        QCOMPARE(r.rc, 0);
        QVERIFY2(out.contains(QStringLiteral("opened and parsed")), qPrintable(out));
        QVERIFY2(!out.contains(QStringLiteral("WARNING")) && !out.contains(QStringLiteral("ERROR")),
                 qPrintable(out));
        for (const char* setting : {"tor address to 127.0.0.1", "tor port to 9050",
                                    "Onion address range set to 127.42.42.0/24"})
            QVERIFY2(out.contains(QLatin1String(setting)), setting);
    }

    // ---- tor's check --------------------------------------------------------

    // The real tor's verdict before each change it guards: Save to Live of
    // the editor's text, Restore Defaults of a template that holds it, the
    // append to a live torrc that holds it, the restart with such a live
    // torrc, and the "Check" button. A refusal asks first: no leaves the live
    // file and the backups as they were and restarts nothing, yes goes on as
    // without the check.
    void tor_check_guards_each_change_data() {
        QTest::addColumn<QString>("path");  // save, restore, append, restart, check
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("fragment");  // in one of tor's lines; "" for no lines
        QTest::addColumn<bool>("anyway");       // the answer when tor refuses
        const QByteArray tmpl = QByteArray::fromStdString(slurp(source_dir() + "/defaults/torrc"));
        const QByteArray with_block = QByteArray::fromStdString(
            after_append(tmpl.toStdString(), qs(tor_hash_password("a password"))));
        struct Candidate {
            const char* name;
            QByteArray text;
            bool accepted;
            QString fragment;
            bool anyway;
        };
        const Candidate candidates[] = {
            {"valid", "SocksPort 127.0.0.1:9050\n", true, "", false},
            {"unknown option, no", "SocksPort 9050\nBogusOption 1\n", false,
             "Unknown option 'BogusOption'", false},
            {"malformed port, yes", "SocksPort abc\n", false, "\"abc\"", true},
            // tor skips the empty option with a warning and starts.
            {"ControlPort without a number", "ControlPort\n", true, "'ControlPort' has no value",
             false},
            {"shipped template", tmpl, true, "", false},
            {"shipped template with the block", with_block, true, "", false},
        };
        for (const Candidate& c : candidates) {
            for (QString path : {"save", "restore", "append", "restart", "check"}) {
                QString fragment = c.fragment;
                // A second block: tor warns of the repeated option.
                if (c.text == with_block && path == QLatin1String("append"))
                    fragment = QStringLiteral("'CookieAuthentication' used more than once");
                QTest::newRow(qPrintable(QLatin1String(c.name) + ": " + path))
                    << path << c.text << c.accepted << fragment << c.anyway;
            }
        }
        // tor reads a file up to its first NUL, as it does when it starts.
        QTest::newRow("NUL before a bad line: check")
            << "check" << bytes("SocksPort 9050\n\0BogusOption 1\n") << true << "" << false;
        QTest::newRow("20 MB, then a bad line: check")
            << "check"
            << QByteArray("# " + QByteArray(97, 'x') + "\n").repeated(200000) + "BogusOption 1\n"
            << false << "Unknown option 'BogusOption'" << false;
    }
    void tor_check_guards_each_change() {
        QFETCH(QString, path);
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        QFETCH(QString, fragment);
        QFETCH(bool, anyway);
        Env e;
        e.real_tor_check();
        const std::string candidate = text.toStdString();
        const bool on_live = path == QLatin1String("append") || path == QLatin1String("restart");
        const bool check = path == QLatin1String("check");
        const std::string before = on_live ? candidate : std::string("SocksPort 9050\n# before\n");
        e.live.make("torrc", before);
        const bool asks = !accepted && !check;
        if (asks)
            e.dialogs().answer({anyway});
        e.dialogs().answer({true, true});

        if (path == QLatin1String("save")) {
            e->torrc_editor()->load_file_text(candidate);
            e->edit().save_live_torrc();
            e->wait_idle();
        } else if (path == QLatin1String("restore")) {
            e.tree.write(e.paths.DEFAULT_TORRC, candidate);
            e->edit().restore_default_torrc();
            e->wait_idle();
        } else if (path == QLatin1String("append")) {
            e->control_entry()->setText(QStringLiteral("pw"));
            e->edit().append_custom_torrc();
            e->wait_idle();
        } else if (path == QLatin1String("restart")) {
            e->main().restart_tor();
            e->wait_idle();
        } else {
            e->torrc_editor()->load_file_text(candidate);
            QTest::mouseClick(e->button(QStringLiteral("Check")), Qt::LeftButton);
            e->wait_idle();
        }

        const bool goes_on = !check && (accepted || anyway);
        const bool writes = goes_on && path != QLatin1String("restart");
        QStringList asked;
        if (asks)
            asked << (path == QLatin1String("restart")
                          ? QStringLiteral("tor rejects the live configuration")
                          : QStringLiteral("tor rejects this configuration"));
        if (goes_on && path == QLatin1String("save"))
            asked << QStringLiteral("Write live torrc");
        if (goes_on && path == QLatin1String("restore"))
            asked << QStringLiteral("Restore Default torrc");
        if (goes_on && path == QLatin1String("append")) {
            asked << QStringLiteral("Append custom block");
            if (text.contains(MARKER.toUtf8()))
                asked << QStringLiteral("Block exists");
        }
        QCOMPARE(e.dialogs().questions(), asked);
        QCOMPARE(e.dialogs().errors(), QStringList{});

        // tor's lines stand in the question, then what it asks.
        QStringList tor_lines;
        if (asks) {
            const QString ask =
                path == QLatin1String("restart")
                    ? QStringLiteral("\n\nRestart anyway? tor will not start with it.")
                    : QStringLiteral("\n\nWrite it anyway? tor will not start with it.");
            const QString shown = e.dialogs().shown.front().text;
            QVERIFY2(shown.endsWith(ask), qPrintable(shown));
            QCOMPARE(fold_tor_lines(lines_of(shown.chopped(ask.size())), &tor_lines),
                     QStringList{"TOR"});
        }

        // The log: the verdict where it is not asked about (an accepted live
        // torrc goes without a word), then the change or why there is none.
        QStringList expected;
        if (check)
            expected << (accepted
                             ? TOR_ACCEPTS
                             : QStringLiteral("[torrc] tor rejects the editor's configuration:"));
        else if (accepted && path != QLatin1String("restart"))
            expected << TOR_ACCEPTS;
        if (!expected.isEmpty() && !fragment.isEmpty() && !asks)
            expected << QStringLiteral("TOR");
        std::string after = before;
        if (!goes_on && !check)
            expected << (path == QLatin1String("restart")
                             ? QStringLiteral("[tor] Restart canceled: tor rejects /etc/tor/torrc.")
                             : QStringLiteral(
                                   "[torrc] Not written: tor rejects the configuration."));
        if (writes) {
            expected << "[torrc] Backup created: " + qs(e.backup_path());
            if (path == QLatin1String("save")) {
                expected << QStringLiteral("[torrc] Wrote live /etc/tor/torrc");
                after = candidate + "\n";
            } else if (path == QLatin1String("restore")) {
                expected << QStringLiteral("[torrc] Restored defaults -> live /etc/tor/torrc");
                after = candidate;
            } else {
                expected << QStringLiteral("[torrc] Appended Dudirid custom configuration block.");
                after = after_append(candidate, e->hash_label()->text().mid(23));
            }
        }
        if (goes_on && path == QLatin1String("restart"))
            expected << QStringLiteral("[tor] Restarting tor service…");
        if (goes_on)
            expected << lines_of(restart_text());
        QCOMPARE(fold_tor_lines(e.new_log(), &tor_lines), expected);

        // tor's own words, without time stamps, an error among them when it
        // refuses; an accepted live torrc shows none.
        if (fragment.isEmpty() || (accepted && path == QLatin1String("restart")))
            QCOMPARE(tor_lines, QStringList{});
        else
            QVERIFY2(!tor_lines.filter(fragment).isEmpty(), qPrintable(tor_lines.join(u'\n')));
        QCOMPARE(tor_lines.filter(QRegularExpression(QStringLiteral("\\A\\[err\\] "))).isEmpty(),
                 accepted);

        QCOMPARE(slurp(e.paths.TORRC_PATH), after);
        QCOMPARE(e.backups().size(), writes ? 1 : 0);
        if (writes) {
            const QString kind = path == QLatin1String("save")      ? QStringLiteral("prewrite")
                                 : path == QLatin1String("restore") ? QStringLiteral("prerestore")
                                                                    : QStringLiteral("preappend");
            QVERIFY(e.backups().first().startsWith("torrc." + kind + "."));
            QCOMPARE(slurp(e.backup_path()), before);
        }
        QCOMPARE(e.restarts(), goes_on ? 1 : 0);
        QCOMPARE(list_dir(e.tree.base()).filter(QStringLiteral(".dudirid_tmp_")), QStringList{});

        // The Check button's verdict also stands beside it, in one line:
        // tor's reason for a refusal, not its closing "see warnings above".
        auto* verdict = named<StatusLine>(e->edit_page(), "checkVerdict");
        const QString shown = verdict->full_text();
        const QString style = verdict->property(STYLE_PROPERTY).toString();
        if (!check) {
            QCOMPARE(shown, QString());
        } else if (accepted) {
            QCOMPARE(shown, QStringLiteral("tor accepts this configuration."));
            QCOMPARE(style, QStringLiteral("Accent"));
        } else {
            QVERIFY2(shown.startsWith(QStringLiteral(
                         "tor rejects this configuration: Failed to parse/validate config: ")),
                     qPrintable(shown));
            QCOMPARE(style, QStringLiteral("Danger"));
        }
    }

    // The verdict line for each outcome of a check, and how long it stays:
    // until the torrc editor changes, typed into or loaded. {fail} stands
    // for what a failing tor printed.
    void check_verdict_line_data() {
        QTest::addColumn<QString>("tor");   // accepts, real, absent, fails
        QTest::addColumn<QString>("then");  // nothing, typed, loaded, torsocks typed
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("style");
        const QString accepts = QStringLiteral("tor accepts this configuration.");
        QTest::newRow("accepted") << "accepts"
                                  << "nothing" << accepts << "Accent";
        QTest::newRow("accepted, the other editor typed into")
            << "accepts"
            << "torsocks typed" << accepts << "Accent";
        QTest::newRow("accepted, then typed into") << "accepts"
                                                   << "typed"
                                                   << ""
                                                   << "Muted";
        QTest::newRow("accepted, then loaded") << "accepts"
                                               << "loaded"
                                               << ""
                                               << "Muted";
        QTest::newRow("rejected")
            << "real"
            << "nothing"
            << "tor rejects this configuration: Failed to parse/validate config: Unknown option "
               "'BogusOption'.  Failing."
            << "Danger";
        QTest::newRow("rejected, then typed into") << "real"
                                                   << "typed"
                                                   << ""
                                                   << "Muted";
        QTest::newRow("tor not installed")
            << "absent"
            << "nothing"
            << "tor is not installed, so this configuration was not checked."
            << "Muted";
        QTest::newRow("the check fails")
            << "fails"
            << "nothing"
            << "This configuration could not be checked: tor: cannot start here"
            << "Danger";
    }
    void check_verdict_line() {
        QFETCH(QString, tor);
        QFETCH(QString, then);
        QFETCH(QString, expected);
        QFETCH(QString, style);
        if (tor == QLatin1String("fails") && !as_root())
            QSKIP("through sudo the stand-in tor of the test user runs");
        Env e;
        e.live.make("torrc", "SocksPort 9050\n");
        FakeBin empty;
        std::optional<EnvGuard> no_tor;
        if (tor == QLatin1String("real"))
            e.real_tor_check();
        else if (tor == QLatin1String("absent"))
            no_tor.emplace("PATH", empty.dir());
        else if (tor == QLatin1String("fails"))
            e.bin.add("tor", "echo 'tor: cannot start here' >&2; exit 3");
        e->torrc_editor()->load_file_text("SocksPort 9050\nBogusOption 1");
        QTest::mouseClick(e->button(QStringLiteral("Check")), Qt::LeftButton);
        e->wait_idle();
        if (then == QLatin1String("typed"))
            QTest::keyClicks(e->torrc_editor(), QStringLiteral("#"));
        else if (then == QLatin1String("torsocks typed"))
            QTest::keyClicks(e->torsocks_editor(), QStringLiteral("#"));
        else if (then == QLatin1String("loaded"))
            e->edit().load_live_torrc();
        e->wait_idle();
        QCOMPARE(e.dialogs().errors(), QStringList{});
        auto* verdict = named<StatusLine>(e->edit_page(), "checkVerdict");
        QCOMPARE(verdict->full_text(), expected);
        QCOMPARE(verdict->accessibleDescription(), expected);
        QCOMPARE(verdict->property(STYLE_PROPERTY).toString(), style);
        // The main log keeps tor's whole answer.
        const QStringList log = e.new_log();
        QVERIFY(!log.isEmpty());
        QVERIFY2(log.first().startsWith(QStringLiteral("[torrc] ")), qPrintable(log.first()));
    }

    // A torrc that keeps tor from finishing its check (an %include of a FIFO
    // that nobody writes): at the limit tor is ended, the log says so and
    // nothing is asked, backed up, written or restarted.
    void tor_check_time_limit_data() {
        QTest::addColumn<QString>("path");  // save, restore, check
        QTest::newRow("Save to Live") << "save";
        QTest::newRow("Restore Defaults") << "restore";
        QTest::newRow("Check") << "check";
    }
    void tor_check_time_limit() {
        QFETCH(QString, path);
        Env e;
        e.real_tor_check();
        // Where the tor service's user may open it.
        QTemporaryDir open;
        ::chmod(open.path().toLocal8Bit().constData(), 0755);
        const std::string fifo = open.path().toStdString() + "/fifo";
        QCOMPARE(::mkfifo(fifo.c_str(), 0644), 0);
        const std::string candidate = "SocksPort 9050\n%include " + fifo + "\n";
        e.live.make("torrc", "SocksPort 9050\n# before\n");
        e.dialogs().answer({true, true});
        e->edit().set_tor_check_limit(std::chrono::seconds(2));
        if (path == QLatin1String("save")) {
            e->torrc_editor()->load_file_text(candidate);
            e->edit().save_live_torrc();
            e->wait_idle();
        } else if (path == QLatin1String("restore")) {
            e.tree.write(e.paths.DEFAULT_TORRC, candidate);
            e->edit().restore_default_torrc();
            e->wait_idle();
        } else {
            e->torrc_editor()->load_file_text(candidate);
            QTest::mouseClick(e->button(QStringLiteral("Check")), Qt::LeftButton);
            e->wait_idle();
        }
        QCOMPARE(e.new_log(),
                 QStringList{QStringLiteral(
                     "[torrc] tor did not finish checking within 2 s: nothing was written.")});
        QCOMPARE(e.dialogs().questions(), QStringList{});
        QCOMPARE(e.dialogs().errors(), QStringList{});
        QCOMPARE(slurp(e.paths.TORRC_PATH), std::string("SocksPort 9050\n# before\n"));
        QCOMPARE(e.backups(), QStringList{});
        QCOMPARE(e.restarts(), 0);
        if (path == QLatin1String("check")) {
            auto* verdict = named<StatusLine>(e->edit_page(), "checkVerdict");
            QCOMPARE(verdict->full_text(),
                     QStringLiteral("tor did not finish checking this configuration within 2 s."));
            QCOMPARE(verdict->property(STYLE_PROPERTY).toString(), QStringLiteral("Danger"));
        }
        // Nothing of tor is left reading.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        QVERIFY2(fd < 0 && err == ENXIO, "tor still reads the FIFO");
    }

    // ---- Secrets ----------------------------------------------------------

    // The control password shows up nowhere but in the block's hash, the
    // entries and what the plugins write: not in either log, no dialog, no
    // backup, no failure text.
    void control_password_never_leaks() {
        const QString secret = QStringLiteral("Zq7SECRETpw42");
        Env e;
        e.live.make("torrc", "SocksPort 9050\n");
        auto answer = [&](std::initializer_list<bool> a) {
            e.dialogs().answers.clear();
            e.dialogs().answer(a);
        };
        auto run_flows = [&] {
            e->edit().generate_hash();
            e->wait_idle();
            answer({true, true});
            e->edit().append_custom_torrc();
            e->wait_idle();
            answer({true, false});
            e->edit().append_custom_torrc();  // declined: a block exists
            e->wait_idle();
            e->edit().load_live_torrc();
            e->wait_idle();
            answer({true});
            e->edit().save_live_torrc();
            e->wait_idle();
            {
                // An append that fails after the hash, as on a full disk.
                FileSizeLimit full(WRITE_LIMIT);
                answer({true, true});
                e->edit().append_custom_torrc();
                e->wait_idle();
            }
            e.live.make("torrc", "");  // (re)made, so the next round's backups succeed
        };
        e->control_entry()->setText(" " + secret + " ");
        run_flows();
        // And once more with a random password, whose text the test reads
        // back from the entry.
        e->control_entry()->setText(QString());
        e->edit().generate_random_pass();
        const QString random = e->control_entry()->text();
        run_flows();

        QCOMPARE(e.dialogs().errors().size(), 2);  // the failing append, twice
        QStringList seen{e->main_log_view()->toPlainText(), e->plugin_log_view()->toPlainText()};
        for (const ScriptedDialogs::Shown& d : e.dialogs().shown)
            seen << d.title + "\n" + d.text;
        // Every file the program's folder holds (backups among them), and the
        // live file.
        QDirIterator files(qs(e.tree.base()), QDir::Files | QDir::Hidden,
                           QDirIterator::Subdirectories);
        int backups_seen = 0;
        while (files.hasNext()) {
            QString path = files.next();
            backups_seen += path.contains(QStringLiteral("/backups/"));
            seen << qs(slurp(path.toStdString()));
        }
        QVERIFY(backups_seen > 0);
        seen << qs(slurp(e.paths.TORRC_PATH));
        QCOMPARE(list_dir(e.tree.base()).filter(QStringLiteral(".dudirid_tmp_")), QStringList{});
        for (const QString& text : seen) {
            QVERIFY2(!text.contains(secret), qPrintable(text));
            QVERIFY2(!text.contains(random), qPrintable(text));
        }
        QVERIFY(e->main_log_view()->toPlainText().contains(
            QStringLiteral("[control] Hash generated: 16:")));
    }

    // tor's control port and the plugins take the password as one line, so
    // a password with a NUL or a line break inside is refused before it is
    // hashed: nothing is hashed, backed up or written.
    void password_with_nul_or_line_break_is_refused_data() {
        QTest::addColumn<bool>("append");
        QTest::addColumn<QString>("password");
        const QString nul(QChar(0));
        for (bool append : {false, true}) {
            const char* what = append ? "append" : "hash";
            QTest::addRow("%s: leading NUL", what) << append << nul + "MySecretPass";
            QTest::addRow("%s: NUL inside", what) << append << "My" + nul + "SecretPass";
            QTest::addRow("%s: LF inside", what) << append << QStringLiteral("My\nSecretPass");
            QTest::addRow("%s: CR inside", what) << append << QStringLiteral("My\rSecretPass");
        }
    }
    void password_with_nul_or_line_break_is_refused() {
        QFETCH(bool, append);
        QFETCH(QString, password);
        Env e;
        e.fake_tor("echo " + FAKE_HASH.toStdString());
        const std::string live = "SocksPort 9050\n";
        e.live.make("torrc", live);
        e->control_entry()->setText(password);
        e.dialogs().answer({true, true});

        append ? e->edit().append_custom_torrc() : e->edit().generate_hash();
        e->wait_idle();

        QCOMPARE(e.bin.calls("tor").size(), std::size_t(0));
        QCOMPARE(e.dialogs().questions(), QStringList{});
        QCOMPARE(e.dialogs().errors(),
                 QStringList{(append ? QStringLiteral("Append failed: ")
                                     : QStringLiteral("Hash failed: ")) +
                             "The control password contains a line break or a NUL character, "
                             "which tor cannot take as a password. Nothing was hashed or "
                             "written; choose a password without them."});
        QCOMPARE(e->hash_label()->text(), QStringLiteral("HashedControlPassword: (not generated)"));
        QCOMPARE(e.backups(), QStringList{});
        QCOMPARE(slurp(e.paths.TORRC_PATH), live);
        QCOMPARE(e.restarts(), 0);
        QVERIFY(!e.new_log().join(u'\n').contains(QStringLiteral("SecretPass")));
    }

    // sudo refused tor's check before a change (the password dialog
    // cancelled): the action's error dialog, or the Main page's log, shows
    // sudo's words and the way out, and nothing is asked, backed up,
    // written or restarted, so sudo is not asked again.
    void refused_tor_check_ends_the_change_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");  // of the error dialog; none for the log
        QTest::newRow("save") << "save"
                              << "Save failed";
        QTest::newRow("restore") << "restore"
                                 << "Restore failed";
        QTest::newRow("append") << "append"
                                << "Append failed";
        QTest::newRow("restart") << "restart"
                                 << "";
    }
    void refused_tor_check_ends_the_change() {
        QFETCH(QString, path);
        QFETCH(QString, title);
        Env e;
        e.fake_tor("echo " + FAKE_HASH.toStdString());
        const std::string before = "SocksPort 9050\n# before\n";
        e.live.make("torrc", before);
        // From here on sudo is a stand-in that refuses tor alone.
        e.bin.add_sudo(
            "if [ \"$1\" = -u ] && [ \"$3\" = tor ]; then\n"
            "  printf 'sudo: no password was provided\\nsudo: a password is required\\n' >&2\n"
            "  exit 1\n"
            "fi\n"
            "exec \"$@\"");
        e->torrc_editor()->load_file_text("SocksPort 9050\n# new\n");
        e->control_entry()->setText(QStringLiteral("pw"));
        e.dialogs().answer({true, true});
        // As root the change takes the sudo route as nobody, who may make
        // the check's temporary file in the program's folder.
        if (as_root()) {
            const std::string top = e.tree.base().substr(0, e.tree.base().rfind('/'));
            QCOMPARE(::chmod(top.c_str(), 0755), 0);
            QCOMPARE(::chown(e.tree.base().c_str(), NotRoot::NOBODY, 0), 0);
        }
        {
            NotRoot not_root;
            if (path == QLatin1String("save"))
                e->edit().save_live_torrc();
            else if (path == QLatin1String("restore"))
                e->edit().restore_default_torrc();
            else if (path == QLatin1String("append"))
                e->edit().append_custom_torrc();
            else
                e->main().restart_tor();
            // Still as nobody: the handler goes on while the loop turns.
            e->wait_idle();
        }
        const QString refusal = QStringLiteral(
            "sudo: no password was provided\nsudo: a password is required\nTo work as root "
            "without sudo, use Run as Admin.");
        QCOMPARE(e.dialogs().questions(), QStringList{});
        if (title.isEmpty()) {
            QCOMPARE(e.dialogs().errors(), QStringList{});
            QCOMPARE(e.new_log(), lines_of(NOT_CHECKED + refusal));
        } else {
            QCOMPARE(e.dialogs().errors(), QStringList{title + ": " + refusal});
            QCOMPARE(e.new_log(), QStringList{});
        }
        // sudo was asked once: for tor's check (the live torrc is read
        // without it).
        const std::vector<QStringList> asked = e.bin.calls("sudo");
        QCOMPARE(asked.size(), std::size_t(1));
        QCOMPARE(asked[0].mid(0, 3), (QStringList{"-u", "debian-tor", "tor"}));
        QCOMPARE(slurp(e.paths.TORRC_PATH), before);
        QCOMPARE(e.backups(), QStringList{});
        QCOMPARE(e.restarts(), 0);
    }
};

QTEST_MAIN(TestEditTab)
#include "test_edit_tab.moc"
