#pragma once
// kmachine's commands, callable in process for tests.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace kmachine {

// Exit codes.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// Runs one command line (without the program name) on the machine at
// `root`.
int run(const std::vector<std::string>& args, const std::filesystem::path& root,
        std::ostream& out, std::ostream& err);

std::string usage();

}  // namespace kmachine
