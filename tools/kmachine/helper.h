#pragma once
// Commands that need the installer's own libraries (browsers, opening an
// address) run in a program of their own, kmachine-browsers: those
// libraries open the process's machine as soon as they are loaded, and
// kmachine must not, since `init` has to find a root nothing has made yet.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace kmachine {

// Runs kmachine-browsers with `args` on the machine at `root` and copies its
// output; returns its exit code.
int runBrowsersHelper(const std::vector<std::string>& args, const std::filesystem::path& root,
                      std::ostream& out, std::ostream& err);

}  // namespace kmachine
