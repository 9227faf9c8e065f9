#pragma once

#include <QPoint>
#include <optional>

class QWidget;

namespace dudirid {

// Where a top-level window stood when it was hidden, from the X server
// itself, so that showing it again puts it back there. Qt's own idea of the
// position is kept when it is right; it is not under Xwayland on weston,
// whose window manager also puts a window it maps again up and left of
// where it was.
class WindowPlace {
  public:
    // Call just before hiding the window.
    void remember(const QWidget& window);
    // Shows it again, where it was.
    void show_again(QWidget& window);

  private:
    std::optional<QPoint> where_;  // the window's inside, on the screen
};

}  // namespace dudirid
