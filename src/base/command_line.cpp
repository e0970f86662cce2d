#include "base/command_line.h"

#include <stdexcept>

namespace cmdline {

namespace {

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> args;
    if (s.empty()) {
        return args;
    }
    std::size_t i = 0;
    const std::size_t n = s.size();
    std::string arg;
    if (s[0] == '"') {
        ++i;
        while (i < n && s[i] != '"') {
            arg += s[i++];
        }
        if (i < n) {
            ++i;  // the closing quote
        }
    } else {
        while (i < n && !isBlank(s[i])) {
            arg += s[i++];
        }
    }
    args.push_back(std::move(arg));
    while (i < n && isBlank(s[i])) {
        ++i;
    }
    if (i == n) {
        return args;
    }

    arg.clear();
    std::size_t backslashes = 0;
    int quotes = 0;  // 0 outside a quoted part, 1 inside
    while (i < n) {
        const char c = s[i];
        if (isBlank(c) && quotes == 0) {
            args.push_back(std::move(arg));
            arg.clear();
            backslashes = 0;
            while (i < n && isBlank(s[i])) {
                ++i;
            }
            if (i == n) {
                return args;
            }
            continue;
        }
        if (c == '\\') {
            arg += c;
            ++backslashes;
            ++i;
            continue;
        }
        if (c == '"') {
            if (backslashes % 2 == 0) {
                arg.resize(arg.size() - backslashes / 2);
                ++quotes;
            } else {
                arg.resize(arg.size() - backslashes / 2 - 1);
                arg += '"';
            }
            backslashes = 0;
            ++i;
            // A run of quotes: every third one is a literal quote.
            while (i < n && s[i] == '"') {
                if (++quotes == 3) {
                    arg += '"';
                    quotes = 0;
                }
                ++i;
            }
            if (quotes == 2) {
                quotes = 0;
            }
            continue;
        }
        arg += c;
        backslashes = 0;
        ++i;
    }
    args.push_back(std::move(arg));
    return args;
}

std::string quoteArgument(std::string_view a) {
    if (!a.empty() && a.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(a);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string join(const std::vector<std::string>& argv) {
    std::string out;
    if (argv.empty()) {
        return out;
    }
    const std::string& program = argv[0];
    const bool hasBlank = program.find_first_of(" \t") != std::string::npos;
    if (program.find('"') != std::string::npos) {
        if (program.front() == '"' || hasBlank) {
            throw std::invalid_argument("no command line carries this program name");
        }
        out += program;  // read back bare, its quotes as they are
    } else if (program.empty() || hasBlank) {
        out += '"';
        out += program;
        out += '"';
    } else {
        out += program;
    }
    for (std::size_t k = 1; k < argv.size(); ++k) {
        out += ' ';
        out += quoteArgument(argv[k]);
    }
    return out;
}

}  // namespace cmdline
