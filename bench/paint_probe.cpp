// Linked into the start-up variants only. When the application object is
// made, it starts watching paint events; once the first window paint is done
// (for the program: a paint of the main log that shows the banner) and has
// reached the X server, it prints the time and the peak memory and ends the
// process on the spot.
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "bench/bench_util.hpp"

#ifndef DUDIRID_PROBE_WAIT_FOR_LOG
#error "DUDIRID_PROBE_WAIT_FOR_LOG must be 0 or 1"
#endif

namespace {

using namespace dudirid::bench;

void report_and_exit() {
    // Everything painted so far has been flushed when the event loop comes
    // back here; the round trip makes sure the server has drawn it.
    x_round_trip();
    std::int64_t painted = now_ns();
    std::printf("FIRST_PAINT %lld %ld\n", static_cast<long long>(painted), peak_rss_kib());
    std::fflush(stdout);
    ::_exit(0);
}

bool is_target(QWidget* widget) {
    if (!widget->window()->isVisible())
        return false;
#if DUDIRID_PROBE_WAIT_FOR_LOG
    auto* edit = qobject_cast<QPlainTextEdit*>(widget->parentWidget());
    return edit != nullptr && edit->viewport() == widget &&
           edit->toPlainText().contains(QStringLiteral("Dark panel engaged."));
#else
    return true;
#endif
}

class FirstPaintProbe : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
            is_target(static_cast<QWidget*>(watched))) {
            seen_ = true;
            QTimer::singleShot(0, qApp, report_and_exit);
        }
        return false;
    }

  private:
    bool seen_ = false;
};

void install_probe() {
    qApp->installEventFilter(new FirstPaintProbe(qApp));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(install_probe)
