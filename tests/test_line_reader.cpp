// Line splitting with deadlines, and the child behind a test-run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QTest>
#include <chrono>
#include <string>
#include <vector>

#include "system/child.hpp"
#include "system/failure.hpp"
#include "system_support.hpp"

using namespace dudirid;
using namespace std::chrono_literals;

namespace {

class Pipe {
  public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            qFatal("pipe");
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() {
        if (read_ >= 0)
            ::close(read_);
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_fd() const { return read_; }
    void put(const std::string& bytes) const {
        if (::write(write_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            qFatal("write");
    }
    void close_write() {
        if (write_ >= 0)
            ::close(write_);
        write_ = -1;
    }

  private:
    int read_ = -1;
    int write_ = -1;
};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

class TestLineReader : public QObject {
    Q_OBJECT
  private slots:
    // Each chunk is one read of the reader: it drains the pipe up to a timeout
    // before the next chunk is written.
    void line_ends_data() {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("LF") << QStringList{"one\ntwo\n"} << QStringList{"one", "two"};
        QTest::newRow("CR LF") << QStringList{"one\r\ntwo\r\n"} << QStringList{"one", "two"};
        QTest::newRow("lone CR") << QStringList{"10%\r20%\r30%\n"}
                                 << QStringList{"10%", "20%", "30%"};
        QTest::newRow("CR LF split across reads")
            << QStringList{"one\r", "\ntwo\r", "\n"} << QStringList{"one", "two"};
        QTest::newRow("CR, then CR LF in the next read")
            << QStringList{"a\r", "\r\nb\n"} << QStringList{"a", "", "b"};
        QTest::newRow("CR, then text in the next read")
            << QStringList{"a\r", "b\n"} << QStringList{"a", "b"};
        QTest::newRow("line in pieces")
            << QStringList{"ab", "c", "d\nef", "\n"} << QStringList{"abcd", "ef"};
        QTest::newRow("empty lines kept") << QStringList{"\n\r\n\r"} << QStringList{"", "", ""};
        QTest::newRow("unfinished last line") << QStringList{"a\nrest"} << QStringList{"a", "rest"};
        QTest::newRow("last line ends in CR") << QStringList{"x\r"} << QStringList{"x"};
    }
    void line_ends() {
        QFETCH(QStringList, chunks);
        QFETCH(QStringList, lines);
        Pipe pipe;
        LineReader reader(pipe.read_fd());
        QStringList got;
        std::string line;
        for (const QString& chunk : chunks) {
            pipe.put(chunk.toStdString());
            for (;;) {
                auto status = reader.next(line, Clock::now() + 50ms);
                if (status == LineReader::Status::Timeout)
                    break;
                QCOMPARE(status, LineReader::Status::Line);
                got << q(line);
            }
        }
        pipe.close_write();
        LineReader::Status status;
        while ((status = reader.next(line, Clock::now() + 2s)) == LineReader::Status::Line)
            got << q(line);
        QCOMPARE(status, LineReader::Status::End);
        QCOMPARE(got, lines);
        // The end stays the end.
        QCOMPARE(reader.next(line, Clock::now() + 2s), LineReader::Status::End);
    }

    // The deadline ends a wait on a writer that prints nothing and on one
    // that stops in the middle of a line; the part read is kept for later.
    void deadline_ends_every_wait() {
        Pipe pipe;
        LineReader reader(pipe.read_fd());
        std::string line;
        QCOMPARE(reader.next(line, Clock::now() + 300ms), LineReader::Status::Timeout);
        pipe.put("abc");
        QCOMPARE(reader.next(line, Clock::now() + 300ms), LineReader::Status::Timeout);
        // A deadline already past takes nothing more from the pipe.
        pipe.put("def\n");
        QCOMPARE(reader.next(line, Clock::now() - 1ms), LineReader::Status::Timeout);
        QCOMPARE(reader.next(line, Clock::now() + 60s), LineReader::Status::Line);
        QCOMPARE(q(line), QStringLiteral("abcdef"));
    }

    // A child that prints nothing and keeps running: a wait whose deadline
    // is past, reached or near ends in Timeout, neither a line nor the end.
    void silent_child_times_out_data() {
        QTest::addColumn<int>("deadline_ms");  // from the call
        QTest::newRow("past") << -1000;
        QTest::newRow("reached") << 0;
        QTest::newRow("near") << 200;
    }
    void silent_child_times_out() {
        QFETCH(int, deadline_ms);
        MergedChild child({"sleep", "600"});
        LineReader reader(child.fd());
        std::string line = "untouched";
        QCOMPARE(reader.next(line, Clock::now() + std::chrono::milliseconds(deadline_ms)),
                 LineReader::Status::Timeout);
        QCOMPARE(line, std::string("untouched"));
        child.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(!child.running(), 10000);
    }

    // Output that comes only after the wait has gone through many short poll
    // steps is still read, up to the end.
    void late_output_is_read() {
        MergedChild child({"bash", "-c", "sleep 0.6; printf 'late\\npart'"});
        LineReader reader(child.fd());
        std::string line;
        const auto deadline = Clock::now() + 60s;
        QCOMPARE(reader.next(line, deadline), LineReader::Status::Line);
        QCOMPARE(line, std::string("late"));
        QCOMPARE(reader.next(line, deadline), LineReader::Status::Line);
        QCOMPARE(line, std::string("part"));
        QCOMPARE(reader.next(line, deadline), LineReader::Status::End);
        QTRY_VERIFY_WITH_TIMEOUT(!child.running(), 10000);
    }

    // Both streams in one pipe in the order written, none of our other
    // descriptors, and SIGTERM works even when the program ignores it.
    void merged_child() {
        int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
        QVERIFY(stray >= 0);
        struct sigaction ignore {
        }, old{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTERM, &ignore, &old);
        std::string script =
            "echo out1; echo err1 >&2; echo out2; "
            "[ -e /proc/$$/fd/" +
            std::to_string(stray) + " ] && echo leaked || echo closed; exec sleep 30";
        {
            MergedChild child({"bash", "-c", script});
            ::sigaction(SIGTERM, &old, nullptr);
            ::close(stray);
            LineReader reader(child.fd());
            QStringList got;
            std::string line;
            while (got.size() < 4 &&
                   reader.next(line, Clock::now() + 5s) == LineReader::Status::Line)
                got << q(line);
            QCOMPARE(got, (QStringList{"out1", "err1", "out2", "closed"}));
            QVERIFY(child.running());
            child.terminate();
            QTRY_VERIFY_WITH_TIMEOUT(!child.running(), 5000);
            // An ended child is not signalled again (its pid may be reused).
            child.terminate();
        }
        QCOMPARE(pending_children(), std::size_t{0});
    }

    void unstartable_child() {
        dudirid::test::EnvGuard path("PATH", std::string("/nonexistent"));
        try {
            MergedChild child({"bash", "-c", "true"});
            QFAIL("started without bash on PATH");
        } catch (const Failure& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("No such file or directory: 'bash'"));
        }
    }
};

QTEST_GUILESS_MAIN(TestLineReader)
#include "test_line_reader.moc"
