#pragma once

#include <QString>
#include <QStringList>

#include "ui/widgets.hpp"

namespace dudirid {

// A log: lines are only ever added at the end, and each must be on screen
// before the call that logs it returns. What makes that cheap lives here and
// nowhere else; editors are plain text areas.
class LogView : public TextArea {
    Q_OBJECT
  public:
    LogView(QWidget* parent, const Colors& colors, int lines);

    // One message: its trailing white space dropped, a line feed added,
    // inserted after anything the user typed, scrolled into view and drawn
    // at once, handling no input and no timers meanwhile.
    void add_line(const QString& msg);
    // Several messages, each as add_line takes one, in one insert and one
    // redraw.
    void add_lines(const QStringList& msgs);

    // Inserts at the very end, after anything the user typed.
    void append(const QString& text);
    // Scrolls so that the end of the text is visible.
    void scroll_to_end();

  private:
    // `text` appended, scrolled into view and drawn at once.
    void show_appended(const QString& text);
};

}  // namespace dudirid
