#include "msi/action_data.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct CommandLineCase {
    const char* why;
    std::string extra;
    std::map<std::string, std::string> properties;
    std::string expected;
};

TEST(ActionDataTest, CommandLineTable) {
    const std::vector<CommandLineCase> cases = {
        {"nothing at all", "", {}, ""},
        {"plain value", "", {{"INSTALLDIR", "C:\\Kova"}}, "INSTALLDIR=C:\\Kova"},
        {"blank wraps the value",
         "",
         {{"INSTALLDIR", "C:\\Program Files\\Kova"}},
         "INSTALLDIR=\"C:\\Program Files\\Kova\""},
        {"tab wraps the value", "", {{"A", "x\ty"}}, "A=\"x\ty\""},
        {"quote doubled (and wrapped)", "", {{"A", "say \"hi\""}}, "A=\"say \"\"hi\"\"\""},
        {"empty value is two quotes", "", {{"A", ""}}, "A=\"\""},
        {"names in sorted order",
         "",
         {{"ZED", "1"}, {"ALPHA", "2"}, {"MID", "3"}},
         "ALPHA=2 MID=3 ZED=1"},
        {"extra text trimmed, no properties", "  /qn /norestart \t", {}, "/qn /norestart"},
        {"extra text then one space then properties",
         " /qn ",
         {{"REBOOT", "ReallySuppress"}},
         "/qn REBOOT=ReallySuppress"},
        // Each value below would, unquoted, end early and leave "B=evil" to
        // be read as a second property.
        {"blank cannot add a property", "", {{"A", "x B=evil"}}, "A=\"x B=evil\""},
        {"quote cannot add a property", "", {{"A", "x\"B=evil"}}, "A=\"x\"\"B=evil\""},
        {"quote and blank cannot close the value",
         "",
         {{"A", "x\" B=evil \""}},
         "A=\"x\"\" B=evil \"\"\""},
        {"line feed is quoted", "", {{"A", "x\nB=evil"}}, "A=\"x\nB=evil\""},
        {"carriage return is quoted", "", {{"A", "x\r\nB=evil"}}, "A=\"x\r\nB=evil\""},
    };
    for (const CommandLineCase& c : cases) {
        msi::ActionData data;
        data.commandLine = c.extra;
        data.properties = c.properties;
        EXPECT_EQ(data.buildCommandLine(), c.expected) << c.why;
    }
}

TEST(ActionDataTest, RemovalStartingPointSuppressesRestartAndHasNoProduct) {
    msi::ActionData data = msi::ActionData::forRemoval();
    EXPECT_TRUE(data.productCode.isNull());
    EXPECT_EQ(data.buildCommandLine(), "REBOOT=ReallySuppress");
    data.commandLine = " /l*v x.log ";
    EXPECT_EQ(data.buildCommandLine(), "/l*v x.log REBOOT=ReallySuppress");

    const msi::ActionData install = msi::ActionData::forInstall();
    EXPECT_TRUE(install.properties.empty());
    EXPECT_EQ(install.uiLevel, msi::INSTALLUILEVEL_NONE);
    EXPECT_EQ(install.callback, nullptr);
}

TEST(ActionDataTest, NameThatIsNoPropertyNameIsRefused) {
    for (const std::string name : {"", "A B", "A=B", "1A", "A\"", "A\nB"}) {
        msi::ActionData data;
        data.properties[name] = "1";
        EXPECT_THROW(data.buildCommandLine(), std::invalid_argument) << name;
    }
}

}  // namespace
