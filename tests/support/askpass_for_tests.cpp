// Compiled into every test. A test binary is not the program, so sudo's
// password helper (by default the running executable) is the built program,
// or what tests/sudo/as-test-user.sh names: the test user's own copy of it,
// or a helper that refuses when no test expects a question.
#include <cstdlib>

#include "system/command.hpp"

namespace {

[[maybe_unused]] const bool askpass_set = [] {
    const char* given = std::getenv("DUDIRID_TEST_ASKPASS");
    dudirid::set_askpass_program(given != nullptr && *given != '\0'
                                     ? std::string(given)
                                     : std::string(DUDIRID_BUILD_DIR "/dudirid"));
    return true;
}();

}  // namespace
