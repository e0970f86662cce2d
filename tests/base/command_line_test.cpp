// Windows command-line splitting and its inverse.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"

namespace {

using Args = std::vector<std::string>;

struct SplitCase {
    std::string line;
    Args args;
};

TEST(WindowsCommandLineTest, SplitTable) {
    const std::vector<SplitCase> cases = {
        {"", {}},
        {"prog", {"prog"}},
        {"prog   ", {"prog"}},
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {"\"C:\\Program Files\\x.exe\" /s", {"C:\\Program Files\\x.exe", "/s"}},
        // argv[0] takes backslashes literally and ends at the next quote.
        {"\"C:\\dir\\\" next", {"C:\\dir\\", "next"}},
        {"\"a b\"c d", {"a b", "c", "d"}},
        {" leading", {"", "leading"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\b", {"p", "a\\\\b"}},              // backslashes without a quote stay
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},        // 2n: n backslashes, quote opens
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},          // 2n+1: n backslashes and a quote
        {"p \\\"x\\\"", {"p", "\"x\""}},
        {"p \"\"", {"p", ""}},
        {"p \"\" \"\"", {"p", "", ""}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},            // three quotes give one
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"p INSTALLDIR=\"C:\\a b\\\\\"", {"p", "INSTALLDIR=C:\\a b\\"}},
        {"p caf\xc3\xa9", {"p", "caf\xc3\xa9"}},
        {"exe\"file\"path /s", {"exe\"file\"path", "/s"}},  // unquoted argv[0] keeps its quotes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmdline::split(c.line), c.args) << c.line;
    }
}

TEST(WindowsCommandLineTest, JoinQuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(cmdline::join({"prog", "/s", "A=1"}), "prog /s A=1");
    EXPECT_EQ(cmdline::join({"C:\\Program Files\\x.exe", "a b", ""}),
              "\"C:\\Program Files\\x.exe\" \"a b\" \"\"");
    EXPECT_EQ(cmdline::join({"p", "a\\ \"q\"\\"}), "p \"a\\ \\\"q\\\"\\\\\"");
    EXPECT_EQ(cmdline::join({}), "");
}

TEST(WindowsCommandLineTest, ProgramNamesWithQuotesJoinWhenALineCanCarryThem) {
    // What split gives back, join writes again.
    for (const char* line : {"exe\"file\"path", "exe\"file\"path a", "a\"b\"\" \"x y\""}) {
        const auto argv = cmdline::split(line);
        EXPECT_EQ(cmdline::split(cmdline::join(argv)), argv) << line;
    }
    EXPECT_EQ(cmdline::join({"a\"b", "c"}), "a\"b c");
    // A leading quote or a blank beside a quote cannot be read back.
    EXPECT_THROW(cmdline::join({"\"ab"}), std::invalid_argument);
    EXPECT_THROW(cmdline::join({"a\" b"}), std::invalid_argument);
    EXPECT_THROW(cmdline::join({"a\"\tb"}), std::invalid_argument);
}

TEST(WindowsCommandLineTest, EveryLineSplitJoinsBackToTheSameArguments) {
    std::mt19937 rng(4242);
    const std::string alphabet = "ab\"\\ \t";
    for (int round = 0; round < 5000; ++round) {
        std::string line;
        const int len = static_cast<int>(rng() % 12);
        for (int k = 0; k < len; ++k) {
            line += alphabet[rng() % alphabet.size()];
        }
        const auto argv = cmdline::split(line);
        std::string joined;
        ASSERT_NO_THROW(joined = cmdline::join(argv)) << line;
        ASSERT_EQ(cmdline::split(joined), argv) << line << " -> " << joined;
    }
}

TEST(WindowsCommandLineTest, AQuotedArgumentStaysOneArgument) {
    const std::vector<std::string> cases = {
        "https://example.com/a b", "x\" -flag \"y", "\\\"", "", "end\\", "-new-window",
    };
    for (const auto& arg : cases) {
        EXPECT_EQ(cmdline::split("p " + cmdline::quoteArgument(arg)), (Args{"p", arg})) << arg;
    }
}

TEST(WindowsCommandLineTest, JoinSplitsBackIntoTheSameArguments) {
    const std::vector<Args> fixed = {
        {"prog"},
        {""},
        {"", ""},
        {"p q", "\\", "\\\\", "\"", "\\\"", "a\\\"\"b", "  ", "\t"},
        {"p", "x\\", "x \\", "\"\"\"", "end\\\\"},
    };
    for (const auto& argv : fixed) {
        EXPECT_EQ(cmdline::split(cmdline::join(argv)), argv) << cmdline::join(argv);
    }
    // Random arguments over the characters that matter.
    std::mt19937 rng(12345);
    const std::string alphabet = "ab \\\"\t\xc3\xa9";
    for (int round = 0; round < 2000; ++round) {
        Args argv{"prog"};
        const int count = static_cast<int>(rng() % 5);
        for (int i = 0; i < count; ++i) {
            std::string arg;
            const int len = static_cast<int>(rng() % 8);
            for (int k = 0; k < len; ++k) {
                arg += alphabet[rng() % alphabet.size()];
            }
            argv.push_back(arg);
        }
        ASSERT_EQ(cmdline::split(cmdline::join(argv)), argv) << cmdline::join(argv);
    }
}

}  // namespace
