// Linked into the program only when it is built with the sanitizers.
//
// "Run as Admin" starts the root instance through pkexec, which clears the
// environment, so that instance never sees the ASAN_OPTIONS every other run
// of the test suite is given. Without them LeakSanitizer reports what Qt's
// libraries still hold at exit, and the instance ends with status 23 instead
// of the status the program chose.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
