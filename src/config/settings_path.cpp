#include "config/settings_path.h"

#include <unistd.h>

#include <array>
#include <mutex>

#include "config/settings_exception.h"
#include "config/utf8.h"
#include "machine/machine.h"

namespace settings_impl {

namespace {

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool isForbiddenByte(unsigned char c) noexcept {
    return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
           c == '*' || c == '/' || c == '\\';
}

void checkComponents(const std::vector<std::string>& components) {
    const bool absolute = !components.empty() && isDriveComponent(components.front());
    for (std::size_t i = absolute ? 1 : 0; i < components.size(); ++i) {
        const std::string& c = components[i];
        for (auto reserved : kReservedNames) {
            if (c == reserved) {
                throw settings::Exception(settings::status::PathInvalid, "reserved name " + c);
            }
        }
        for (char ch : c) {
            if (isForbiddenByte(static_cast<unsigned char>(ch))) {
                throw settings::Exception(settings::status::PathInvalid, "forbidden character");
            }
        }
    }
}

std::mutex gCurrentDirMutex;
std::optional<std::string> gCurrentDir;
bool gCurrentDirSet = false;

std::optional<std::string> hostWorkingDirectoryOnMachine() {
    std::string buffer(4096, '\0');
    if (getcwd(buffer.data(), buffer.size()) == nullptr) {
        return std::nullopt;
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    std::error_code ec;
    const auto cwd = std::filesystem::weakly_canonical(buffer, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto drive = machine::Machine::current().root() / "drive_c";
    const auto rel = cwd.lexically_relative(drive);
    if (rel.empty() || *rel.begin() == "..") {
        return std::nullopt;
    }
    std::string windows = "C:\\";
    for (const auto& part : rel) {
        if (part == ".") {
            continue;
        }
        if (windows.back() != '\\') {
            windows += '\\';
        }
        windows += part.string();
    }
    return windows;
}

}  // namespace

bool isDriveComponent(std::string_view c) noexcept {
    return c.size() == 2 && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z')) &&
           c[1] == ':';
}

std::vector<std::string> splitPathComponents(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\\' || text[i] == '/') {
            std::string_view part = text.substr(start, i - start);
            if (!part.empty() && part != ".") {
                out.emplace_back(part);
            }
            start = i + 1;
        }
    }
    return out;
}

SettingsPath::SettingsPath(std::string_view utf8) : text_(utf8) {
    if (!text_.empty()) {
        if (!isWellFormedUtf8(text_)) {
            throw settings::Exception(settings::status::PathNotUtf8);
        }
        if (text_.size() >= kMaxPathBytes) {
            throw settings::Exception(settings::status::PathTooLong);
        }
        components_ = splitPathComponents(text_);
        checkComponents(components_);
    }
    wide_ = utf8ToUtf16(text_);
}

bool SettingsPath::isAbsolute() const noexcept {
    return !components_.empty() && isDriveComponent(components_.front());
}

SettingsPath SettingsPath::canonical() const {
    std::vector<std::string> parts;
    if (!isAbsolute()) {
        const std::string cwd = currentDirectory();
        if (utf8ToUtf16(cwd).size() > kMaxPathBytes) {
            throw settings::Exception(settings::status::Unexpected, "current directory too long");
        }
        parts = splitPathComponents(cwd);
        if (parts.empty() || !isDriveComponent(parts.front())) {
            throw settings::Exception(settings::status::Unexpected,
                                      "current directory is not absolute");
        }
    }
    parts.insert(parts.end(), components_.begin(), components_.end());
    for (std::size_t i = 0; i < parts.size();) {
        if (parts[i] != "..") {
            ++i;
            continue;
        }
        // The drive is the root: nothing climbs above it.
        if (i == 0 || (i == 1 && isDriveComponent(parts[0]))) {
            throw settings::Exception(settings::status::PathInvalid, "\"..\" above the root");
        }
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i - 1),
                    parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
        i -= 1;
    }
    if (parts.empty()) {
        throw settings::Exception(settings::status::PathInvalid, "no components");
    }
    std::string joined;
    for (const auto& p : parts) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += p;
    }
    SettingsPath result(joined);
    result.canonical_ = true;
    return result;
}

std::string currentDirectory() {
    std::lock_guard<std::mutex> lock(gCurrentDirMutex);
    if (!gCurrentDirSet) {
        gCurrentDir = hostWorkingDirectoryOnMachine();
        gCurrentDirSet = true;
    }
    if (!gCurrentDir) {
        throw settings::Exception(settings::status::Unexpected, "no current directory");
    }
    return *gCurrentDir;
}

void setCurrentDirectory(std::optional<std::string> windowsPath) {
    std::lock_guard<std::mutex> lock(gCurrentDirMutex);
    gCurrentDir = std::move(windowsPath);
    gCurrentDirSet = true;
}

}  // namespace settings_impl
