// Work run off the GUI thread: its result comes back on the GUI thread, only
// the newest run's result comes, a canceled run's never does, and the
// object's end waits for the run under way.
#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/off_thread.hpp"

using namespace dudirid;

namespace {

// What happens once the runs were asked for while the first one is held.
enum class Then { Release, Cancel, Interrupt, Destroy };

// Holds the works until released, or until their run is canceled.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;

    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    // True when released, false when canceled first.
    bool wait(const Cancellation& cancel) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!open && !cancel.canceled())
            changed.wait_for(lock, std::chrono::milliseconds(5));
        return open;
    }
};

// What the works and the deliveries saw.
struct Seen {
    std::mutex mutex;
    std::vector<int> started;
    std::vector<int> ended;
    std::vector<int> saw_cancel;
    std::vector<int> delivered;
    bool work_on_gui_thread = false;
    bool delivered_off_gui_thread = false;
};

}  // namespace

Q_DECLARE_METATYPE(Then)
Q_DECLARE_METATYPE(std::vector<int>)

class TestOffThread : public QObject {
    Q_OBJECT
  private slots:
    void runs_data() {
        QTest::addColumn<int>("runs");
        QTest::addColumn<Then>("then");
        QTest::addColumn<std::vector<int>>("started");
        QTest::addColumn<std::vector<int>>("delivered");
        QTest::addColumn<std::vector<int>>("saw_cancel");
        using V = std::vector<int>;
        QTest::newRow("one run delivers on the GUI thread")
            << 1 << Then::Release << V{1} << V{1} << V{};
        QTest::newRow("a newer run drops the stale result")
            << 2 << Then::Release << V{1, 2} << V{2} << V{};
        QTest::newRow("only the newest waiting run starts")
            << 3 << Then::Release << V{1, 3} << V{3} << V{};
        QTest::newRow("cancel delivers nothing") << 1 << Then::Cancel << V{1} << V{} << V{1};
        QTest::newRow("cancel drops the waiting run too")
            << 2 << Then::Cancel << V{1} << V{} << V{1};
        QTest::newRow("interrupt still delivers") << 1 << Then::Interrupt << V{1} << V{1} << V{1};
        QTest::newRow("destruction cancels and joins") << 2 << Then::Destroy << V{1} << V{} << V{1};
    }

    void runs() {
        QFETCH(int, runs);
        QFETCH(Then, then);
        QFETCH(std::vector<int>, started);
        QFETCH(std::vector<int>, delivered);
        QFETCH(std::vector<int>, saw_cancel);

        auto gate = std::make_shared<Gate>();
        auto seen = std::make_shared<Seen>();
        QThread* gui = QThread::currentThread();
        auto worker = std::make_unique<OffThread>();
        for (int n = 1; n <= runs; ++n)
            worker->run(
                [n, gate, seen, gui](const Cancellation& cancel) {
                    {
                        std::lock_guard<std::mutex> lock(seen->mutex);
                        seen->started.push_back(n);
                        seen->work_on_gui_thread |= QThread::currentThread() == gui;
                    }
                    const bool released = gate->wait(cancel);
                    std::lock_guard<std::mutex> lock(seen->mutex);
                    if (!released || cancel.canceled())
                        seen->saw_cancel.push_back(n);
                    seen->ended.push_back(n);
                    return n;
                },
                [seen, gui](int result) {
                    seen->delivered.push_back(result);
                    seen->delivered_off_gui_thread |= QThread::currentThread() != gui;
                });
        QVERIFY(worker->busy());

        switch (then) {
            case Then::Release:
                break;
            case Then::Cancel:
                worker->cancel();
                break;
            case Then::Interrupt:
                worker->interrupt();
                break;
            case Then::Destroy:
                worker.reset();
                // Joined: the run under way has ended before the object went.
                {
                    std::lock_guard<std::mutex> lock(seen->mutex);
                    QCOMPARE(seen->ended, std::vector<int>{1});
                }
                break;
        }
        gate->release();
        if (worker)
            QTRY_VERIFY(!worker->busy());
        // Nothing more comes later.
        QTest::qWait(50);
        worker.reset();

        std::lock_guard<std::mutex> lock(seen->mutex);
        QCOMPARE(seen->started, started);
        QCOMPARE(seen->ended, started);
        QCOMPARE(seen->delivered, delivered);
        QCOMPARE(seen->saw_cancel, saw_cancel);
        QVERIFY(!seen->work_on_gui_thread);
        QVERIFY(!seen->delivered_off_gui_thread);
    }

    // A delivery that asks for the next run starts it at once: a chain of
    // steps, as the flow runner makes, goes on without waiting.
    void a_delivery_starts_the_next_run() {
        OffThread worker;
        std::vector<int> delivered;
        std::function<void(int)> next = [&](int n) {
            delivered.push_back(n);
            if (n < 3)
                worker.run([n] { return n + 1; }, next);
        };
        worker.run([] { return 1; }, next);
        QTRY_VERIFY(!worker.busy());
        QCOMPARE(delivered, (std::vector<int>{1, 2, 3}));
    }
};

QTEST_GUILESS_MAIN(TestOffThread)
#include "test_off_thread.moc"
