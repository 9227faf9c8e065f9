#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/accessibility.hpp"
#include "app/dialogs.hpp"
#include "app/dudirid_app.hpp"
#include "app/premap.hpp"
#include "system/failure.hpp"

namespace {

// Qt chooses its platform theme from the desktop's name, and on GNOME-like
// desktops loads the GTK theme: slow to start, heavy, and its colours are
// replaced anyway. The desktop's name is hidden while Qt starts and put back
// at once, so child processes still see the environment unchanged.
class HiddenDesktopName {
  public:
    HiddenDesktopName() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.emplace_back(value != nullptr ? std::optional<std::string>(value)
                                                 : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~HiddenDesktopName() {
        for (std::size_t i = 0; i < std::size(kNames); ++i)
            if (saved_[i])
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
    }
    HiddenDesktopName(const HiddenDesktopName&) = delete;
    HiddenDesktopName& operator=(const HiddenDesktopName&) = delete;

  private:
    static constexpr const char* kNames[] = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"};
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace

int main(int argc, char** argv) {
    // Kept before Qt takes its own options out of argv; the relaunch passes
    // them on unchanged.
    std::vector<std::string> args(argv + 1, argv + argc);

    dudirid::pad_heap_growth(dudirid::WINDOW_HEAP_BYTES);
    std::optional<HiddenDesktopName> hidden(std::in_place);
    QApplication app(argc, argv);
    hidden.reset();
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
        return app.exec();
    } catch (const dudirid::Failure& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
