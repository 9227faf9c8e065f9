#include "system/plugin_run.hpp"

#include <algorithm>

#include "system/child.hpp"
#include "system/command.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

// How soon a test-run sees that it was canceled.
constexpr std::chrono::milliseconds CANCEL_LATENCY{50};

}  // namespace

bool python_can_import(const std::string& python, const std::string& module) {
    if (python.empty())
        return false;
    CmdResult r = run_cmd({python, PYTHON_ISOLATED, "-c",
                           "import importlib, sys; importlib.import_module(sys.argv[1])", module});
    return r.rc == 0;
}

void test_run(const std::vector<std::string>& argv, std::chrono::steady_clock::duration window,
              const std::function<bool()>& canceled,
              const std::function<void(const std::string&)>& line) {
    MergedChild child(argv);
    // It is signalled on every way out, before the caller may ask anything.
    struct Stop {
        MergedChild& child;
        ~Stop() { child.terminate(); }
    } stop{child};
    const Clock::time_point deadline = Clock::now() + window;
    const LocaleDecoder decoder;
    LineReader reader(child.fd());
    std::string raw;
    // Cancel ends the reading as the window's end does.
    while (!canceled()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        const LineReader::Status got = reader.next(raw, std::min(deadline, now + CANCEL_LATENCY));
        if (got == LineReader::Status::End)
            break;
        if (got == LineReader::Status::Line)
            line(rstrip(decoder.decode(raw)));
    }
}

}  // namespace dudirid
