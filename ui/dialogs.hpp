#pragma once

#include <QString>
#include <exception>

class QWidget;

// Modal dialogs and tooltips: the one place that decides how text, also
// text from outside the program, is shown in them.
namespace dudirid {

// Every modal dialog of the program goes through this, so handler tests can
// script the answers.
class Dialogs {
  public:
    virtual ~Dialogs() = default;
    virtual void error(const QString& title, const QString& text) = 0;
    // True when the user answers yes.
    virtual bool ask_yes_no(const QString& title, const QString& text) = 0;
    // A file to write, picked by the user starting at `suggested`; empty
    // when the choice was cancelled.
    virtual QString save_path(const QString& title, const QString& suggested) = 0;
    // An existing file to read, picked by the user starting at `suggested`;
    // empty when the choice was cancelled.
    virtual QString open_path(const QString& title, const QString& suggested) = 0;
};

// A tooltip that shows `text` as it is: text from outside the program (tor,
// a file, a pasted line) never renders as markup or a link. Every tooltip
// that may hold such text goes through this.
QString plain_tooltip(const QString& text);

// The real thing: modal message boxes over the main window, their text
// always plain.
class MessageBoxDialogs : public Dialogs {
  public:
    explicit MessageBoxDialogs(QWidget* parent) : parent_(parent) {}
    void error(const QString& title, const QString& text) override;
    bool ask_yes_no(const QString& title, const QString& text) override;
    QString save_path(const QString& title, const QString& suggested) override;
    QString open_path(const QString& title, const QString& suggested) override;

  private:
    QWidget* parent_;
};

// Runs a handler's work. A failure of it (an exception carrying the plain
// message) becomes the error dialog titled after the action, and what was
// done before the failure stays done. Returns whether the work finished.
template <class Work>
bool run_or_report(Dialogs& dialogs, const QString& title, Work&& work) {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        dialogs.error(title, QString::fromUtf8(e.what()));
        return false;
    }
}

}  // namespace dudirid
