#include "ui/command_log.hpp"

#include <vector>

#include "system/text.hpp"

namespace dudirid {

namespace {

// The same lines, whatever white space ends each.
bool same_lines(const std::string& a, const std::string& b) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t from = 0;
        for (;;) {
            const std::size_t end = text.find('\n', from);
            out.push_back(rstrip(std::string_view(text).substr(from, end - from)));
            if (end == std::string::npos)
                return out;
            from = end + 1;
        }
    };
    return lines(a) == lines(b);
}

}  // namespace

CommandLog::CommandLog(const WorkContext& work) : work_(work) {}

void CommandLog::operator()(std::string_view line) {
    if (any_)
        shown_ += '\n';
    shown_.append(line);
    any_ = true;
    work_.line(std::string(line));
}

void CommandLog::finish(const std::string& text) {
    if (text.empty() || (any_ && same_lines(shown_, text)))
        return;
    // The result adds lines to those shown (sudo's refusal, then the hint
    // to run as admin): only those.
    if (any_ && text.starts_with(shown_ + '\n')) {
        work_.line(text.substr(shown_.size() + 1));
        return;
    }
    // Nothing came (systemctl's "(rc=…)" line, the runner's failure text),
    // or something else than what the result says.
    work_.line(text);
}

}  // namespace dudirid
