#pragma once
// kmachine's browser commands, on the process's machine:
//   browsers                 the registered browsers and the default one
//   browsers register-host   the host's default browser (xdg-open) becomes
//                            the machine's, through a wrapper inside it
//   open URL                 opens an address as the desktop user

#include <ostream>
#include <string>
#include <vector>

namespace kmachine {

int browsersCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The wrapper that hands an address to the host's xdg-open, as a Windows
// path of the machine.
inline constexpr char kHostBrowserPath[] = "C:\\Program Files\\Host Browser\\hostbrowser.exe";

}  // namespace kmachine
