#pragma once
// The Windows Installer option string of the main installation, assembled
// in steps from the command line, the remote configuration and the user's
// choices. Values the installer puts in are quoted so they stay one
// property; a string that would pass 2047 characters is refused whole
// (std::length_error), never cut.

#include <string>
#include <string_view>

class InstallerOptionString {
public:
    static constexpr std::size_t kMaxLength = 2047;

    // Starts as " ".
    InstallerOptionString() = default;

    // The MSI_CMDLINE and CMDLINE options, each followed by a blank.
    void appendCommandLineOptions(const std::string* msiCmdline, const std::string* cmdline);
    // The configuration's online options: in front of what is there, or for
    // an auto-update method in place of it (kept with -no_override), with
    // REBOOT=ReallySuppress in front.
    void mergeOnlineOptions(std::string_view online, std::string_view installMethod, bool noOverride);
    // " METHOD=<method> " when pings are on and the method is longer than one
    // character.
    void appendMethod(bool postStatusEnabled, std::string_view installMethod);
    // " INSTALLDIR="<dir>" " for a non-empty folder.
    void appendInstallDir(std::string_view installDir);
    // "<string> <transforms>".
    void appendTransforms(std::string_view transforms);

    const std::string& text() const { return text_; }
    // The rest of the first blank-separated token containing `key`, at most
    // 259 characters; empty when no token has it.
    std::string valueOf(std::string_view key) const;

    static bool isAutoUpdateMethod(std::string_view installMethod);

private:
    void assign(std::string next);

    std::string text_ = " ";
};
