#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QPushButton;

namespace dudirid {

// The line in the Main page's banner card while work runs: what runs and
// for how long ("Installing tor and torsocks with apt… 12 s"), with Cancel
// where the work may be stopped. Hidden otherwise.
class BusyLine : public QWidget {
    Q_OBJECT
  public:
    explicit BusyLine(QWidget* parent);

    // Shows `doing` and the whole seconds since `started`.
    void show_work(const QString& doing, bool cancelable, const QElapsedTimer& started);
    void clear();

    // The text as shown, for tests and assistive tools.
    QString text() const;
    QPushButton* cancel_button() const { return cancel_; }

  signals:
    void cancel_clicked();

  private:
    void tick();

    QLabel* label_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QString doing_;
    QElapsedTimer started_;
    QTimer ticker_;
};

// The whole window while a handler runs. It takes no user input (clicks,
// keys, the wheel, shortcuts), the windows a flow opens for itself (its
// questions) excepted, and a few widgets let through (the busy line's Cancel,
// the page tabs that lead to it). While work runs, the busy cursor shows.
// Nothing is disabled: the widgets keep their look.
class WindowHold : public QObject {
    Q_OBJECT
  public:
    explicit WindowHold(QWidget* window);
    ~WindowHold() override;
    WindowHold(const WindowHold&) = delete;
    WindowHold& operator=(const WindowHold&) = delete;

    // Holds the main window and every window shown at this moment.
    void set_held(bool held);
    bool held() const { return held_; }
    // The busy cursor over every window.
    void set_working(bool working);
    // Takes input while the window is held.
    void let_through(QWidget* widget);
    // Runs instead of closing when the main window is asked to close while
    // held (the close itself is refused).
    void on_close_request(std::function<void()> ask) { close_request_ = std::move(ask); }
    // Runs on Escape in a held window (what Cancel does, for the keyboard).
    void on_escape(std::function<void()> escape) { escape_ = std::move(escape); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool is_held_window(const QWidget* window) const;
    bool let_through_widget(const QWidget* widget) const;

    QWidget* window_;
    bool held_ = false;
    bool cursor_set_ = false;
    std::vector<QPointer<QWidget>> held_windows_;
    std::vector<QPointer<QWidget>> let_through_;
    std::function<void()> close_request_;
    std::function<void()> escape_;
};

}  // namespace dudirid
