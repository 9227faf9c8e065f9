#pragma once
#include <QString>
#include <QWidget>
#include <vector>

#include "system/monitor_values.hpp"
#include "ui/theme.hpp"

// tor's traffic drawn as two lines, download and upload, over one span of
// points; a gap in the points stays a gap in the lines. The scale follows
// the largest value shown, and the pointer's point is told in a tooltip.
namespace dudirid {

class TrafficGraph : public QWidget {
  public:
    TrafficGraph(const Colors& colors, QWidget* parent = nullptr);
    // The points, oldest first, each `seconds` long; the last ends now.
    void set_points(std::vector<TrafficHistory::Point> points, int seconds);
    const std::vector<TrafficHistory::Point>& points() const { return points_; }
    // The top of the scale, in bytes per second.
    double scale_top() const { return top_; }
    // What the tooltip says for the point under x (widget coordinates).
    QString point_text(int x) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    QRect plot_area() const;
    int point_at(int x) const;
    const Colors& colors_;
    std::vector<TrafficHistory::Point> points_;
    int seconds_ = 1;
    double top_ = 1024;
};

// The top of a scale that shows `largest`: 1, 2 or 5 times a power of 1024
// times a power of ten, never under 1 KiB/s.
double nice_scale_top(double largest);

}  // namespace dudirid
