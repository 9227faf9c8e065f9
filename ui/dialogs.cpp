#include "ui/dialogs.hpp"

#include <QMessageBox>

namespace dudirid {

void MessageBoxDialogs::error(const QString& title, const QString& text) {
    QMessageBox::critical(parent_, title, text);
}

bool MessageBoxDialogs::ask_yes_no(const QString& title, const QString& text) {
    return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace dudirid
