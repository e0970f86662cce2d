#include "driver/installer_options.h"

#include <stdexcept>

#include "base/errors.h"
#include "base/logger.h"
#include "base/tstrings.h"

namespace {

// A value as one Windows Installer property value: in double quotes, its own
// quotes doubled, so nothing in it can end the value and start another.
std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

bool needsQuotes(std::string_view value) {
    return value.empty() || value.find_first_of(" \t\"") != std::string_view::npos;
}

void refuseLineBreaks(std::string_view what, std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        KDS_THROW(std::invalid_argument, std::string(what) + " holds a line break");
    }
}

}  // namespace

bool InstallerOptionString::isAutoUpdateMethod(std::string_view installMethod) {
    return tstrings::equalsIgnoreCase(installMethod, "kau") || tstrings::equalsIgnoreCase(installMethod, "kau-m");
}

void InstallerOptionString::assign(std::string next) {
    if (next.size() > kMaxLength) {
        KDS_THROW(std::length_error, "the MSI option string would be " + std::to_string(next.size()) +
                                         " characters long, more than " + std::to_string(kMaxLength));
    }
    text_ = std::move(next);
}

void InstallerOptionString::appendCommandLineOptions(const std::string* msiCmdline, const std::string* cmdline) {
    std::string next = text_;
    if (msiCmdline) next += *msiCmdline + " ";
    if (cmdline) next += *cmdline + " ";
    assign(std::move(next));
}

void InstallerOptionString::mergeOnlineOptions(std::string_view online, std::string_view installMethod,
                                               bool noOverride) {
    const bool autoUpdate = isAutoUpdateMethod(installMethod);
    std::string next;
    if (autoUpdate && text_.size() > 1) {
        next = noOverride ? text_ : std::string(online);
    } else {
        next = std::string(online) + " " + text_;
    }
    if (autoUpdate) {
        next = " REBOOT=ReallySuppress " + next;
    }
    assign(std::move(next));
}

void InstallerOptionString::appendMethod(bool postStatusEnabled, std::string_view installMethod) {
    if (!postStatusEnabled || installMethod.size() <= 1) return;
    refuseLineBreaks("the install method", installMethod);
    const std::string value = needsQuotes(installMethod) ? quoted(installMethod) : std::string(installMethod);
    assign(text_ + " METHOD=" + value + " ");
}

void InstallerOptionString::appendInstallDir(std::string_view installDir) {
    if (installDir.empty()) return;
    refuseLineBreaks("the install folder", installDir);
    // A folder given in quotes is the same folder: take it out of them and
    // quote it again, so a quote inside cannot end the value early.
    std::string_view dir = installDir;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    assign(text_ + " INSTALLDIR=" + quoted(dir) + " ");
    logit("szInstallerOptions = " + text_ + "\n");
}

void InstallerOptionString::appendTransforms(std::string_view transforms) {
    assign(text_ + " " + std::string(transforms));
}

std::string InstallerOptionString::valueOf(std::string_view key) const {
    if (key.empty()) return {};
    std::size_t pos = 0;
    while (pos < text_.size()) {
        const auto end = text_.find(' ', pos);
        const std::string_view token =
            std::string_view(text_).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const auto at = token.find(key);
        if (at != std::string_view::npos) {
            return std::string(token.substr(at + key.size(), 259));
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return {};
}
