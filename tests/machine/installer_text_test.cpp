// The installer service's text rules: command-line properties, conditions,
// formatted text and program argument vectors.

#include <gtest/gtest.h>

#include "machine/msi_host.h"
#include "machine/msi_text.h"
#include "machine/product_store.h"

namespace {

namespace msi = machine::msi;

struct LineCase {
    const char* text;
    bool ok;
    msi::Properties expected;
};

TEST(InstallerText, CommandLineProperties) {
    const std::vector<LineCase> cases = {
        {"", true, {}},
        {"  A=1\tB=two  ", true, {{"A", "1"}, {"B", "two"}}},
        {"A=\"x B=y\"", true, {{"A", "x B=y"}}},
        {"A=\"say \"\"hi\"\" C=1\"", true, {{"A", "say \"hi\" C=1"}}},
        {"A=\"\"", true, {{"A", ""}}},
        {"A=x\nB=y", true, {{"A", "x\nB=y"}}},
        {"A=\"line\nB=y\"", true, {{"A", "line\nB=y"}}},
        {"REBOOT=ReallySuppress INSTALLDIR=\"C:\\Program Files\\K\"", true,
         {{"REBOOT", "ReallySuppress"}, {"INSTALLDIR", "C:\\Program Files\\K"}}},
        {"A=\"open", false, {}},
        {"=x", false, {}},
        {"A=x\"y", false, {}},
        {"A=\"x\"B=y", false, {}},
        {"/qn", false, {}},
        {"A", false, {}},
    };
    for (const auto& c : cases) {
        msi::Properties got;
        EXPECT_EQ(msi::parseCommandLine(c.text, got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.expected) << c.text;
        }
    }
}

TEST(InstallerText, Conditions) {
    const msi::Properties props = {{"A", "1"}, {"B", "text"}, {"Z", "0"}, {"REMOVE", "ALL"}};
    const std::vector<std::tuple<const char*, bool, bool>> cases = {
        {"", true, true},         {"A", true, true},          {"Missing", false, true},
        {"Z", false, true},       {"NOT A", false, true},     {"NOT Missing", true, true},
        {"B = \"text\"", true, true}, {"B <> \"text\"", false, true},
        {"REMOVE=\"ALL\"", true, true}, {"A AND Missing", false, true},
        {"A OR Missing", true, true}, {"(A AND B) OR Z", true, true},
        {"A < 2", true, true},    {"A >= 2", false, true},    {"NOT (A AND NOT Z)", false, true},
        {"A XOR A", false, true}, {"$Component", false, true},
        {"A AND", false, false},  {"(A", false, false},       {"\"open", false, false},
    };
    for (const auto& [text, result, valid] : cases) {
        bool v = false;
        EXPECT_EQ(msi::evaluateCondition(text, props, v), result) << text;
        EXPECT_EQ(v, valid) << text;
    }
}

TEST(InstallerText, FormattedText) {
    const msi::Properties props = {{"INSTALLDIR", "C:\\K\\"}, {"V", "7"}};
    auto file = [](const std::string& key) { return "C:\\K\\" + key; };
    EXPECT_EQ(msi::formatText("[INSTALLDIR]bin", props, file), "C:\\K\\bin");
    EXPECT_EQ(msi::formatText("v[V][Missing]!", props, file), "v7!");
    EXPECT_EQ(msi::formatText("[#kova.exe]", props, file), "C:\\K\\kova.exe");
    EXPECT_EQ(msi::formatText("[\\[]x[\\]][~]", props, file), "[x]");
    EXPECT_EQ(msi::formatText("open [V", props, file), "open [V");
}

TEST(InstallerText, ProgramArguments) {
    using V = std::vector<std::string>;
    EXPECT_EQ(msi::splitArguments("a b\tc"), (V{"a", "b", "c"}));
    EXPECT_EQ(msi::splitArguments("setreg \"HKLM\\A B\" x \"\""), (V{"setreg", "HKLM\\A B", "x", ""}));
    EXPECT_EQ(msi::splitArguments("\"a \\\"q\\\" b\""), (V{"a \"q\" b"}));
    EXPECT_EQ(msi::splitArguments("C:\\dir\\ x"), (V{"C:\\dir\\", "x"}));
    EXPECT_EQ(msi::splitArguments("   "), V{});
}

TEST(InstallerText, SafeNames) {
    for (const char* bad : {"", ".", "..", "...", ".. ", "a\\b", "a/b", "C:", "a:b", "x\ny", "a*"}) {
        EXPECT_FALSE(msi::safeName(bad)) << bad;
    }
    for (const char* good : {"kova.exe", "Program Files", ".hidden", "a..b"}) {
        EXPECT_TRUE(msi::safeName(good)) << good;
    }
}

TEST(InstallerText, PackedGuids) {
    const std::string code = "{7B1E0A53-4C2D-4F6A-9E8B-D9A6418060F0}";
    const std::string packed = msi::squishGuid(code);
    EXPECT_EQ(packed, "35A0E1B7D2C4A6F4E9B89D6A1408060F");
    EXPECT_EQ(packed.size(), 32u);
    EXPECT_EQ(msi::unsquishGuid(packed), code);
    EXPECT_EQ(msi::squishGuid("{7b1e0a53-4c2d-4f6a-9e8b-d9a6418060f0}"), "");
    EXPECT_EQ(msi::squishGuid("7B1E0A53-4C2D-4F6A-9E8B-D9A6418060F0"), "");
}

}  // namespace
