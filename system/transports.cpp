/*
 * Tells whether a pluggable transport program is there, speaks tor's managed-proxy protocol and
 * may be started under tor's AppArmor rules. A fixed table maps transport names to programs.
 * probe_transport starts a program with the environment tor would give it, lets read_answer judge
 * the lines it prints, and then ends the child before removing its state folder; that order
 * matters. Separately, apparmor_allows goes through the rule files line by line and matches each
 * path glob by turning it into a regular expression.
 */
#include "system/transports.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "system/child.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"
#include "system/text.hpp"
#include "system/torrc_ports.hpp"

// POSIX leaves this declaration to the program; probe_transport copies the child's environment
// from it.
extern char** environ;

namespace dudirid {

namespace {

constexpr const char* OBFS4PROXY = "/usr/bin/obfs4proxy";

// Everything below the state folder a transport may have written.
void remove_tree(const std::string& dir) {
    ::nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int type, FTW*) {
            // FTW_DEPTH reports a folder after its contents, as FTW_DP, so it is empty by the time
            // rmdir runs. FTW_PHYS does not follow links: a link is removed itself and its target
            // stays.
            if (type == FTW_DP)
                ::rmdir(path);
            else
                ::unlink(path);
            // Zero keeps the walk going, so one entry that cannot be removed does not save the
            // others.
            return 0;
        },
        8, FTW_DEPTH | FTW_PHYS);
}

// The first absolute path wins: XDG_RUNTIME_DIR, then TMPDIR, then /tmp. Unset, empty and relative
// values are passed over.
std::string state_parent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return runtime;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

// The first word of `line` and the rest after one blank.
std::pair<std::string_view, std::string_view> split_word(std::string_view line) {
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        return {line, {}};
    return {line.substr(0, sp), line.substr(sp + 1)};
}

// Reads until a line settles the matter, the output ends or time runs out. `deadline` is a fixed
// point in time, so a program that keeps printing cannot stretch it; `limit` only serves the
// message, where 5000 ms become "5 s".
ProbeResult read_answer(int fd, const std::string& transport, Clock::time_point deadline,
                        std::chrono::milliseconds limit) {
    LineReader reader(fd);
    std::string line;
    std::string last_words;
    for (;;) {
        LineReader::Status s = reader.next(line, deadline);
        if (s == LineReader::Status::Timeout)
            return {ProbeResult::State::failed,
                    "no answer within " + std::to_string(limit.count() / 1000) + " s"};
        if (s == LineReader::Status::End)
            return {ProbeResult::State::failed, last_words.empty()
                                                    ? "it ended without answering"
                                                    : "it ended without a method: " + last_words};
        auto [word, rest] = split_word(line);
        if (word == "CMETHOD") {
            auto [name, after] = split_word(rest);
            // A method line for some other transport settles nothing, and reading goes on.
            if (name == transport)
                return {ProbeResult::State::answers, std::string(after)};
        } else if (word == "CMETHOD-ERROR") {
            auto [name, why] = split_word(rest);
            if (name == transport)
                return {ProbeResult::State::refuses, std::string(why)};
        } else if (word == "ENV-ERROR" || word == "VERSION-ERROR" || word == "PROXY-ERROR") {
            // These errors concern the whole program and name no transport, so the full line is
            // kept as the reason.
            return {ProbeResult::State::refuses, line};
        } else if (word == "CMETHODS" && rest == "DONE") {
            // The program has finished its list. Had the wanted method been in it, the function
            // would have returned already.
            return {ProbeResult::State::refuses, "it offers no method called " + transport};
        } else if (line.size() <= 200) {
            // Kept for the case that the program ends early: after "VERSION 1" and nothing more,
            // the message closes with that line. Longer lines are left out to keep the message
            // short.
            last_words = line;
        }
    }
}

// Returns only once the child is reaped, so that no zombie remains and nobody is left writing to
// the state folder.
void end_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    // 100 rounds of 10 ms give the child about a second to leave by itself before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs; only its own pid means it has ended and
        // been reaped.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return;
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait, so EINTR starts it again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

const std::vector<Transport>& known_transports() {
    // Built once and never changed, which is why find_transport can hand out pointers into it that
    // stay valid.
    static const std::vector<Transport> table = {
        {"obfs4", "obfs4proxy", OBFS4PROXY, "", true},
        {"meek_lite", "obfs4proxy", OBFS4PROXY, "", true},
        {"snowflake", "snowflake-client", "/usr/bin/snowflake-client", "", true},
        {"webtunnel", "", "", "not packaged in Debian 12", true},
        {"obfs2", "obfs4proxy", OBFS4PROXY, "", false},
        {"obfs3", "obfs4proxy", OBFS4PROXY, "", false},
        {"scramblesuit", "obfs4proxy", OBFS4PROXY, "", false},
    };
    return table;
}

// Names must match exactly, case included. Transports that are not listed are found too; an
// unknown name gives null.
const Transport* find_transport(std::string_view name) {
    for (const Transport& t : known_transports())
        if (t.name == name)
            return &t;
    return nullptr;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // The file type has to be checked as well, because X_OK also succeeds on a folder that may be
    // searched.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

ProbeResult probe_transport(const std::string& program, const std::string& transport,
                            std::chrono::milliseconds limit) {
    // posix_spawn does not look in PATH; a relative name would depend on the folder this process
    // happens to be in.
    if (program.empty() || program[0] != '/')
        return {ProbeResult::State::failed, "not an absolute path: " + program};
    if (!is_executable_file(program))
        return {ProbeResult::State::failed, "no executable program at " + program};
    std::string state = state_parent() + "/dudirid-pt-XXXXXX";
    // mkdtemp writes the name it made over the X's in `state`, so from here on the string is the
    // real path. The folder gets mode 0700.
    if (!::mkdtemp(state.data()))
        return {ProbeResult::State::failed, errno_text(errno, state)};
    ProbeResult result;
    try {
        // `in` becomes the child's standard input and `out` its standard output.
        Pipe in, out;
        open_pipe(in);
        open_pipe(out);
        std::vector<std::string> env_strings;
        // Inherited TOR_PT_ variables (the prefix is 7 characters long) are left out, so that the
        // ones set below are not contradicted by a second copy.
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 7) != "TOR_PT_")
                env_strings.emplace_back(*e);
        env_strings.push_back("TOR_PT_MANAGED_TRANSPORT_VER=1");
        env_strings.push_back("TOR_PT_CLIENT_TRANSPORTS=" + transport);
        env_strings.push_back("TOR_PT_STATE_LOCATION=" + state);
        env_strings.push_back("TOR_PT_EXIT_ON_STDIN_CLOSE=1");
        std::vector<char*> envp;
        // Pointers are taken only after the last push_back: a growing vector moves its strings and
        // would leave earlier pointers dangling.
        for (std::string& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string arg0 = program;
        char* argv[] = {arg0.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
        // Error output is thrown away; only lines on standard output reach read_answer.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        // A blocked or ignored signal stays so across exec. Emptying the mask and restoring the
        // defaults lets the child react to the SIGTERM of end_child as a freshly started program
        // would.
        sigemptyset(&none);
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // Without these flags the two signal sets above would have no effect.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns its error number and does not promise to set errno, so `err` goes
        // into the message.
        if (err != 0) {
            result = {ProbeResult::State::failed, errno_text(err, program)};
        } else {
            // The parent gives up its copies of the child's ends. While it held out.write, the
            // pipe would never report its end and an early exit would look like a timeout.
            in.read.reset();
            out.write.reset();
            // Caught here and not left to the outer handler, which would skip end_child and leave
            // the child running.
            try {
                result = read_answer(out.read.get(), transport, Clock::now() + limit, limit);
            } catch (const Failure& f) {
                result = {ProbeResult::State::failed, f.what()};
            }
            in.write.reset();  // TOR_PT_EXIT_ON_STDIN_CLOSE: the polite way to end it
            end_child(pid);
        }
    } catch (const Failure& f) {
        result = {ProbeResult::State::failed, f.what()};
    }
    // Comes after the child is gone, so nothing new appears in the folder, and is also reached
    // when a Failure was caught above.
    remove_tree(state);
    return result;
}

// Builds a regular expression piece by piece: "/usr/bin/{obfs4proxy,snow*}" becomes
// "/usr/bin/(?:obfs4proxy|snow[^/]*)". A glob that cannot be translated matches nothing.
bool apparmor_glob_matches(std::string_view glob, std::string_view path) {
    std::string re;
    int braces = 0;
    for (std::size_t i = 0; i < glob.size(); ++i) {
        char c = glob[i];
        if (c == '*') {
            // "**" crosses slashes while a single "*" stays within one path component, so the pair
            // has to be recognised first; the extra step skips its second star.
            if (i + 1 < glob.size() && glob[i + 1] == '*') {
                re += ".*";
                ++i;
            } else {
                re += "[^/]*";
            }
        } else if (c == '?') {
            re += "[^/]";
        } else if (c == '[') {
            std::size_t close = glob.find(']', i + 1);
            if (close == std::string_view::npos)
                return false;
            re += "[" + std::string(glob.substr(i + 1, close - i - 1)) + "]";
            i = close;
        } else if (c == '{') {
            re += "(?:";
            // The depth decides what "," and "}" mean: inside braces they separate and close the
            // alternatives, outside they are ordinary characters.
            ++braces;
        } else if (c == '}' && braces > 0) {
            re += ")";
            --braces;
        } else if (c == ',' && braces > 0) {
            re += "|";
        } else if (c == '\\' && i + 1 < glob.size()) {
            re += '\\';
            re += glob[++i];
        } else {
            // Characters special to a regex but plain in a glob are escaped: the dot in "lib.so"
            // must match only a dot.
            if (std::string_view(".^$|()+{}\\").find(c) != std::string_view::npos)
                re += '\\';
            re += c;
        }
    }
    if (braces != 0)
        return false;
    try {
        // regex_match wants the whole path to fit, so a rule for "/usr/bin/obfs4" does not cover
        // "/usr/bin/obfs4proxy".
        return std::regex_match(path.begin(), path.end(), std::regex(re));
    } catch (const std::regex_error&) {
        return false;
    }
}

std::optional<bool> apparmor_allows(const std::string& abstraction_path,
                                    const std::string& local_path, const std::string& program) {
    std::optional<std::string> abstraction = read_small_file(abstraction_path, MAX_TORRC_BYTES);
    if (!abstraction)
        return std::nullopt;
    std::string rules = *abstraction;
    // The newline keeps the first local rule from being glued to the last line of an abstraction
    // that ends without one. A local file that cannot be read adds nothing.
    if (std::optional<std::string> local = read_small_file(local_path, MAX_TORRC_BYTES))
        rules += "\n" + *local;
    std::size_t pos = 0;
    while (pos < rules.size()) {
        std::size_t end = rules.find('\n', pos);
        if (end == std::string::npos)
            end = rules.size();
        std::string line = strip(std::string_view(rules).substr(pos, end - pos));
        pos = end + 1;
        // "PATH MODES," with an exec mode among MODES; "deny" lines and
        // other rule kinds give nothing.
        if (line.empty() || line[0] != '/' || line.back() != ',')
            continue;
        line.pop_back();
        // The modes follow the last blank: "/usr/bin/obfs4proxy Pix," loses its comma and splits
        // into the path and "Pix", which has the "x" looked for. A rule ending in " r," is passed
        // over.
        std::size_t sp = line.find_last_of(" \t");
        if (sp == std::string::npos)
            continue;
        // Rules are often lined up in columns, so further blanks may remain after the path.
        std::string glob = rstrip(std::string_view(line).substr(0, sp));
        std::string modes = line.substr(sp + 1);
        if (modes.find('x') == std::string::npos)
            continue;
        if (apparmor_glob_matches(glob, program))
            return true;
    }
    // Rules were read and none fits, which is a different answer from nothing, where the
    // abstraction could not be read.
    return false;
}

// The form fits what apparmor_allows looks for: a leading slash, modes with an "x" after the last
// blank, and a closing comma. Once a plain path's rule is in the local file, the check finds it.
std::string apparmor_rule_for(const std::string& program) {
    return program + " Pix,";
}

}  // namespace dudirid
