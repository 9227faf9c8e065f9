#pragma once

#include <QApplication>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dudirid {

// Environment that only Qt's start-up should see. Qt reads these while the
// application object is made; they are put back at once, so child processes
// still see the environment unchanged.
//  - Qt chooses its platform theme from the desktop's name, and on GNOME-like
//    desktops loads the GTK theme: slow to start, heavy, and its colours are
//    replaced anyway. The desktop's name is hidden.
//  - Through X shared memory, Qt waits for the X server before it paints
//    over pixels it has handed over, a round trip for nearly every log line.
//    A log line's few pixels travel as cheaply in the request itself, so
//    Qt is told not to use it.
//  - With the GLib event loop, every event Qt posts (a log line posts two)
//    wakes the loop with a system call, several microseconds each on virtual
//    machines; Qt's own loop makes that call once until the loop runs.
// The two switches are left as they are when already set. Made just before
// the application object and dropped right after it.
class StartupEnvironment {
  public:
    StartupEnvironment();
    ~StartupEnvironment();
    StartupEnvironment(const StartupEnvironment&) = delete;
    StartupEnvironment& operator=(const StartupEnvironment&) = delete;

  private:
    void change(const char* name, const char* value);

    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The application object, made with that environment: the program, the
// benchmarks that show its window and the tests that need its drawing path
// all start Qt through it.
class ProgramApplication {
  public:
    ProgramApplication(int& argc, char** argv);

  private:
    std::optional<StartupEnvironment> environment_{std::in_place};
    QApplication app_;
};

}  // namespace dudirid
