// Installing into a user-owned folder: layout, menu entry, icon and the
// polkit action that lets "Run as Admin" open a window as root.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include "system/paths.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// A file that can't be opened gives an empty string, the same as an empty file, so a missing file
// shows up later as a failed comparison and not as an error here.
QString read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Returns the text after the first line that begins with the key and "=". With key "Name", the
// line "Name=X" gives "X", while "Name[de]=Y" is passed over because "[" stands where "=" must.
// Groups are not told apart, and an absent key gives an empty string.
QString desktop_value(const QString& entry, const QString& key) {
    for (const QString& line : entry.split(u'\n'))
        if (line.startsWith(key + u'='))
            return line.mid(key.size() + 1);
    return QString();
}

}  // namespace

// Qt Test runs initTestCase() first and the other slots in the order they are declared. They share
// the one installation made there, and if it fails the remaining slots are not run.
class TestInstall : public QObject {
    Q_OBJECT
  private:
    // Owns the folder that holds the installation and deletes it when the test object is
    // destroyed.
    QTemporaryDir tmp_;
    QString prefix_;  // with a blank in it, as user folders may have
    QString real_exe_;

  private slots:
    void initTestCase() {
        // The program reads torrc and probes what it names, and as root clears
        // the live files' folder of its leftovers: never the machine's own.
        DUDIRID_REQUIRE(private_etc_tor(),
                        "/etc/tor is the machine's own: run the test through "
                        "tests/support/private-etc-tor.sh, as ctest does");
        prefix_ = tmp_.filePath(QStringLiteral("My Apps/dudirid"));
        QProcess cmake;
        // With stderr merged into stdout, the readAll() in the failure message also carries the
        // error text.
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(DUDIRID_CMAKE_COMMAND),
                    {QStringLiteral("--install"), QString::fromStdString(build_dir()),
                     QStringLiteral("--prefix"), prefix_});
        QVERIFY(cmake.waitForFinished(60000));
        QVERIFY2(cmake.exitCode() == 0, cmake.readAll().constData());
        // This has to follow the install, since canonicalFilePath() is empty for a file that
        // doesn't exist. It also resolves symbolic links, so the menu entry and the policy are
        // compared with the real path.
        real_exe_ = QFileInfo(prefix_ + QStringLiteral("/dudirid")).canonicalFilePath();
    }

    void layout_the_program_expects() {
        QVERIFY(QFileInfo(prefix_ + QStringLiteral("/dudirid")).isExecutable());
        for (const char* name : {"torrc", "torsocks.conf", "rotate-ip.py", "rotate-ip.sh"}) {
            QString installed = prefix_ + QStringLiteral("/defaults/") + QLatin1String(name);
            QCOMPARE(read(installed),
                     QString::fromStdString(slurp(source_dir() + "/defaults/" + name)));
        }
        QVERIFY(QFile::exists(prefix_ +
                              QStringLiteral("/share/icons/hicolor/scalable/apps/dudirid.svg")));
    }

    void installed_program_runs_from_its_folder() {
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets the program start on a machine without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        // The working directory is the parent of "My Apps", so a "backups" folder under the prefix
        // can't come from a path relative to where the program was started.
        app.setWorkingDirectory(tmp_.path());
        app.start(prefix_ + QStringLiteral("/dudirid"), {});
        QVERIFY(app.waitForStarted());
        // The folder appears some time after the process starts, so this polls for up to ten
        // seconds and goes on as soon as it is there.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(prefix_ + QStringLiteral("/backups")).isDir(), 10000);
        QVERIFY(QFileInfo(prefix_ + QStringLiteral("/plugins")).isDir());
        app.terminate();
        app.waitForFinished(5000);
    }

    void menu_entry() {
        QString path = prefix_ + QStringLiteral("/share/applications/dudirid.desktop");
        QString entry = read(path);
        QCOMPARE(desktop_value(entry, QStringLiteral("Name")),
                 QStringLiteral("Dudirid — Zirerazez"));
        // The quotes keep a path with a blank as one argument: without them ".../My
        // Apps/dudirid/dudirid" would be split after "My".
        QCOMPARE(desktop_value(entry, QStringLiteral("Exec")), u'"' + real_exe_ + u'"');
        QCOMPARE(desktop_value(entry, QStringLiteral("Icon")), QStringLiteral("dudirid"));
        QVERIFY(desktop_value(entry, QStringLiteral("Categories"))
                    .split(u';')
                    .contains(QStringLiteral("System")));
        if (!which("desktop-file-validate"))
            DUDIRID_REQUIRE(false, "desktop-file-validate is not installed");
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(QStringLiteral("desktop-file-validate"), {path});
        QVERIFY(validate.waitForFinished(10000));
        // readAll() empties the buffer, so the output is kept for both the check and the message.
        // Warnings fail the test too, even with exit code 0.
        QByteArray out = validate.readAll();
        QVERIFY2(validate.exitCode() == 0 && out.trimmed().isEmpty(), out.constData());
    }

    void menu_entry_installs_per_user() {
        QTemporaryDir data;
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Sends the per-user files to a temporary folder, so the menu of whoever runs the test
        // stays untouched.
        env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        script.setProcessEnvironment(env);
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(
            QStringLiteral("bash"),
            {QStringLiteral(DUDIRID_SOURCE_DIR "/scripts/install-menu-entry.sh"), prefix_});
        QVERIFY(script.waitForFinished(20000));
        QVERIFY2(script.exitCode() == 0, script.readAll().constData());
        QVERIFY(QFile::exists(data.filePath(QStringLiteral("applications/dudirid.desktop"))));
        QVERIFY(QFile::exists(
            data.filePath(QStringLiteral("icons/hicolor/scalable/apps/dudirid.svg"))));
    }

    void polkit_action_allows_a_window_for_the_installed_path() {
        QFile f(prefix_ + QStringLiteral("/share/polkit-1/actions/org.dudirid.run-as-root.policy"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&f);
        QMap<QString, QString> annotations, defaults;
        QString action;
        QString element;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) {
                element = xml.name().toString();
                if (element == QLatin1String("action"))
                    action = xml.attributes().value(QLatin1String("id")).toString();
                if (element == QLatin1String("annotate")) {
                    // The key is fetched first because readElementText() moves the reader on to
                    // the closing tag, where the attributes are no longer available.
                    QString key = xml.attributes().value(QLatin1String("key")).toString();
                    annotations[key] = xml.readElementText();
                } else if (element == QLatin1String("allow_any") ||
                           element == QLatin1String("allow_inactive") ||
                           element == QLatin1String("allow_active")) {
                    defaults[element] = xml.readElementText();
                }
            }
        }
        // atEnd() is also true after a parse error, so malformed XML ends the loop early and is
        // only told apart here.
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QCOMPARE(action, QStringLiteral("org.dudirid.run-as-root"));
        // pkexec picks the action by this path, so it must name the real executable.
        QCOMPARE(annotations.value(QStringLiteral("org.freedesktop.policykit.exec.path")),
                 real_exe_);
        // Without this annotation pkexec drops DISPLAY and XAUTHORITY, and the root process could
        // not open a window.
        QCOMPARE(annotations.value(QStringLiteral("org.freedesktop.policykit.exec.allow_gui")),
                 QStringLiteral("true"));
        QCOMPARE(defaults.value(QStringLiteral("allow_active")), QStringLiteral("auth_admin"));
        QCOMPARE(defaults.value(QStringLiteral("allow_any")), QStringLiteral("auth_admin"));
    }
};

// The test itself needs no display, as only the child process is a GUI program. The moc file is
// included because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestInstall)
#include "test_install.moc"
