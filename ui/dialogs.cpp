#include "ui/dialogs.hpp"

#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTextDocument>

namespace dudirid {

namespace {

// A message box that shows its text as plain text and takes its answer only
// from a click, Return, Space or Escape on it, or Alt with a button's
// mnemonic: the stock box presses a button for its bare letter, so a "y"
// typed into an editor as the question pops up would answer it.
class PlainMessageBox : public QMessageBox {
  public:
    PlainMessageBox(QWidget* parent, Icon icon, const QString& title, const QString& text,
                    StandardButtons buttons)
        : QMessageBox(icon, title, text, buttons, parent) {
        setTextFormat(Qt::PlainText);
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        const bool bare =
            (event->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) == 0;
        if (bare && !event->text().isEmpty() && event->text().at(0).isPrint()) {
            event->accept();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
};

}  // namespace

QString plain_tooltip(const QString& text) {
    // A tooltip renders whatever looks like markup; escaped and wrapped it
    // shows every character as it is. Other text is shown as it is already.
    if (!Qt::mightBeRichText(text))
        return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void MessageBoxDialogs::error(const QString& title, const QString& text) {
    PlainMessageBox box(parent_, QMessageBox::Critical, title, text, QMessageBox::Ok);
    box.exec();
}

bool MessageBoxDialogs::ask_yes_no(const QString& title, const QString& text) {
    PlainMessageBox box(parent_, QMessageBox::Question, title, text,
                        QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QString MessageBoxDialogs::save_path(const QString& title, const QString& suggested) {
    return QFileDialog::getSaveFileName(parent_, title, suggested);
}

QString MessageBoxDialogs::open_path(const QString& title, const QString& suggested) {
    return QFileDialog::getOpenFileName(parent_, title, suggested);
}

}  // namespace dudirid
