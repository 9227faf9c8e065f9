#include "app/askpass.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/startup_environment.hpp"
#include "system/askpass_gate.hpp"
#include "system/command.hpp"
#include "system/fd.hpp"
#include "system/secrets.hpp"
#include "ui/accessibility.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace dudirid {

namespace {

// Overwrites the text's own buffer; only meaningful when nothing else
// shares it.
void wipe(QString& s) {
    if (!s.isEmpty())
        dudirid::wipe(s.data(), static_cast<std::size_t>(s.size()) * sizeof(QChar));
    s.clear();
}

void wipe(QByteArray& b) {
    if (!b.isEmpty())
        dudirid::wipe(b.data(), static_cast<std::size_t>(b.size()));
    b.clear();
}

}  // namespace

bool is_askpass_start(int argc, char** /*argv*/) {
    return argc == 2 && std::getenv(ASKPASS_COMMAND_VAR) != nullptr;
}

int run_askpass(int argc, char** argv) {
    // Standard output is sudo's pipe: only the answer goes there, through a
    // descriptor of its own. Whatever Qt or a library prints goes nowhere,
    // since standard error would end up in the command's output.
    const int answer = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (answer < 0 || null_fd < 0)
        return 1;
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
    // sudo gone: the write fails instead of ending the program.
    ::signal(SIGPIPE, SIG_IGN);

    // Only a helper of a sudo that a running instance started learns the
    // command from that instance; any other caller gets no window.
    const std::optional<std::string> asked_for =
        askpass_command_from(std::getenv(ASKPASS_COMMAND_VAR));
    ::unsetenv(ASKPASS_COMMAND_VAR);
    if (!asked_for) {
        ::close(answer);
        return 1;
    }
    const QString prompt = stripped(QString::fromLocal8Bit(argc > 1 ? argv[1] : ""));
    const QString command = qs(*asked_for);

    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    ProgramApplication app(qt_argc, qt_argv);
    install_secret_text_filter();

    const Colors colors;
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("askpass"));
    dialog.setWindowTitle(QStringLiteral("Administrator password"));
    // The main window waits for sudo meanwhile; the question must not
    // hide behind it.
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    apply_dark_theme(&dialog, colors);

    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    QLabel* prompt_label = make_label(&dialog, prompt);
    prompt_label->setObjectName(QStringLiteral("askpassPrompt"));
    layout->addWidget(prompt_label);

    auto* command_row = new QHBoxLayout;
    command_row->setSpacing(8);
    command_row->addWidget(make_label(&dialog, QStringLiteral("Command:"), "Muted"), 0,
                           Qt::AlignTop);
    QLabel* command_label = make_label(&dialog, command);
    command_label->setObjectName(QStringLiteral("askpassCommand"));
    command_label->setFont(fixed_font(10));
    command_label->setWordWrap(true);
    command_row->addWidget(command_label, 1);
    layout->addLayout(command_row);

    auto* entry_row = new QHBoxLayout;
    entry_row->setSpacing(6);
    auto* entry = new QLineEdit(&dialog);
    entry->setObjectName(QStringLiteral("askpassEntry"));
    entry->setAccessibleName(QStringLiteral("Administrator password"));
    // Masked: the password must not be readable off the screen.
    entry->setEchoMode(QLineEdit::Password);
    entry->setMinimumWidth(entry->fontMetrics().horizontalAdvance(u'0') * 32);
    entry_row->addWidget(entry, 1);
    entry_row->addWidget(
        make_show_toggle(&dialog, entry, QStringLiteral("Show administrator password")));
    layout->addLayout(entry_row);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    QPushButton* cancel = make_button(&dialog, QStringLiteral("Cancel"));
    QPushButton* ok = make_button(&dialog, QStringLiteral("OK"), "Accent");
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);

    entry->setFocus();
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    const bool accepted = dialog.exec() == QDialog::Accepted;

    QString typed = entry->text();
    // The entry lets go of its copy, so `typed` holds the only one.
    entry->clear();
    if (!accepted) {
        wipe(typed);
        ::close(answer);
        return 1;
    }
    QByteArray bytes = typed.toUtf8();
    wipe(typed);
    const bool sent = write_all(answer, std::string_view(bytes.constData(),
                                                         static_cast<std::size_t>(bytes.size()))) &&
                      write_all(answer, "\n");
    wipe(bytes);
    ::close(answer);
    return sent ? 0 : 1;
}

}  // namespace dudirid
