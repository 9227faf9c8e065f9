// The Onion Services page against a test torrc and a temporary tor data
// folder: Add through tor's check, the question, the backup and a stand-in
// restart that writes the address; refused services; clients; the keys
// backup and its restore; Remove keeping the keys.
#include <pwd.h>
#include <sys/stat.h>

#include <QDialog>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <random>

#include "fake_control_port.hpp"
#include "system/onion_services.hpp"
#include "test_support.hpp"
#include "ui/qt_text.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// A key file as tor writes it: the header, then an expanded secret key whose
// scalar is clamped as ed25519 wants.
std::string secret_key_file(unsigned seed) {
    std::string key(64, '\0');
    std::mt19937 random(seed);
    for (char& c : key)
        c = char(random() & 0xff);
    key[0] = char(key[0] & 248);
    key[31] = char((key[31] & 127) | 64);
    return std::string("== ed25519v1-secret: type0 ==\0\0\0", 32) + key;
}

std::string address_of(const std::string& secret_file) {
    return onion_address(public_key_from_secret_file(secret_file));
}

const std::string CLIENT_KEY = "descriptor:x25519:" + std::string(52, 'A');

// The window on a temporary tree whose tor data folder lies in it, with
// stand-ins first on PATH: sudo, tor (its check accepts any torrc) and
// systemctl, whose restart writes the address of the service "web" as tor
// would.
class Env {
  public:
    explicit Env(const std::string& torrc = "SocksPort 9050\n") : paths(tree.paths()) {
        paths.TOR_DATA_DIR = tree.base() + "/tor-data";
        address = address_of(secret_key_file(1));
        bin.add_sudo("[ \"${1-}\" = -u ] && shift 2\nexec \"$@\"");
        bin.add_recorder("systemctl", "[ \"$1\" = restart ] && mkdir -p '" + root("web") +
                                          "' && printf '%s\\n' '" + address + "' > '" +
                                          root("web") + "/hostname'\nexit 0");
        const std::string standin =
            bin.add("tor-standin", slurp(source_dir() + "/tests/sudo/tor-standin.sh"));
        // A tor that knows the proof-of-work defenses, whatever the machine's.
        bin.add("tor",
                "[ \"$1\" = --list-torrc-options ] && "
                "{ echo HiddenServicePoWDefensesEnabled; exit 0; }\nexec '" +
                    standin + "' \"$@\"");
        const char* old = std::getenv("PATH");
        path.emplace("PATH", bin.dir() + ":" + (old ? old : "/usr/bin:/bin"));
        tree.write(paths.TORRC_PATH, torrc);
        f = std::make_unique<AppFixture>(paths);
    }
    std::string root(const std::string& name) const { return paths.TOR_DATA_DIR + "/" + name; }
    OnionTab& tab() { return f->onion(); }
    // The service "web" with its keys, as tor made them.
    void web_service() {
        tree.write(paths.TORRC_PATH,
                   onion_block({"web", root("web"), {{80, "127.0.0.1:8080"}}, false}));
        tree.write(root("web") + "/hs_ed25519_secret_key", secret_key_file(1), 0600);
        tree.write(root("web") + "/hs_ed25519_public_key",
                   std::string("== ed25519v1-public: type0 ==\0\0\0", 32) +
                       public_key_from_secret_file(secret_key_file(1)),
                   0600);
        tree.write(root("web") + "/hostname", address + "\n", 0600);
        refresh();
    }
    void refresh() {
        tab().refresh();
        settle();
    }
    // Waits for the page's reads and checks and every flow they start.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(!tab().reading(), 20000);
            f->wait_idle();
        }
    }
    std::string torrc() const { return slurp(paths.TORRC_PATH); }
    unsigned mode(const std::string& p) const {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    uid_t owner(const std::string& p) const {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_uid;
    }

    FakeBin bin;
    std::optional<EnvGuard> path;
    EnvGuard accept_any{"DUDIRID_ACCEPT_ANY_TORRC", "1"};
    TempTree tree;
    Paths paths;
    std::string address;
    std::unique_ptr<AppFixture> f;
};

}  // namespace

class TestOnionTab : public QObject {
    Q_OBJECT
  private slots:
    void sixth_page() {
        Env e;
        QCOMPARE(e.f->pages()->tabText(5), QStringLiteral("Onion Services"));
        QCOMPARE(e.f->pages()->widget(5), e.f->onion_page());
    }

    // Add writes the service's block through the workflow, with the backup
    // "preonion", and shows the address once the restarted tor wrote it.
    void add_writes_the_block_and_shows_the_address() {
        Env e;
        // Nothing answers on port 1: a warning, then the workflow's question.
        e.f->dialogs.answer({true, true});
        e.tab().add_service(QStringLiteral("web"), QStringLiteral("80 127.0.0.1:1"));
        e.settle();
        QCOMPARE(e.f->dialogs.questions(),
                 (QStringList{"Onion service warnings", "Add onion service"}));
        QCOMPARE(e.f->dialogs.errors(), QStringList());
        QCOMPARE(qs(e.torrc()),
                 QStringLiteral("SocksPort 9050\n\n") +
                     onion_block({"web", e.root("web"), {{80, "127.0.0.1:1"}}, false}).c_str());
        QCOMPARE(list_dir(e.paths.BACKUPS_DIR).filter(QStringLiteral("preonion")).size(), 1);
        QCOMPARE(e.tab().result(), QStringLiteral("web: ") + qs(e.address));
        QCOMPARE(e.tab().rows(), (QStringList{"web | " + qs(e.address) +
                                              " | 80 → 127.0.0.1:1 | off | off | unknown"}));
    }

    // Whether tor has published a service comes from its HS_DESC events
    // over the control connection: "not yet" until a directory took the
    // descriptor, "unknown" without a connection.
    void published_from_descriptor_events() {
        Env e;
        FakeControlPort::Peer peer;
        std::vector<std::string> lines;
        peer.answer = [&lines](const std::string& line, bool&) -> std::string {
            lines.push_back(line);
            if (line == "PROTOCOLINFO 1")
                return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
                       "250-VERSION Tor=\"0.4.9.11\"\r\n250 OK\r\n";
            return "250 OK\r\n";
        };
        FakeControlPort port(peer);
        e.web_service();
        QVERIFY(e.tab().rows().first().endsWith(QStringLiteral(" | unknown")));
        e.tree.write(e.paths.TORRC_PATH,
                     "ControlPort 127.0.0.1:" + std::to_string(port.port()) + "\n" + e.torrc());
        e.f->root.show();
        e.f->pages()->setCurrentIndex(5);
        QTRY_VERIFY(std::count(lines.begin(), lines.end(), "SETEVENTS HS_DESC") == 1);
        e.refresh();
        QTRY_VERIFY(e.tab().rows().first().endsWith(QStringLiteral(" | not yet")));
        const std::string bare = e.address.substr(0, e.address.size() - 6);
        port.push("650 HS_DESC UPLOAD " + bare + " UNKNOWN $" + std::string(40, 'A') + "~dir\r\n");
        port.push("650 HS_DESC UPLOADED " + bare + " UNKNOWN $" + std::string(40, 'A') +
                  "~dir\r\n");
        QTRY_VERIFY(e.tab().rows().first().endsWith(QStringLiteral(" | published")));
        // tor went away: whether the next one published it is not known yet.
        port.close_all();
        QTRY_VERIFY(e.tab().rows().first().endsWith(QStringLiteral(" | unknown")));
    }

    // What is refused before anything is asked or written.
    void refused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("ports");
        QTest::addColumn<QString>("error");
        QTest::newRow("name") << "a/b"
                              << "81 127.0.0.1:80"
                              << "The name may hold only letters, digits, '-' and '_'.";
        QTest::newRow("virtual port") << "x"
                                      << "0 127.0.0.1:80"
                                      << "The virtual port 0 is not a port from 1 to 65535.";
        QTest::newRow("no port") << "x"
                                 << "http"
                                 << "\"http\" is not a virtual port followed by "
                                    "its target.\nA service needs at least one "
                                    "port.";
        QTest::newRow("taken port") << "x"
                                    << "80 127.0.0.1:81"
                                    << "@Port 80 is a port already published by another service: "
                                       "web (";
        QTest::newRow("taken name") << "web"
                                    << "81 127.0.0.1:81"
                                    << "@The name web is taken";
    }
    void refused() {
        QFETCH(QString, name);
        QFETCH(QString, ports);
        QFETCH(QString, error);
        Env e;
        e.web_service();
        const std::string before = e.torrc();
        e.tab().add_service(name, ports);
        e.settle();
        QCOMPARE(e.f->dialogs.shown.size(), std::size_t(1));
        QCOMPARE(e.f->dialogs.shown[0].title, QStringLiteral("Onion service not added"));
        if (error.startsWith(u'@'))
            QVERIFY2(e.f->dialogs.shown[0].text.startsWith(error.mid(1)),
                     qPrintable(e.f->dialogs.shown[0].text));
        else
            QCOMPARE(e.f->dialogs.shown[0].text, error);
        QCOMPARE(e.torrc(), before);
    }

    // A client from its public key, one with a key pair made here, and one
    // removed: a file each in authorized_clients/, owner-only, tor reloaded.
    void clients() {
        Env e;
        e.web_service();
        QCOMPARE(e.tab().rows().at(0).section(" | ", 3, 3), QStringLiteral("off"));
        e.tab().add_client("web", "alice", qs(CLIENT_KEY));
        e.settle();
        const std::string alice = e.root("web") + "/authorized_clients/alice.auth";
        QCOMPARE(slurp(alice), CLIENT_KEY + "\n");
        QCOMPARE(e.mode(alice), 0600u);
        QCOMPARE(e.mode(e.root("web") + "/authorized_clients"), 0700u);
        if (running_as_root())
            QCOMPARE(e.owner(alice), ::getpwnam("debian-tor")->pw_uid);
        QVERIFY(e.bin.calls("systemctl").back() == (QStringList{"reload", "tor"}));

        e.tab().make_client("web", "bob");
        e.settle();
        QDialog* shown = e.tab().private_line_dialog();
        QVERIFY(shown != nullptr);
        const QString line = named<QPlainTextEdit>(shown, "onionPrivateLine")->toPlainText();
        const QString prefix =
            qs(e.address.substr(0, e.address.size() - 6)) + QStringLiteral(":descriptor:x25519:");
        QVERIFY2(line.startsWith(prefix) && line.size() == prefix.size() + 52, qPrintable(line));
        QVERIFY(slurp(e.root("web") + "/authorized_clients/bob.auth")
                    .starts_with("descriptor:x25519:"));
        QCOMPARE(e.tab().rows().at(0).section(" | ", 3, 3), QStringLiteral("2 clients"));

        e.tab().remove_client("web", "alice");
        e.settle();
        QVERIFY(!path_exists(alice));
        QCOMPARE(e.tab().rows().at(0).section(" | ", 3, 3), QStringLiteral("1 client"));
        QVERIFY(e.f->dialogs.errors().isEmpty());
    }

    // The keys backed up into one owner-only file and restored into another
    // service's folder; a backup whose key does not give its address is
    // refused with nothing written.
    void keys_round_trip() {
        Env e;
        e.web_service();
        const QString file = qs(e.tree.base() + "/web.keys");
        e.f->dialogs.paths.push_back(file);
        e.tab().backup_keys("web");
        e.settle();
        QCOMPARE(e.f->dialogs.errors().join("\n"), QString());
        QCOMPARE(e.mode(file.toStdString()), 0600u);

        e.f->dialogs.paths.push_back(file);
        e.f->dialogs.answer({true});
        e.tab().restore_keys("web2");
        e.settle();
        QCOMPARE(e.f->dialogs.errors(), QStringList());
        QCOMPARE(slurp(e.root("web2") + "/hs_ed25519_secret_key"), secret_key_file(1));
        QCOMPARE(e.mode(e.root("web2")), 0700u);
        QCOMPARE(e.mode(e.root("web2") + "/hs_ed25519_secret_key"), 0600u);
        QCOMPARE(e.tab().result(), QStringLiteral("Keys restored: web2 is ") + qs(e.address));

        // The address of another key in its place.
        std::string text = slurp(file.toStdString());
        const std::string other = address_of(secret_key_file(2));
        text.replace(text.find(e.address), e.address.size(), other);
        const std::string damaged = e.tree.write("damaged.keys", text, 0600);
        e.f->dialogs.paths.push_back(qs(damaged));
        e.tab().restore_keys("web3");
        e.settle();
        QCOMPARE(e.f->dialogs.errors(),
                 (QStringList{"Restore failed: This backup's key does not give the address it "
                              "records: it is damaged."}));
        QVERIFY(!path_exists(e.root("web3")));
    }

    // Remove takes the block out and, unless asked, keeps the keys.
    void remove_keeps_the_keys_by_default() {
        Env e;
        e.web_service();
        // The keys question left to its default, then the workflow's.
        e.f->dialogs.answer({false, true});
        e.tab().remove_service("web");
        e.settle();
        QCOMPARE(e.f->dialogs.questions(),
                 (QStringList{"Delete the keys?", "Remove onion service"}));
        QCOMPARE(e.torrc(), std::string());
        QCOMPARE(slurp(e.root("web") + "/hs_ed25519_secret_key"), secret_key_file(1));
        QCOMPARE(e.tab().rows(), QStringList());
    }
};

QTEST_MAIN(TestOnionTab)
#include "test_onion_tab.moc"
