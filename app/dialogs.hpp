#pragma once

#include <QString>

class QWidget;

namespace dudirid {

// Every modal dialog of the program goes through this, so handler tests can
// script the answers.
class Dialogs {
  public:
    virtual ~Dialogs() = default;
    virtual void error(const QString& title, const QString& text) = 0;
    // True when the user answers yes.
    virtual bool ask_yes_no(const QString& title, const QString& text) = 0;
};

// The real thing: modal message boxes over the main window.
class MessageBoxDialogs : public Dialogs {
  public:
    explicit MessageBoxDialogs(QWidget* parent) : parent_(parent) {}
    void error(const QString& title, const QString& text) override;
    bool ask_yes_no(const QString& title, const QString& text) override;

  private:
    QWidget* parent_;
};

}  // namespace dudirid
