/*
 * Changes a few environment variables while Qt's application object is made, recording each old
 * value first so that the destructor can put it back.
 */
#include "app/startup_environment.hpp"

#include <cstdlib>

namespace dudirid {

namespace {
constexpr const char* kHidden[] = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"};
constexpr const char* kNoSharedMemory = "QT_XCB_NO_MITSHM";
constexpr const char* kNoGlib = "QT_NO_GLIB";
}  // namespace

StartupEnvironment::StartupEnvironment() {
    for (const char* name : kHidden)
        change(name, nullptr);
    for (const char* name : {kNoSharedMemory, kNoGlib})
        if (std::getenv(name) == nullptr)
            change(name, "1");
}

StartupEnvironment::~StartupEnvironment() {
    for (const auto& [name, value] : saved_)
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
}

void StartupEnvironment::change(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // An unset variable is saved as nullopt, distinct from an empty one, so the destructor knows
    // which to unset.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ProgramApplication::ProgramApplication(int& argc, char** argv) : app_(argc, argv) {
    // environment_ is declared before app_, so the changes were in place when QApplication was
    // built; swapping the members would break that.
    environment_.reset();
}

}  // namespace dudirid
