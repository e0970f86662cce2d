#include "driver/installer_options.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct Inputs {
    const char* msiCmdline = nullptr;
    const char* cmdline = nullptr;
    const char* online = "SPWEB=https://sp.kova.com/x";
    bool downloaded = true;
    const char* method = "kxpi";
    bool noOverride = false;
    bool pings = true;
    const char* installDir = "";
    const char* transforms = "";
};

std::string assemble(const Inputs& in) {
    InstallerOptionString s;
    std::string msi = in.msiCmdline ? in.msiCmdline : "", cmd = in.cmdline ? in.cmdline : "";
    s.appendCommandLineOptions(in.msiCmdline ? &msi : nullptr, in.cmdline ? &cmd : nullptr);
    if (in.downloaded) s.mergeOnlineOptions(in.online, in.method, in.noOverride);
    s.appendMethod(in.pings, in.method);
    s.appendInstallDir(in.installDir);
    s.appendTransforms(in.transforms);
    return s.text();
}

TEST(InstallerOptionString, AssemblyCases) {
    struct Case {
        const char* what;
        Inputs in;
        const char* expected;
    } cases[] = {
        {"nothing at all: blanks only", {.online = "", .downloaded = false, .pings = false}, "  "},
        {"online options first, so the command line wins",
         {.msiCmdline = "/qn", .cmdline = "SPWEB=mine"},
         "SPWEB=https://sp.kova.com/x  /qn SPWEB=mine  METHOD=kxpi  "},
        {"auto-update replaces the command line, any case",
         {.cmdline = "SPWEB=mine", .method = "KaU-M"},
         " REBOOT=ReallySuppress SPWEB=https://sp.kova.com/x METHOD=KaU-M  "},
        {"auto-update with -no_override keeps it",
         {.cmdline = "SPWEB=mine", .method = "kau", .noOverride = true},
         " REBOOT=ReallySuppress  SPWEB=mine  METHOD=kau  "},
        {"auto-update with nothing before: online options in front of the blank",
         {.method = "kau"},
         " REBOOT=ReallySuppress SPWEB=https://sp.kova.com/x   METHOD=kau  "},
        {"no pings, no method", {.pings = false}, "SPWEB=https://sp.kova.com/x   "},
        {"a one-letter method is not sent", {.method = "k"}, "SPWEB=https://sp.kova.com/x   "},
        {"install folder quoted", {.online = "", .pings = false, .installDir = "C:\\Kova"},
         "   INSTALLDIR=\"C:\\Kova\"  "},
        {"already quoted: not quoted again",
         {.online = "", .pings = false, .installDir = "\"C:\\My Kova\""},
         "   INSTALLDIR=\"C:\\My Kova\"  "},
        {"a quote inside cannot end the value",
         {.online = "", .pings = false, .installDir = "\"C:\\a\" ADDLOCAL=ALL \"b\""},
         "   INSTALLDIR=\"C:\\a\"\" ADDLOCAL=ALL \"\"b\"  "},
        {"a method with a blank stays one value",
         {.online = "", .method = "kxpi X=1"},
         "   METHOD=\"kxpi X=1\"  "},
        {"transforms last", {.online = "", .pings = false, .transforms = "TRANSFORMS=:1031"},
         "   TRANSFORMS=:1031"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assemble(c.in), c.expected) << c.what;
    }
}

TEST(InstallerOptionString, OverflowIsRefusedNeverCut) {
    InstallerOptionString s;
    const std::string fits(2040, 'a');
    s.appendCommandLineOptions(&fits, nullptr);
    const std::string before = s.text();
    EXPECT_THROW(s.appendInstallDir("C:\\Program Files\\Kova"), std::length_error);
    EXPECT_EQ(s.text(), before) << "the string is left as it was";
    EXPECT_THROW(s.mergeOnlineOptions(std::string(10, 'b'), "kxpi", false), std::length_error);
    EXPECT_THROW(s.appendInstallDir("C:\\a\r\nEVIL=1"), std::invalid_argument);
}

TEST(InstallerOptionString, ValueOfAKey) {
    InstallerOptionString s;
    const std::string cmd = "A=1 XSPWEB=https://a/b MSDIR=C:\\x SPWEB=second";
    s.appendCommandLineOptions(&cmd, nullptr);
    EXPECT_EQ(s.valueOf("SPWEB="), "https://a/b") << "the first token containing the key";
    EXPECT_EQ(s.valueOf("MSDIR="), "C:\\x");
    EXPECT_EQ(s.valueOf("NONE="), "");
    const std::string longValue = "SPWEB=" + std::string(300, 'v');
    InstallerOptionString t;
    t.appendCommandLineOptions(&longValue, nullptr);
    EXPECT_EQ(t.valueOf("SPWEB=").size(), 259u);
}

}  // namespace
