#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Running commands: run_cmd and its sudo route, what a command did, and
// how a command is named in messages.
namespace dudirid {

// What a command did: its exit status (minus the signal number when a signal
// ended it, 999 when it could not be run or its output is not text) and what
// it printed, or the failure text with 999.
struct CmdResult {
    int rc = 0;
    std::string out;
    // The command was ended at its time limit; `out` holds what it printed.
    bool timed_out = false;
    // The command was ended on RunOptions::cancel; `out` holds what it
    // printed until then.
    bool canceled = false;
};

class Cancellation;

inline constexpr int RC_NOT_RUN = 999;

struct RunOptions {
    // Put "sudo" in front unless the program already runs as root. A sudo
    // command (this prefix or a vector that starts with "sudo") asks for a
    // password through the askpass program below, never on a terminal.
    bool sudo = false;
    // Leave the last argument (a secret) out of the failure text.
    bool redact_last = false;
    // On exit status 0 return standard output alone, dropping what the
    // command wrote to its error stream.
    bool stdout_only = false;
    // Output that is not text in the locale's encoding is read as UTF-8,
    // each invalid sequence as U+FFFD, instead of failing: for a command
    // that quotes bytes of a file that may hold anything.
    bool lossy = false;
    // Return the output's bytes as they are, neither decoded nor with their
    // line ends changed (a file's own content), whatever the exit status.
    bool raw_output = false;
    // Run as this user: a program running as root gives up root in the
    // child, any other asks sudo ("sudo -u USER"), unless it is that user.
    std::string as_user = {};
    // Bytes for the command's standard input, which then ends; without them
    // the command reads the program's own.
    std::optional<std::string> input = std::nullopt;
    // After this long the command is ended with its whole process group
    // (SIGTERM, then SIGKILL) and the result is `timed_out`; zero: no limit.
    std::chrono::milliseconds time_limit{0};
    // Hears each line of the output (standard output and error together,
    // else standard output) as the command writes it, before the command
    // ends: its bytes as written, without the line end (LF, CR LF or a lone
    // CR), a last unfinished line at the end. The result is the same with
    // or without it.
    std::function<void(std::string_view line)> on_line = {};
    // Once canceled, the command is ended with its whole process group as
    // at the time limit, and the result, with `canceled` set, holds what it
    // printed until then.
    const Cancellation* cancel = nullptr;
};

// Runs one command to its end (or its time limit, or until canceled),
// without a shell. Never throws.
CmdResult run_cmd(const std::vector<std::string>& cmd, RunOptions options = {});

// sudo runs every command of a non-root program as "sudo -A": when it needs
// the user's password it starts this program to ask for it in a window,
// with the address of the gate (system/askpass_gate.hpp) that tells it the
// command to show in ASKPASS_COMMAND_VAR and sudo's prompt as its one
// argument. Unless set, it is the running executable, whose main()
// turns into that dialog. Empty when it cannot be found.
void set_askpass_program(const std::string& path);
std::string askpass_program();
inline constexpr const char* ASKPASS_COMMAND_VAR = "DUDIRID_ASKPASS_FOR";

// Added to the output of a sudo command that sudo refused, so every message
// made from it says what to do instead.
inline constexpr const char* RUN_AS_ADMIN_HINT = "To work as root without sudo, use Run as Admin.";

// Whether `text` holds a line in which sudo says it could not authenticate
// the user (the password dialog cancelled, wrong passwords, no terminal or
// askpass program) or will not let them run the command.
bool sudo_refused(std::string_view text);

// The message of a failed command: what it printed, stripped, with bytes
// that are not UTF-8 as U+FFFD; or, when it printed nothing, `fallback` and
// its exit status: "Write failed (rc=1)".
std::string command_message(const CmdResult& r, const std::string& fallback);

// The command as a person reads it in a shell: arguments joined by blanks,
// each one that holds more than letters, digits and -_./:=@%+, in single
// quotes.
std::string shell_line(const std::vector<std::string>& cmd);

// ['sudo', 'cat', '/etc/tor/torrc']: each argument in single quotes, with
// backslash escapes for quotes, backslashes and control characters, and
// bytes that are not UTF-8 as \xNN.
std::string format_cmd_list(const std::vector<std::string>& cmd);

}  // namespace dudirid
