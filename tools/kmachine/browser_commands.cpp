#include "browser_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/browsers.h"
#include "base/errors.h"
#include "base/file_utils.h"
#include "base/registry.h"
#include "machine/machine.h"

namespace kmachine {

namespace {

namespace fs = std::filesystem;

constexpr char kProgId[] = "KovaHostBrowserHTML";
constexpr char kClientKey[] = "SOFTWARE\\Clients\\StartMenuInternet\\HostBrowser";

// xdg-open on the search path, as an absolute path; empty when missing.
std::string findXdgOpen() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty() || dir[0] != '/') continue;
        const fs::path candidate = fs::path(dir) / "xdg-open";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// Single-quoted for the shell: the path is fixed when the wrapper is made.
std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

int registerHost(std::ostream& out, std::ostream& err) {
    const std::string xdgOpen = findXdgOpen();
    if (xdgOpen.empty()) {
        err << "ERROR: xdg-open was not found; install xdg-utils (scripts/install-deps)\n";
        return 1;
    }
    const fs::path wrapper = machine::Machine::current().hostPath(kHostBrowserPath);
    fs::create_directories(wrapper.parent_path());
    {
        // Only the last argument is an address, and only a web address is
        // handed on: the browser flags the installer adds are not the host's.
        std::ofstream f(wrapper, std::ios::binary | std::ios::trunc);
        f << "#!/bin/sh\n"
             "# Hands a web address to the host's default browser.\n"
             "for url in \"$@\"; do :; done\n"
             "case \"$url\" in\n"
             "http://*|https://*) exec " << shellQuoted(xdgOpen) << " \"$url\" ;;\n"
             "esac\n"
             "exit 1\n";
        if (!f) {
            err << "ERROR: cannot write " << wrapper.string() << '\n';
            return 1;
        }
    }
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    const std::string command = std::string("\"") + kHostBrowserPath + "\" \"%1\"";
    const Registry hklm = Registry::localMachine(KEY_WOW64_64KEY);
    Registry::create(hklm, "SOFTWARE\\Classes\\.html").setString("", kProgId);
    Registry::create(hklm, std::string("SOFTWARE\\Classes\\") + kProgId + "\\shell\\open\\command")
        .setString("", command);
    Registry::create(hklm, kClientKey).setString("", "Host browser (xdg-open)");
    Registry::create(hklm, std::string(kClientKey) + "\\shell\\open\\command").setString("", command);
    out << "default browser: " << kHostBrowserPath << " -> " << xdgOpen << '\n';
    return 0;
}

int list(std::ostream& out) {
    std::string defaultPath;
    try {
        defaultPath = browsers::getDefaultBrowserPath();
    } catch (const std::exception&) {
        defaultPath = "(none)";
    }
    out << "default: " << defaultPath << '\n';
    for (bool use32 : {false, true}) {
        out << "registered (" << (use32 ? "32" : "64") << "-bit view):\n";
        const auto list = browsers::registeredBrowsers(use32);
        if (list.empty()) out << "  (none)\n";
        for (const auto& b : list) {
            out << "  " << b.key << "    " << (b.name.empty() ? "-" : b.name) << "    "
                << (b.command.empty() ? "-" : b.command) << '\n';
        }
    }
    const char* names[] = {"Internet Explorer", "Firefox", "Chrome"};
    out << "installed:";
    for (int id = browsers::kInternetExplorer; id <= browsers::kChrome; ++id) {
        const bool yes = browsers::isInstalled(id, false) || browsers::isInstalled(id, true);
        out << (id == 0 ? " " : ", ") << names[id] << (yes ? " yes" : " no");
    }
    out << '\n';
    return 0;
}

}  // namespace

int browsersCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        if (args.size() == 1 && args[0] == "browsers") return list(out);
        if (args.size() == 2 && args[0] == "browsers" && args[1] == "register-host") {
            return registerHost(out, err);
        }
        if (args.size() == 2 && args[0] == "open") {
            const std::string& url = args[1];
            if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
                err << "ERROR: only http:// and https:// addresses are opened\n";
                return 2;
            }
            if (browsers::launchDefault(args[1])) {
                out << "opened " << args[1] << '\n';
                return 0;
            }
            err << "ERROR: could not open " << args[1] << " (the machine's log says why)\n";
            return 1;
        }
        err << "ERROR: browsers | browsers register-host | open URL\n";
        return 2;
    } catch (const std::exception& e) {
        err << "ERROR: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace kmachine
