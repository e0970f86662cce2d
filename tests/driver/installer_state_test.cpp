#include "driver/installer_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "base/file_utils.h"
#include "base/registry.h"
#include "machine/machine.h"

namespace fs = std::filesystem;

namespace {

Registry hklm(const char* path, std::uint32_t view = 0) {
    return Registry::create(Registry::localMachine(view), path);
}

void removeKey(Registry root, const char* path) {
    if (Registry::keyExists(root, path)) root.deleteSubkey(path, true);
}

class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        removeKey(Registry::localMachine(), "SOFTWARE\\KovaSoft");
        removeKey(Registry::localMachine(KEY_WOW64_32KEY), "Software\\KrtMetrics");
        removeKey(Registry::currentUser(), "SOFTWARE\\KovaSoft");
    }
};

TEST_F(StateTest, InstallStatusGrowsUntil128CharactersThenStartsOver) {
    appendInstallStatus(",;s300|-149;;;event7=1");
    appendInstallStatus(",b");
    std::string status;
    ASSERT_TRUE(readKovaSoftValue("InstallStatus", &status));
    EXPECT_EQ(status, ",;s300|-149;;;event7=1,b");

    SetKovaSoftKey(std::string(127, 'x'), "InstallStatus");
    appendInstallStatus("y");
    ASSERT_TRUE(readKovaSoftValue("InstallStatus", &status));
    EXPECT_EQ(status, std::string(127, 'x') + "y") << "127 characters are still extended";
    appendInstallStatus("z");
    ASSERT_TRUE(readKovaSoftValue("InstallStatus", &status));
    EXPECT_EQ(status, "z") << "128 characters are replaced";

    appendInstallStatus("");
    EXPECT_FALSE(readKovaSoftValue("InstallStatus", &status));
}

TEST_F(StateTest, ClearAndReadMsiStatus) {
    EXPECT_EQ(ClearMSIStatus(), 0) << "no KovaSoft key";
    std::uint32_t error = 7, extended = 7;
    EXPECT_EQ(GetMSIStatus(&error, &extended), 2);

    const Registry key = hklm("SOFTWARE\\KovaSoft");
    EXPECT_EQ(ClearMSIStatus(), 0) << "both values absent";
    EXPECT_EQ(GetMSIStatus(&error, &extended), 2);

    key.setDword("MSIStatusError", 1603);
    key.setDword("MSIStatusExtendedError", 1722);
    EXPECT_EQ(GetMSIStatus(&error, &extended), 0);
    EXPECT_EQ(error, 1603u);
    EXPECT_EQ(extended, 1722u);
    EXPECT_EQ(ClearMSIStatus(), 0);
    EXPECT_FALSE(key.exists("MSIStatusError"));
    EXPECT_FALSE(key.exists("MSIStatusExtendedError"));

    // A value too big for its 4-byte buffer still goes.
    key.setQword("MSIStatusError", 1);
    EXPECT_EQ(ClearMSIStatus(), 0);
    EXPECT_FALSE(key.exists("MSIStatusError"));
}

TEST_F(StateTest, FromVersionOfThisRelease) {
    std::string value;
    EXPECT_FALSE(QueryCurMSIValue(128, &value));
    hklm(installer_state::releaseMsiKey().c_str()).setString("FROMVERSIONFULL", "1.7.0_80-b15");
    EXPECT_TRUE(QueryCurMSIValue(128, &value));
    EXPECT_EQ(value, "1.7.0_80-b15");
    EXPECT_FALSE(QueryCurMSIValue(4, &value)) << "a short buffer fails the query";
}

TEST_F(StateTest, MetricsFollowAttemptsAndUpdates) {
    struct Step {
        int result;
        const char* version;
        const char* counted;
        const char* attempts;
        const char* updates;
    } steps[] = {
        // No MachineCount yet: a failure reports ZZ and creates nothing.
        {1603, "1.8.0_60", "ZZ", "1", "0"},
        {1603, "1.8.0_60", "ZZ", "2", "0"},
        {1603, "1.8.0_51", "ZZ", "1", "0"},  // another version starts over
        {0, "1.8.0_51", "false", "2", "1"},  // the success still reports its attempts
        {1603, "1.8.0_60", "YY", "1", "1"},
        {-128, "1.8.0_60", "YY", "2", "1"},  // a cancelled download forgets attempts
        {1603, "1.8.0_60", "YY", "1", "1"},
        {0, "1.8.0_60", "true", "2", "2"},
        {0, "1.8.0_60", "true", "1", "2"},  // the same version is no update
        {0, "1.8.0_45", "true", "1", "2"},  // nor an older one
    };
    const Registry metrics = hklm("Software\\KrtMetrics", KEY_WOW64_32KEY);
    for (const auto& s : steps) {
        std::string counted, updates, attempts;
        EXPECT_EQ(GetUpdatedKrtMetrics(s.result, s.version, &counted, &updates, &attempts), 0);
        EXPECT_EQ(counted, s.counted) << s.result << " " << s.version;
        EXPECT_EQ(attempts, s.attempts) << s.result << " " << s.version;
        EXPECT_EQ(updates, s.updates) << s.result << " " << s.version;
        if (s.result == 0 || s.result == -128) {
            EXPECT_FALSE(metrics.exists("InstallAttempts"));
            EXPECT_FALSE(metrics.exists("NewKrtVersion"));
        } else {
            EXPECT_EQ(metrics.getString("NewKrtVersion"), s.version);
        }
    }
    EXPECT_EQ(metrics.getDword("MachineCount"), 1u);
    EXPECT_EQ(metrics.getString("KrtVersion"), "1.8.0_60");
}

TEST_F(StateTest, VisitorIdIsRandomAndKeptOnceLongEnough) {
    ensureVisitorId();
    std::string first, second;
    ASSERT_TRUE(readPolicyValue(32, &first, "VisitorId"));
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{8}"))) << first;
    ensureVisitorId();
    ASSERT_TRUE(readPolicyValue(32, &second, "VisitorId"));
    EXPECT_EQ(first, second);

    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        writePolicyValue(std::string_view("123456789012345"), "VisitorId");  // 15: replaced
        ensureVisitorId();
        ASSERT_TRUE(readPolicyValue(32, &second, "VisitorId"));
        ids.insert(second);
    }
    EXPECT_EQ(ids.size(), 20u) << "ids made at once differ";
}

TEST_F(StateTest, OfferedSponsorCountIsTakenOnce) {
    EXPECT_EQ(takeOfferedSponsorCount(), -1);
    hklm("Software\\KrtMetrics").setDword("OfferedSPCnt", 3);
    EXPECT_EQ(peekOfferedSponsorCount(), 3);
    EXPECT_EQ(takeOfferedSponsorCount(), 3);
    EXPECT_EQ(takeOfferedSponsorCount(), -1);
    hklm("Software\\KrtMetrics").setString("OfferedSPCnt", "a long text, not a count");
    EXPECT_EQ(takeOfferedSponsorCount(), -2);
}

TEST_F(StateTest, UpdateCheckCleanUpStaysInTheTemporaryFolder) {
    const Registry policy = hklm("SOFTWARE\\KovaSoft\\Kova Update\\Policy");
    for (const char* name : {"LocalFileName", "NumTries", "Country", "PreDownldStatus", "VersionXmlURL"}) {
        policy.setString(name, "x");
    }
    const std::string temp = FileUtils::getTempPath();
    const std::string local = temp + "downloaded.msi";
    std::ofstream(FileUtils::hostPath(local)) << "x";
    policy.setString("LocalFileName", local);
    policy.setString("Keep", "me");

    // The user's address names its cached copy: the last component only,
    // whichever separator it uses.
    const Registry user = Registry::create(Registry::currentUser(), "SOFTWARE\\KovaSoft\\Kova Update\\Policy");
    const fs::path outside = machine::Machine::current().hostPath("C:\\victim.xml");
    std::ofstream(outside) << "keep";
    struct Case {
        const char* url;
        std::string cached;
    } cases[] = {
        {"https://update.kova.com/dir/version.xml", temp + "version.xml"},
        {"https://update.kova.com/a\\..\\..\\..\\..\\..\\..\\victim.xml", temp + "victim.xml"},
        {"https://update.kova.com/v.xml?x=1", ""},  // hashed name
    };
    for (const auto& c : cases) {
        if (!c.cached.empty()) std::ofstream(FileUtils::hostPath(c.cached)) << "cached";
        user.setString("VersionXmlURL", c.url);
        clearUpdateCheckState();
        if (!c.cached.empty()) {
            EXPECT_FALSE(FileUtils::fileExists(c.cached)) << c.url;
        }
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(FileUtils::fileExists(local));
    for (const char* name : {"LocalFileName", "NumTries", "Country", "PreDownldStatus", "VersionXmlURL"}) {
        EXPECT_FALSE(policy.exists(name)) << name;
    }
    EXPECT_TRUE(policy.exists("Keep"));
    EXPECT_FALSE(user.exists("VersionXmlURL")) << "every user hive is cleaned";
}

TEST_F(StateTest, HashedCacheNameOfAnAddressWithAQuery) {
    // 31-multiplier hash over every character but blanks and tabs.
    const std::string url = "https://u.kova.com/v.xml?x=1";
    std::uint32_t h = 0;
    for (char c : url) h = h * 31u + static_cast<std::uint32_t>(static_cast<signed char>(c));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", h);
    // ".xml?x=1" cannot be part of a file name, so the extension is dropped.
    const std::string cached = FileUtils::getTempPath() + "kupdate_" + hex;
    std::ofstream(FileUtils::hostPath(cached)) << "cached";
    Registry::create(Registry::currentUser(), "SOFTWARE\\KovaSoft\\Kova Update\\Policy").setString("VersionXmlURL", url);
    clearUpdateCheckState();
    EXPECT_FALSE(FileUtils::fileExists(cached));
}

TEST_F(StateTest, MarkerRunEntryAndInstallFolder) {
    createSilentMarker();
    EXPECT_TRUE(Registry::keyExists(Registry::localMachine(), "SOFTWARE\\KovaSoft\\SilentInstall"));
    removeSilentMarker();
    EXPECT_FALSE(Registry::keyExists(Registry::localMachine(), "SOFTWARE\\KovaSoft\\SilentInstall"));
    removeSilentMarker();

    const Registry run = Registry::create(Registry::localMachine(KEY_WOW64_32KEY), installer_state::kRunKey);
    if (run.exists(installer_state::kRunValue)) run.deleteValue(installer_state::kRunValue);
    ensureSchedulerRunEntry();
    EXPECT_EQ(run.getString(installer_state::kRunValue),
              "\"C:\\Program Files (x86)\\Common Files\\Kova\\Kova Update\\kusched.exe\"");
    run.setString(installer_state::kRunValue, "kept");
    ensureSchedulerRunEntry();
    EXPECT_EQ(run.getString(installer_state::kRunValue), "kept");

    EXPECT_EQ(defaultInstallDir(), "C:\\Program Files (x86)\\Kova\\krt1.8.0_60");
}

}  // namespace
