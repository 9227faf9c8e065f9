/*
 * Reads, lists, writes and removes files in folders that belong to debian-tor, and builds on that
 * to save and restore a whole onion service's keys. Writing and removing work directly as root and
 * otherwise run a small shell script through as_tor; reading and listing first try directly and
 * turn to as_tor only when permission is denied. read_service_keys gathers files under names
 * relative to the service's folder, and restore_service_keys takes the same names apart to rebuild
 * it. Failures are thrown as Failure, while a missing file or folder is an ordinary empty answer.
 */
#include "system/onion_folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"
#include "system/paths.hpp"
#include "system/secrets.hpp"

namespace dudirid {

namespace {

namespace fs = std::filesystem;

// Must stay equal to the `exit 3` in read_tor_file's script, which is how a missing file is told
// from a failed read.
constexpr int MISSING_RC = 3;

// A shell script run as debian-tor through sudo; its data on standard
// input, never in its arguments.
CmdResult as_tor(const std::string& script, std::vector<std::string> args,
                 std::optional<std::string> input = std::nullopt) {
    // The second "sh" becomes $0, so the first of `args` is $1 in the script. Paths passed this
    // way are never parsed as shell code, provided the script quotes them.
    std::vector<std::string> cmd{"sh", "-c", script, "sh"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunOptions options;
    options.as_user = TOR_SERVICE_USER;
    options.raw_output = true;
    options.stdout_only = true;
    options.input = std::move(input);
    CmdResult r = run_cmd(cmd, std::move(options));
    return r;
}

void require_ok(const CmdResult& r, const std::string& what) {
    if (r.rc != 0)
        throw Failure(command_message(r, what));
}

// debian-tor's ids, for what root makes in tor's folders.
std::pair<uid_t, gid_t> tor_ids() {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r returns 0 with a null result when the user does not exist, so both must be
    // tested. Only the numeric ids are returned, as the strings in `pw` point into `buf`.
    if (::getpwnam_r(TOR_SERVICE_USER, &pw, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr)
        throw Failure(std::string("There is no user ") + TOR_SERVICE_USER + ": is tor installed?");
    return {pw.pw_uid, pw.pw_gid};
}

void give_to_tor(const std::string& path) {
    const auto [uid, gid] = tor_ids();
    // lchown changes a symbolic link itself and not its target, so root does not give away a file
    // elsewhere.
    if (::lchown(path.c_str(), uid, gid) != 0)
        throw Failure(errno_text(errno, path));
}

// Makes `dir` and its missing parents 0700 for debian-tor.
void make_tor_dirs(const std::string& dir) {
    // Recursion makes the topmost missing folder first: if only /a exists, /a/b/c makes /a/b,
    // hands it over, then makes /a/b/c. The root folder is its own parent, which the second test
    // stops at. A folder that exists keeps its owner and mode.
    const fs::path p(dir);
    if (p.has_parent_path() && p.parent_path() != p && !fs::exists(p.parent_path()))
        make_tor_dirs(p.parent_path().string());
    if (::mkdir(dir.c_str(), 0700) == 0) {
        give_to_tor(dir);
    } else if (errno != EEXIST) {
        throw Failure(errno_text(errno, dir));
    }
}

// The bytes of a regular file read directly, in one buffer made first and
// wiped on failure; none when it is not there.
std::optional<std::string> read_direct(const std::string& path, std::size_t cap, int* error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO before require_regular can refuse it, and
    // O_NOFOLLOW refuses a link as the last part of the path. A failed open is reported through
    // `error`, so the caller can choose another way; later failures throw.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        *error = errno;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Failure(errno_text(errno, path));
    require_regular(st, path);
    if (static_cast<std::size_t>(st.st_size) > cap)
        throw Failure(path + " is larger than " + std::to_string(cap) + " bytes.");
    // The extra byte shows a file that grew after fstat: with cap 100 the buffer holds 101, and
    // filling it means too large. Having the full size from the start avoids a reallocation that
    // would leave key bytes in freed memory.
    std::string out(cap + 1, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because wipe might change errno.
            const int e = errno;
            wipe(out);
            throw Failure(errno_text(e, path));
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    if (got > cap) {
        wipe(out);
        throw Failure(path + " is larger than " + std::to_string(cap) + " bytes.");
    }
    // Shrinking in place keeps the one buffer.
    std::fill(out.begin() + std::ptrdiff_t(got), out.end(), '\0');
    out.resize(got);
    *error = 0;
    return out;
}

}  // namespace

std::optional<std::string> read_tor_file(const std::string& path, std::size_t cap) {
    int error = 0;
    if (std::optional<std::string> bytes = read_direct(path, cap, &error))
        return bytes;
    if (error == ENOENT || error == ENOTDIR)
        return std::nullopt;
    // The detour through sudo helps only a non-root user who was denied access; other errors are
    // final.
    if (is_root() || error != EACCES)
        throw Failure(errno_text(error, path));
    // head is asked for one byte more than `cap`, so an oversized file shows in r.out.size()
    // without being read whole.
    CmdResult r = as_tor("[ -f \"$1\" ] || exit 3; exec head -c \"$2\" -- \"$1\"",
                         {path, std::to_string(cap + 1)});
    if (r.rc == MISSING_RC)
        return std::nullopt;
    if (r.rc != 0) {
        wipe(r.out);
        require_ok(r, "Reading " + path);
    }
    if (r.out.size() > cap) {
        wipe(r.out);
        throw Failure(path + " is larger than " + std::to_string(cap) + " bytes.");
    }
    // The member of a local is not moved implicitly; without std::move the key bytes would be
    // copied and the original left in freed memory.
    return std::move(r.out);
}

std::vector<std::string> list_tor_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (const fs::directory_entry& e : it)
            names.push_back(e.path().filename().string());
    } else if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        return names;
    } else if (is_root() || ec != std::errc::permission_denied) {
        throw Failure(errno_text(ec.value(), dir));
    } else {
        // A pattern that matches nothing stays as literal text, which the -e test drops. The
        // closing `exit 0` is needed because a false last test would otherwise become the script's
        // status. A failed cd gives an empty list.
        const CmdResult r = as_tor(
            "cd -- \"$1\" 2>/dev/null || exit 0; for f in * .[!.]*; do [ -e \"$f\" ] && "
            "printf '%s\\n' \"$f\"; done; exit 0",
            {dir});
        require_ok(r, "Listing " + dir);
        std::size_t pos = 0;
        while (pos < r.out.size()) {
            // For "a\nb\n" this takes a at 0 to 1 and b at 2 to 3, then stops at 4. A last line
            // without a newline ends at the size of the output, and empty lines are skipped.
            const std::size_t lf = std::min(r.out.find('\n', pos), r.out.size());
            if (lf > pos)
                names.push_back(r.out.substr(pos, lf - pos));
            pos = lf + 1;
        }
    }
    // Neither the directory iterator nor the two shell patterns give one common order, so sorting
    // makes both ways agree.
    std::sort(names.begin(), names.end());
    return names;
}

void write_tor_file(const std::string& dir, const std::string& name, const std::string& bytes) {
    const std::string dest = join_path(dir, name);
    // The temporary file sits in the same folder, so the rename stays within one filesystem and
    // replaces `dest` in one step.
    const std::string temp = join_path(dir, "." + name + ".new");
    if (is_root()) {
        make_tor_dirs(dir);
        try {
            ::unlink(temp.c_str());
            write_private_file(temp, bytes, 0600);
            // Ownership is handed over before the rename, so the file never stands under its final
            // name while still belonging to root.
            give_to_tor(temp);
            if (::rename(temp.c_str(), dest.c_str()) != 0)
                throw Failure(errno_text(errno, dest));
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
        return;
    }
    // The umask gives 0700 folders and a 0600 file. `cat` takes the bytes from standard input, and
    // if any step of the chain fails, the group after || removes the temporary file and returns 1.
    require_ok(as_tor("umask 077 && mkdir -p -- \"$1\" && rm -f -- \"$2\" && "
                      "cat > \"$2\" && mv -f -- \"$2\" \"$3\" || { rm -f -- \"$2\"; exit 1; }",
                      {dir, temp, dest}, bytes),
               "Writing " + dest);
}

void remove_tor_path(const std::string& path) {
    if (is_root()) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec)
            throw Failure(errno_text(ec.value(), path));
        return;
    }
    require_ok(as_tor("exec rm -rf -- \"$1\"", {path}), "Removing " + path);
}

OnionKeys read_service_keys(const std::string& dir) {
    constexpr std::size_t cap = MAX_ONION_KEYS_ENTRY;
    OnionKeys keys;
    std::optional<std::string> secret = read_tor_file(join_path(dir, "hs_ed25519_secret_key"), cap);
    if (!secret)
        throw Failure("tor has not made this service's key yet: " + dir +
                      " has no "
                      "hs_ed25519_secret_key.");
    keys.files.push_back({"hs_ed25519_secret_key", std::move(*secret)});
    // Reads the bytes back from `keys`, because `secret` was moved from on the line above.
    keys.address = onion_address(public_key_from_secret_file(keys.files.back().bytes));
    for (const char* name : {"hs_ed25519_public_key", "hostname"})
        if (std::optional<std::string> bytes = read_tor_file(join_path(dir, name), cap))
            keys.files.push_back({name, std::move(*bytes)});
    const std::string clients = join_path(dir, "authorized_clients");
    // Client files keep their subfolder in the name, as in authorized_clients/x.auth, so that
    // restore_service_keys can put them back there.
    for (const std::string& name : list_tor_dir(clients))
        if (name.ends_with(".auth"))
            if (std::optional<std::string> bytes = read_tor_file(join_path(clients, name), cap))
                keys.files.push_back({"authorized_clients/" + name, std::move(*bytes)});
    return keys;
}

void restore_service_keys(const std::string& dir, const OnionKeys& keys) {
    const fs::path p(dir);
    const std::string parent = p.parent_path().string();
    const std::string name = p.filename().string();
    // For /x/svc these are /x/.svc.restoring and /x/.svc.replaced: siblings, so swapping them is a
    // rename and not a copy. `dir` must not end in a slash, or `name` would be empty.
    const std::string fresh = join_path(parent, "." + name + ".restoring");
    const std::string old = join_path(parent, "." + name + ".replaced");
    // Clears what an interrupted restore may have left, so that its files do not mix with the new
    // ones.
    remove_tor_path(fresh);
    try {
        for (const OnionKeys::File& f : keys.files) {
            // authorized_clients/x.auth splits into that subfolder and x.auth, and write_tor_file
            // makes the subfolder; a name without a slash goes straight into `fresh`.
            const std::size_t slash = f.name.rfind('/');
            if (slash == std::string::npos)
                write_tor_file(fresh, f.name, f.bytes);
            else
                write_tor_file(join_path(fresh, f.name.substr(0, slash)), f.name.substr(slash + 1),
                               f.bytes);
        }
        if (is_root()) {
            // A leftover `old` has to go first, since a rename onto a folder that is not empty
            // fails.
            remove_tor_path(old);
            // symlink_status does not follow links, so even a dangling link at `dir` counts as
            // present and is moved aside.
            if (fs::exists(fs::symlink_status(p)) && ::rename(dir.c_str(), old.c_str()) != 0)
                throw Failure(errno_text(errno, dir));
            if (::rename(fresh.c_str(), dir.c_str()) != 0) {
                // Saved before the old folder is moved back, as that rename can overwrite errno.
                // With no files in `keys`, `fresh` was never made, and this path returns the old
                // folder to its place.
                const int e = errno;
                ::rename(old.c_str(), dir.c_str());
                throw Failure(errno_text(e, dir));
            }
            remove_tor_path(old);
        } else {
            // The same swap in shell, with $1 the folder, $2 the new one and $3 the one set aside.
            // If the second mv fails, $3 is moved back and the script returns 1; $3 is deleted
            // only once the new folder is in place.
            require_ok(as_tor("rm -rf -- \"$3\" && { [ ! -e \"$1\" ] || mv -- \"$1\" \"$3\"; } && "
                              "{ mv -- \"$2\" \"$1\" || { mv -- \"$3\" \"$1\"; exit 1; }; } && "
                              "rm -rf -- \"$3\"",
                              {dir, fresh, old}),
                       "Restoring " + dir);
        }
    } catch (...) {
        remove_tor_path(fresh);
        throw;
    }
}

}  // namespace dudirid
