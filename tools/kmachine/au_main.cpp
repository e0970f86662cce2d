// kmachine-au: the auto-update component the installer finds on the machine
// named by KOVA_MACHINE and its settings, opened from their protected form;
// and, for trying the component's upgrade by hand, its settings written
// and the bundled component installed as the installer does it. `kmachine
// au` runs it: it needs the installer's own libraries, which open the
// machine when they load, and kmachine itself must not. Showing only reads:
// an unreadable setting is reported, never reset.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "autoupdate/au_msi.h"
#include "autoupdate/config.h"
#include "autoupdate/reg_data.h"
#include "base/errors.h"
#include "machine/machine.h"

namespace {

constexpr char kUsage[] =
    "usage: kmachine au                      the component's state and settings\n"
    "       kmachine au set FREQUENCY HOUR MINUTE NOTIFY\n"
    "                                        write settings in the installed component's layout\n"
    "                                        (FREQUENCY as 0x0204, NOTIFY 0 before download,\n"
    "                                        1 before install)\n"
    "       kmachine au install PACKAGE [--off]\n"
    "                                        install the package as the installer does (--off:\n"
    "                                        automatic updates off); prints the result code\n";

const char* stateName(std::int32_t state) {
    switch (state) {
        case au::InstalledState::Installed: return "installed";
        case au::InstalledState::Damaged: return "damaged (a program is missing)";
        default: return "none";
    }
}

// The layout the installer would read the installed component's settings in.
std::uint32_t layoutOf(const au::InstalledState& s) {
    return s.state != au::InstalledState::None && s.version < FourPartVersion(au::kLayoutThreshold)
               ? 0
               : 1;
}

struct Read {
    std::optional<std::uint32_t> value;
    std::string why;
};

Read read(au::RegData& data, const au::SettingDescriptor& d) {
    try {
        return {data.getValue(d), {}};
    } catch (const SysError& e) {
        if (e.code() == winerr::FileNotFound) return {std::nullopt, "not set"};
        return {std::nullopt, std::string("unreadable: ") + e.what()};
    } catch (const std::exception& e) {
        return {std::nullopt, std::string("unreadable: ") + e.what()};
    }
}

std::string text(const Read& r, bool hex = false) {
    if (!r.value) return r.why;
    if (!hex) return std::to_string(*r.value);
    char out[16];
    std::snprintf(out, sizeof out, "0x%04X", *r.value);
    return out;
}

int show() {
    const au::InstalledState s = au::InstalledState::detect();
    const std::uint32_t layout = layoutOf(s);
    std::cout << "state\t" << s.state << ' ' << stateName(s.state) << '\n'
              << "version\t" << (s.version.text().empty() ? "-" : s.version.text()) << '\n'
              << "folder\t" << au::componentFolder() << '\n'
              << "layout\t" << (layout == 0 ? "legacy" : "current") << '\n';
    au::RegData data(layout);
    std::cout << "Frequency\t" << text(read(data, au::kFrequency), true) << '\n'
              << "UpdateSchedule\t" << text(read(data, au::kUpdateSchedule)) << '\n'
              << "UpdateMin\t" << text(read(data, au::kUpdateMin)) << '\n';
    const Read download = read(data, au::kNotifyDownload);
    const Read install = read(data, au::kNotifyInstall);
    std::cout << "NotifyDownload\t" << text(download) << '\n'
              << "NotifyInstall\t" << text(install) << '\n' << "notify type\t";
    if (download.value && install.value && (*download.value == 0) != (*install.value == 0)) {
        std::cout << (*install.value != 0 ? "1 before install" : "0 before download") << '\n';
    } else {
        std::cout << "unset or inconsistent (the installer resets it to 0)\n";
    }
    return 0;
}

std::uint32_t number(const std::string& s) {
    std::size_t used = 0;
    const unsigned long v = std::stoul(s, &used, 0);
    if (used != s.size() || v > 0xFFFFFFFFul) throw std::invalid_argument("not a number: " + s);
    return static_cast<std::uint32_t>(v);
}

int set(const std::vector<std::string>& args) {
    const au::InstalledState s = au::InstalledState::detect();
    au::Config config(layoutOf(s));
    config.setSchedule({number(args[0]), number(args[1]), number(args[2])});
    config.setNotifyType(number(args[3]));
    std::cout << "written in the " << (layoutOf(s) == 0 ? "legacy" : "current") << " layout\n";
    return 0;
}

int install(std::string package, bool enabled) {
    const bool windowsPath = package.size() > 2 && package[1] == ':';
    if (!windowsPath) {
        // A host file goes where the installer would have unpacked it.
        const std::string windows = machine::Machine::current().tempPath() +
                                    std::filesystem::path(package).filename().string();
        std::filesystem::copy_file(package, machine::Machine::current().hostPath(windows),
                                   std::filesystem::copy_options::overwrite_existing);
        package = windows;
    }
    const int rc = au::msi::install{package, enabled}();
    std::cout << "result " << rc << '\n';
    return rc == 0 || rc == au::msi::kNotUpgradeable ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) return show();
        if (args[0] == "set" && args.size() == 5) return set({args.begin() + 1, args.end()});
        const bool off = args.size() == 3 && args[2] == "--off";
        if (args[0] == "install" && (args.size() == 2 || off)) {
            return install(args[1], args.size() == 2);
        }
        std::cerr << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kmachine au: " << e.what() << '\n';
        return 1;
    }
}
