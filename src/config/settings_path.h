#pragma once
// Settings file paths: Windows path rules over UTF-8 text, and the canonical
// form every read and write goes through.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings_impl {

inline constexpr std::size_t kMaxPathBytes = 260;

class SettingsPath {
public:
    // Checks the text (312 not UTF-8, 310 too long, 311 bad component) and
    // splits it. An empty text is accepted without checks.
    explicit SettingsPath(std::string_view utf8);

    // The absolute form, ".." resolved, components joined with "/"; relative
    // paths are resolved against the machine's current directory.
    SettingsPath canonical() const;

    const std::string& text() const noexcept { return text_; }
    const std::u16string& wide() const noexcept { return wide_; }
    bool isCanonical() const noexcept { return canonical_; }
    bool isAbsolute() const noexcept;
    const std::vector<std::string>& components() const noexcept { return components_; }

private:
    std::string text_;
    std::u16string wide_;
    std::vector<std::string> components_;
    bool canonical_ = false;
};

// Splits at "\" and "/", dropping empty and "." components.
std::vector<std::string> splitPathComponents(std::string_view text);
// A drive component: an ASCII letter followed by ":".
bool isDriveComponent(std::string_view component) noexcept;

// The machine's current directory, as a Windows path. The process starts in
// the Windows form of its host working directory when that lies on the
// machine's drive; a host directory outside it is no current directory.
// Throws settings::Exception(200) when there is none.
std::string currentDirectory();
// Sets (or with nullopt, forgets) the current directory; used by the entry
// point and by tests.
void setCurrentDirectory(std::optional<std::string> windowsPath);

}  // namespace settings_impl
