// LineReader's waits: a silent child ends the wait at the deadline and not
// before, and output that comes after many poll steps is still read.
#include <QTest>
#include <chrono>
#include <string>

#include "system/child.hpp"

using namespace dudirid;
using namespace std::chrono_literals;

class TestReaderWait : public QObject {
    Q_OBJECT
  private slots:
    void silent_child_times_out_at_the_deadline() {
        MergedChild child({"sleep", "5"});
        LineReader reader(child.fd());
        std::string line;
        const auto deadline = Clock::now() + 400ms;
        QCOMPARE(reader.next(line, deadline), LineReader::Status::Timeout);
        QVERIFY(Clock::now() >= deadline);
        child.terminate();
    }

    void late_line_is_read_before_the_deadline() {
        MergedChild child({"bash", "-c", "sleep 0.3; printf 'late\\npart'"});
        LineReader reader(child.fd());
        std::string line;
        const auto deadline = Clock::now() + 10s;
        QCOMPARE(reader.next(line, deadline), LineReader::Status::Line);
        QCOMPARE(line, std::string("late"));
        QCOMPARE(reader.next(line, deadline), LineReader::Status::Line);
        QCOMPARE(line, std::string("part"));
        QCOMPARE(reader.next(line, deadline), LineReader::Status::End);
        QVERIFY(Clock::now() < deadline);
    }
};

QTEST_GUILESS_MAIN(TestReaderWait)
#include "test_reader_wait.moc"
