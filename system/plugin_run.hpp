#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Running a plugin: whether its Python has a module, and a test-run that
// reads the plugin's output for a window of time and then stops it.
namespace dudirid {

// Python's isolated mode: the working folder (which may be anyone's, as
// root under sudo), the user's site folder and PYTHON* variables never put
// code on the module path.
inline constexpr const char* PYTHON_ISOLATED = "-I";

// Asks `python` (a full path) whether it can import `module`. The name goes
// in as an argument, never as code.
bool python_can_import(const std::string& python, const std::string& module);

// Runs `argv` with its output and errors merged and hands each line, in the
// locale's encoding decoded and without trailing white space, to `line`,
// until the program ends, `window` has passed or `canceled` says so (asked
// between short waits). No way out leaves the program running unsignalled.
void test_run(const std::vector<std::string>& argv, std::chrono::steady_clock::duration window,
              const std::function<bool()>& canceled,
              const std::function<void(const std::string&)>& line);

}  // namespace dudirid
