#include "system/tor_ops.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/secrets.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

// One command's output lines for OutputLines, as they come.
class StrippedLines {
  public:
    explicit StrippedLines(const OutputLines& sink) : sink_(sink) {}
    void operator()(std::string_view raw) {
        std::string line;
        try {
            line = decoder_.decode(raw);
        } catch (const Failure&) {
            line = utf8_lossy(raw);
        }
        if (rstrip(line).empty()) {
            // Shown only when a line with text follows.
            blanks_ += started_ ? 1 : 0;
            return;
        }
        if (!started_) {
            std::size_t first = 0;
            while (is_space(line[first]))
                ++first;
            line.erase(0, first);
            started_ = true;
        }
        for (; blanks_ > 0; --blanks_)
            sink_("");
        sink_(line);
    }
    // For RunOptions::on_line: unset when nobody listens.
    std::function<void(std::string_view)> callback() {
        if (!sink_)
            return {};
        return [this](std::string_view raw) { (*this)(raw); };
    }

  private:
    const OutputLines& sink_;
    const LocaleDecoder decoder_;
    bool started_ = false;
    std::size_t blanks_ = 0;
};

CmdResult run_sudo(const std::vector<std::string>& cmd, const OutputLines& lines) {
    StrippedLines stripped(lines);
    return run_cmd(cmd, {.sudo = true, .on_line = stripped.callback()});
}

}  // namespace

RestartResult systemctl_restart(const std::string& service, const OutputLines& lines) {
    CmdResult r = run_sudo({"systemctl", "restart", service}, lines);
    return {r.rc, command_message(r, "systemctl restart " + service)};
}

std::string apt_install_packages(const std::vector<std::string>& packages,
                                 const OutputLines& lines) {
    CmdResult updated = run_sudo({"apt", "update"}, lines);
    std::string update = strip(updated.out);
    // sudo refused: the install would only ask again.
    if (updated.rc != 0 && sudo_refused(updated.out))
        return update;
    std::vector<std::string> cmd{"apt", "install", "-y"};
    cmd.insert(cmd.end(), packages.begin(), packages.end());
    std::string install = strip(run_sudo(cmd, lines).out);
    if (update.empty())
        return install;
    if (install.empty())
        return update;
    return update + "\n" + install;
}

std::string apt_install_tor_bundle(const OutputLines& lines) {
    return apt_install_packages({"tor", "torsocks"}, lines);
}

bool is_tor_hash(const std::string& hashed) {
    if (hashed.size() <= 3 || hashed.compare(0, 3, "16:") != 0)
        return false;
    return std::all_of(hashed.begin() + 3, hashed.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

namespace {

// OpenPGP's S2K count byte: 0x60 has 65,536 bytes hashed, as tor's own
// hashing does.
constexpr unsigned char S2K_COUNT_BYTE = 0x60;
constexpr std::size_t S2K_SALT_BYTES = 8;

constexpr std::size_t s2k_count(unsigned char c) {
    return std::size_t(16 + (c & 15)) << ((c >> 4) + 6);
}
static_assert(s2k_count(S2K_COUNT_BYTE) == 65536);

[[noreturn]] void sha1_failed() {
    const unsigned long err = ERR_get_error();
    char detail[256] = "no reason given";
    if (err != 0)
        ERR_error_string_n(err, detail, sizeof detail);
    ERR_clear_error();
    throw Failure(
        std::string("The control password could not be hashed: OpenSSL's SHA-1 failed (") + detail +
        ").");
}

// tor writes its hashes in upper-case hex.
void append_upper_hex(std::string& out, const unsigned char* bytes, std::size_t len) {
    append_hex(out, std::string_view(reinterpret_cast<const char*>(bytes), len), true);
}

}  // namespace

std::string tor_hash_password(const std::string& passwd, const ByteSource& random) {
    // tor's control port and the plugins' scripts take the password as one
    // line of text, where a line break or NUL would cut it short: refuse it
    // rather than hash a password that no plugin can present.
    if (passwd.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
        throw Failure(
            "The control password contains a line break or a NUL character, which tor cannot "
            "take as a password. Nothing was hashed or written; choose a password without them.");

    // Salt and password, the unit the S2K repeats: wiped on every way out.
    std::vector<unsigned char> unit(S2K_SALT_BYTES + passwd.size());
    struct Wipe {
        std::vector<unsigned char>& bytes;
        ~Wipe() { wipe(bytes.data(), bytes.size()); }
    } wiper{unit};
    random(unit.data(), S2K_SALT_BYTES);
    std::copy(passwd.begin(), passwd.end(), unit.begin() + S2K_SALT_BYTES);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        sha1_failed();
    // Exactly `count` bytes of the repeated unit, the last one cut short as
    // tor cuts it (also a unit longer than the count), so tor accepts it.
    for (std::size_t left = s2k_count(S2K_COUNT_BYTE); left > 0;) {
        const std::size_t n = std::min(left, unit.size());
        if (EVP_DigestUpdate(ctx.get(), unit.data(), n) != 1)
            sha1_failed();
        left -= n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1 || digest_len != 20)
        sha1_failed();

    std::string hashed = "16:";
    append_upper_hex(hashed, unit.data(), S2K_SALT_BYTES);
    append_upper_hex(hashed, &S2K_COUNT_BYTE, 1);
    append_upper_hex(hashed, digest, digest_len);
    return hashed;
}

}  // namespace dudirid
