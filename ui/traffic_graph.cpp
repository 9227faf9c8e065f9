/*
 * Draws tor's download and upload rates as two lines over a grid and tells the value under the
 * pointer. set_points() stores the points, works out the top of the scale and asks for a repaint;
 * painting and the tooltip then only read what it stored. Both place points through plot_area()
 * with the same pixels per point, so the tooltip speaks of the point drawn nearest to the pointer.
 */
#include "ui/traffic_graph.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "ui/dialogs.hpp"

namespace dudirid {

namespace {

constexpr int GRID_LINES = 4;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// "4:59 ago" style label of how far back a point lies.
QString age_text(long long seconds) {
    // Units are cut, not rounded: 119 seconds give "1 min ago" and 3900 give "1 h 5 min ago".
    if (seconds <= 0)
        return QStringLiteral("now");
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral(" s ago");
    if (seconds < 3600)
        return QString::number(seconds / 60) + QStringLiteral(" min ago");
    return QString::number(seconds / 3600) + QStringLiteral(" h ") +
           QString::number(seconds % 3600 / 60) + QStringLiteral(" min ago");
}

}  // namespace

// Takes the first step that is not below `largest`: 3000 runs through 1024 and 2048 to 5120. Past
// 500 the next unit follows, so 600 KiB/s gets a top of 1 MiB/s. Anything up to 1024, zero too,
// skips the loop.
double nice_scale_top(double largest) {
    double top = 1024;
    // 1, 2, 5 steps within each unit keep the grid's labels round.
    for (double unit = 1024; top < largest; unit *= 1024) {
        for (double step : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0}) {
            top = unit * step;
            if (top >= largest)
                return top;
        }
    }
    return top;
}

// `colors` is kept by reference, so it must outlive the widget.
TrafficGraph::TrafficGraph(const Colors& colors, QWidget* parent)
    : QWidget(parent), colors_(colors) {
    setMouseTracking(true);
    // Qt does not clear the widget before a paint with this set, so paintEvent() has to fill the
    // whole of it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setObjectName(QStringLiteral("trafficGraph"));
    setAccessibleName(QStringLiteral("Traffic graph"));
}

QSize TrafficGraph::sizeHint() const {
    return {640, 220};
}

QSize TrafficGraph::minimumSizeHint() const {
    return {240, 120};
}

void TrafficGraph::set_points(std::vector<TrafficHistory::Point> points, int seconds) {
    points_ = std::move(points);
    seconds_ = std::max(1, seconds);
    double largest = 0;
    // Gaps do not count towards the scale. With no known point `largest` stays 0 and the top is
    // 1024, so paintEvent() never divides by zero.
    for (const TrafficHistory::Point& p : points_)
        if (p.known)
            largest = std::max({largest, p.read, p.written});
    top_ = nice_scale_top(largest);
    update();
}

QRect TrafficGraph::plot_area() const {
    const int left = fontMetrics().horizontalAdvance(QStringLiteral("1000 KiB/s")) + 10;
    const int bottom = fontMetrics().height() + 6;
    return rect().adjusted(left, 6, -8, -bottom);
}

// The index of the point nearest to x, or -1 outside the plot or without points. With 301 points
// on 600 pixels a step is 2 pixels, so 5 pixels in is 2.5 steps and rounds to point 3.
int TrafficGraph::point_at(int x) const {
    const QRect area = plot_area();
    if (points_.empty() || x < area.left() || x > area.right())
        return -1;
    const double step = points_.size() > 1 ? double(area.width()) / double(points_.size() - 1) : 0;
    // A single point has no step to divide by; it answers for the whole width.
    if (step <= 0)
        return 0;
    return std::clamp(int(std::lround((x - area.left()) / step)), 0, int(points_.size()) - 1);
}

QString TrafficGraph::point_text(int x) const {
    const int i = point_at(x);
    if (i < 0)
        return {};
    const TrafficHistory::Point& p = points_[std::size_t(i)];
    // The last point is 0 seconds back; of 300 points of 1 second each, the first is 299 back and
    // reads "4 min ago".
    const long long ago = static_cast<long long>(points_.size() - 1 - std::size_t(i)) * seconds_;
    if (!p.known)
        return age_text(ago) + QStringLiteral(": no data (tor was not followed)");
    return age_text(ago) + QStringLiteral(": down ") + q(rate_text(p.read)) +
           QStringLiteral(", up ") + q(rate_text(p.written));
}

void TrafficGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), colors_[Color::PANEL]);
    const QRect area = plot_area();
    painter.setPen(colors_[Color::BORDER]);
    painter.drawRect(area);
    // Grid and the scale's labels.
    painter.setPen(colors_[Color::MUTED]);
    for (int i = 0; i <= GRID_LINES; ++i) {
        // Multiplied before the whole-number division: at a height of 150 the top line lies the
        // full 150 up, not 4 times 37.
        const int y = area.bottom() - area.height() * i / GRID_LINES;
        if (i > 0 && i < GRID_LINES) {
            painter.setPen(colors_[Color::BORDER]);
            painter.drawLine(area.left(), y, area.right(), y);
            painter.setPen(colors_[Color::MUTED]);
        }
        const QString label = q(rate_text(top_ * i / GRID_LINES));
        painter.drawText(
            QRect(0, y - fontMetrics().height() / 2, area.left() - 6, fontMetrics().height()),
            Qt::AlignRight | Qt::AlignVCenter, label);
    }
    // Counts the length of the oldest point too, so 300 points of 1 second are labelled "5 min
    // ago".
    const long long span = static_cast<long long>(points_.size()) * seconds_;
    painter.drawText(QRect(area.left(), area.bottom() + 3, area.width(), fontMetrics().height()),
                     Qt::AlignLeft, age_text(span));
    painter.drawText(QRect(area.left(), area.bottom() + 3, area.width(), fontMetrics().height()),
                     Qt::AlignRight, QStringLiteral("now"));
    // Under two points there is no line to draw, and for one the step below would divide by zero.
    if (points_.size() < 2)
        return;
    const double step = double(area.width()) / double(points_.size() - 1);
    auto y_of = [&](double v) { return area.bottom() - std::min(1.0, v / top_) * area.height(); };
    // One path a line; a gap ends a stretch, so no line crosses it.
    auto draw = [&](bool read, Color color) {
        QPainterPath path;
        bool open = false;
        for (std::size_t i = 0; i < points_.size(); ++i) {
            const TrafficHistory::Point& p = points_[i];
            if (!p.known) {
                open = false;
                continue;
            }
            const QPointF at(area.left() + step * double(i), y_of(read ? p.read : p.written));
            if (open)
                path.lineTo(at);
            else
                path.moveTo(at);
            open = true;
        }
        // At most one pixel wide, Qt draws the line with its fast line
        // drawer; a wider pen is stroked into an outline and filled, about
        // 20 times the work for a span's 300 points at full width.
        painter.setPen(QPen(colors_[color], 1));
        painter.drawPath(path);
    };
    painter.setRenderHint(QPainter::Antialiasing);
    // Upload goes first, so that download lies on top where the two cross.
    draw(false, Color::MUTED);
    draw(true, Color::ACCENT);
}

void TrafficGraph::mouseMoveEvent(QMouseEvent* event) {
    const QString text = point_text(int(event->position().x()));
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPosition().toPoint(), plain_tooltip(text), this);
}

void TrafficGraph::leaveEvent(QEvent*) {
    QToolTip::hideText();
}

}  // namespace dudirid
