#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/accessibility.hpp"
#include "app/dialogs.hpp"
#include "app/dudirid_app.hpp"
#include "app/premap.hpp"
#include "app/startup_environment.hpp"
#include "system/failure.hpp"

int main(int argc, char** argv) {
    // Kept before Qt takes its own options out of argv; the relaunch passes
    // them on unchanged.
    std::vector<std::string> args(argv + 1, argv + argc);

    dudirid::pad_heap_growth(dudirid::WINDOW_HEAP_BYTES);
    dudirid::ProgramApplication app(argc, argv);
    dudirid::premap_heap_top();

    QWidget root;
    dudirid::MessageBoxDialogs dialogs(&root);
    dudirid::AppContext context{dudirid::Paths::from_executable(), args, &dialogs,
                                [](int status) { QCoreApplication::exit(status); }};
    try {
        dudirid::DudiridApp dudirid(&root, std::move(context));
        dudirid::install_secret_text_filter();
        root.show();
        dudirid::prefault_back_buffer(&root);
        return QApplication::exec();
    } catch (const dudirid::Failure& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
