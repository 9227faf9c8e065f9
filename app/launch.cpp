#include <signal.h>

#include <QApplication>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/askpass.hpp"
#include "app/display_access.hpp"
#include "app/dudirid_app.hpp"
#include "app/startup_environment.hpp"
#include "system/command.hpp"
#include "system/text.hpp"
#include "ui/accessibility.hpp"
#include "ui/dialogs.hpp"

int main(int argc, char** argv) {
    // sudo asking for the password of one of the program's commands.
    if (dudirid::is_askpass_start(argc, argv))
        return dudirid::run_askpass(argc, argv);
    // Only sudo's helper may see the marker, never a child of this instance.
    ::unsetenv(dudirid::ASKPASS_COMMAND_VAR);

    // The program reads no option, and Qt gets none: -reverse, -platform or
    // -display would change the window behind the user's back. The relaunch
    // passes every argument on unchanged.
    std::vector<std::string> args(argv + 1, argv + argc);
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};

    // A relaunched instance writes its standard error into a pipe that the
    // instance which started it reads; should that one be gone, a warning
    // must not end the program. Child processes get the default back.
    ::signal(SIGPIPE, SIG_IGN);

    // Before Qt, which may switch the locale to UTF-8.
    dudirid::keep_locale_encoding();
    dudirid::ProgramApplication app(qt_argc, qt_argv);

    QWidget root;
    dudirid::MessageBoxDialogs dialogs(&root);
    dudirid::AppContext context{dudirid::Paths::from_executable(), args, &dialogs,
                                [](int status) { QCoreApplication::exit(status); }};
    std::unique_ptr<dudirid::DudiridApp> window = dudirid::open_window(&root, std::move(context));
    if (!window)
        return 1;
    dudirid::install_secret_text_filter();
    root.show();
    const int status = QApplication::exec();
    dudirid::RootDisplayAccess::end_of_root_instance();
    return status;
}
