// Linked into the program only when it is built with the sanitizers.
//
// "Run as Admin" starts the root instance through pkexec, which clears the
// environment, so that instance never sees the LSAN_OPTIONS (and their
// suppressions file) every other run of the test suite is given. Leaks that
// libraries outside the program keep until exit are named here instead.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n";
}
