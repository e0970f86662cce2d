#include <sys/wait.h>
#include <unistd.h>

#include <bitset>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "au_test_support.h"
#include "autoupdate/config.h"
#include "autoupdate/reg_data.h"
#include "base/errors.h"

namespace {

namespace fs = std::filesystem;
using au::Schedule;
using namespace au_test;

void writeProtectedSchedule(const Registry& key, const Schedule& s) {
    key.setString("Frequency", protectedText(s.frequency));
    key.setString("UpdateSchedule", protectedText(s.updateSchedule));
    key.setString("UpdateMin", protectedText(s.updateMin));
}

Schedule readProtectedSchedule(const Registry& key) {
    return {openText(key.getString("Frequency")), openText(key.getString("UpdateSchedule")),
            openText(key.getString("UpdateMin"))};
}

void writeNotify(const Registry& key, std::uint32_t download, std::uint32_t install) {
    key.setDword("NotifyDownload", download);
    key.setDword("NotifyInstall", install);
}

const Schedule kStored{0x0204, 13, 45};
const Schedule kLegacy{0x4001, 3, 7};

struct StoreCase {
    const char* name;
    std::uint32_t layout;
    std::function<void()> setup;
    std::optional<Schedule> schedule;  // none: a fresh random one
    bool ok;
    std::uint32_t notifyType;
    std::vector<std::string> logged;   // in this order
    std::function<void(const Schedule& returned)> after;
};

void currentComplete(std::uint32_t download, std::uint32_t install) {
    makeKey(kPolicy);
    const Registry k = makeKey(kKucheck);
    writeProtectedSchedule(k, kStored);
    writeNotify(k, download, install);
}

// Whatever schedule was returned is the one now stored, protected.
void storedIsReturned(const Schedule& returned) {
    const Registry k = Registry::open(hklm32(), kKucheck);
    EXPECT_EQ(readProtectedSchedule(k), returned);
    std::uint32_t type = 0;
    EXPECT_TRUE(k.exists("Frequency", &type));
    EXPECT_EQ(type, static_cast<std::uint32_t>(REG_SZ));
}

void notifyResetToDownload() {
    const Registry k = Registry::open(hklm32(), kKucheck);
    EXPECT_EQ(k.getDword("NotifyDownload"), 1u);
    EXPECT_EQ(k.getDword("NotifyInstall"), 0u);
}

const std::vector<StoreCase>& storeCases() {
    static const std::vector<StoreCase> cases = {
        {"AllValuesValid", 1, [] { currentComplete(0, 1); }, kStored, true, 1, {},
         [](const Schedule&) {
             const Registry k = Registry::open(hklm32(), kKucheck);
             EXPECT_EQ(readProtectedSchedule(k), kStored);
             EXPECT_EQ(k.getDword("NotifyInstall"), 1u);
         }},
        {"NotifyBeforeDownload", 1, [] { currentComplete(7, 0); }, kStored, true, 0, {}, nullptr},
        {"BothNotifyValuesSetIsReset", 1, [] { currentComplete(1, 1); }, kStored, true, 0,
         {"getNotifyType failed: ", "inconsistent data", ", reset to default"},
         [](const Schedule&) { notifyResetToDownload(); }},
        {"NeitherNotifyValueSetIsReset", 1, [] { currentComplete(0, 0); }, kStored, true, 0,
         {"getNotifyType failed: ", "inconsistent data", ", reset to default"},
         [](const Schedule&) { notifyResetToDownload(); }},
        // Plain values one key up; the kucheck subkey (here holding other,
        // even plain, values) is never consulted.
        {"LegacyLayoutReadsPlainValuesFromPolicy", 0,
         [] {
             const Registry p = makeKey(kPolicy);
             p.setDword("Frequency", kLegacy.frequency);
             p.setDword("UpdateSchedule", kLegacy.updateSchedule);
             p.setDword("UpdateMin", kLegacy.updateMin);
             writeNotify(p, 0, 1);
             const Registry k = makeKey(kKucheck);
             writeProtectedSchedule(k, kStored);
             k.setDword("UpdateMin", 58);
             writeNotify(k, 1, 0);
         },
         kLegacy, true, 1, {},
         [](const Schedule&) {
             const Registry k = Registry::open(hklm32(), kKucheck);
             EXPECT_EQ(openText(k.getString("Frequency")), kStored.frequency);
             EXPECT_EQ(k.getDword("UpdateMin"), 58u);
         }},
        {"LegacyLayoutWithoutValuesReschedulesInPolicy", 0, [] { makeKey(kPolicy); }, std::nullopt,
         true, 0, {"getSchedule failed: ", ", rescheduling", "getNotifyType failed: "},
         [](const Schedule& returned) {
             const Registry p = Registry::open(hklm32(), kPolicy);
             EXPECT_EQ(p.getDword("Frequency"), returned.frequency);
             EXPECT_EQ(p.getDword("UpdateSchedule"), returned.updateSchedule);
             EXPECT_EQ(p.getDword("UpdateMin"), returned.updateMin);
             EXPECT_EQ(p.getDword("NotifyDownload"), 1u);
             EXPECT_FALSE(Registry::keyExists(hklm32(), kKucheck));
         }},
        {"InvalidBase64Reschedules", 1,
         [] {
             currentComplete(0, 1);
             makeKey(kKucheck).setString("Frequency", "not base64!");
         },
         std::nullopt, true, 1,
         {"getValue(DWORD) failed: ", "getSchedule failed: ",
          "string2binary (phase1) failed, sysError=13", ", rescheduling"},
         storedIsReturned},
        {"EmptyTextReschedules", 1,
         [] {
             currentComplete(0, 1);
             makeKey(kKucheck).setString("UpdateSchedule", "");
         },
         std::nullopt, true, 1,
         {"getSchedule failed: ", "decryption failed, sysError=87", ", rescheduling"},
         storedIsReturned},
        {"ChangedBlobReschedules", 1,
         [] {
             currentComplete(0, 1);
             std::string text = protectedText(kStored.updateMin);
             text[10] = text[10] == 'A' ? 'B' : 'A';
             makeKey(kKucheck).setString("UpdateMin", text);
         },
         std::nullopt, true, 1,
         {"getSchedule failed: ", "decryption failed, sysError=13", ", rescheduling"},
         storedIsReturned},
        {"WrongSizeReschedules", 1,
         [] {
             currentComplete(0, 1);
             const machine::DataProtection dp(machine::Machine::current());
             const std::vector<std::uint8_t> three = {1, 2, 3};
             makeKey(kKucheck).setString(
                 "Frequency", machine::base64Encode(
                                  dp.protect(three, machine::DataProtection::Scope::LocalMachine)));
         },
         std::nullopt, true, 1,
         {"getSchedule failed: ", "decrypted data has wrong size", ", rescheduling"},
         storedIsReturned},
        {"MissingValueReschedules", 1,
         [] {
             currentComplete(0, 1);
             makeKey(kKucheck).deleteValue("UpdateMin");
         },
         std::nullopt, true, 1, {"getSchedule failed: ", ", rescheduling"}, storedIsReturned},
        // Nothing to read and, since the store never creates keys, nowhere
        // to write: the random schedule is returned and not kept.
        {"MissingKeyGivesUnkeptSchedule", 1, [] { makeKey(kPolicy); }, std::nullopt, false, 0,
         {"getValue(DWORD) failed: ", "getSchedule failed: ", ", rescheduling",
          "setValue(DWORD) failed: ", "getNotifyType failed: ", ", reset to default",
          "setValue(DWORD) failed: "},
         [](const Schedule&) { EXPECT_FALSE(Registry::keyExists(hklm32(), kKucheck)); }},
    };
    return cases;
}

class StoreTableTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { clearSettings(); }
    void TearDown() override { clearSettings(); }
};

TEST_P(StoreTableTest, ReadsOrResets) {
    const StoreCase& c = storeCases()[GetParam()];
    c.setup();
    LogCapture log;
    Schedule returned;
    bool ok = !c.ok;
    std::uint32_t notifyType = 99;
    {
        au::Config config(c.layout);
        returned = config.getSchedule(&ok);
        notifyType = config.getNotifyType();
    }
    if (c.schedule) {
        EXPECT_EQ(returned, *c.schedule);
    } else {
        EXPECT_TRUE(hasRandomShape(returned));
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(notifyType, c.notifyType);
    const std::string text = log.text();
    if (c.logged.empty()) {
        EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    }
    std::size_t at = 0;
    for (const std::string& piece : c.logged) {
        const std::size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "'" << piece << "' in order in:\n" << text;
        at = found + piece.size();
    }
    if (c.after) c.after(returned);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreTableTest,
                         ::testing::Range<std::size_t>(0, storeCases().size()),
                         [](const auto& info) {
                             return std::string(storeCases()[info.param].name);
                         });

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { clearSettings(); }
    void TearDown() override { clearSettings(); }
};

TEST_F(StoreTest, SettingsWrittenInTheCurrentLayoutAreProtectedTextOnOneLine) {
    makeKey(kPolicy);
    makeKey(kKucheck);
    {
        au::Config config(1);
        config.setSchedule(kStored);
        config.setNotifyType(1);
    }
    const Registry k = Registry::open(hklm32(), kKucheck);
    for (const char* name : {"Frequency", "UpdateSchedule", "UpdateMin"}) {
        std::uint32_t type = 0;
        ASSERT_TRUE(k.exists(name, &type)) << name;
        EXPECT_EQ(type, static_cast<std::uint32_t>(REG_SZ)) << name;
        EXPECT_EQ(k.getString(name).find_first_of("\r\n"), std::string::npos) << name;
    }
    EXPECT_EQ(readProtectedSchedule(k), kStored);
    EXPECT_EQ(k.getDword("NotifyDownload"), 0u);
    EXPECT_EQ(k.getDword("NotifyInstall"), 1u);
    // Nothing went one key up.
    EXPECT_FALSE(Registry::open(hklm32(), kPolicy).exists("Frequency"));
    au::Config again(1);
    bool ok = false;
    EXPECT_EQ(again.getSchedule(&ok), kStored);
    EXPECT_TRUE(ok);
    EXPECT_EQ(again.getNotifyType(), 1u);
}

TEST_F(StoreTest, AWriteWhereTheComponentHasNoKeyIsLoggedAndThrown) {
    makeKey(kPolicy);
    LogCapture log;
    au::Config config(1);
    try {
        config.setSchedule(kStored);
        FAIL() << "no error";
    } catch (const SysError& e) {
        EXPECT_EQ(e.code(), winerr::FileNotFound);
    }
    EXPECT_THROW(config.setNotifyType(0), SysError);
    EXPECT_NE(log.text().find("setValue(DWORD) failed: "), std::string::npos) << log.text();
    EXPECT_FALSE(Registry::keyExists(hklm32(), kKucheck));
    // Nor does a reader make one.
    bool ok = true;
    config.getSchedule(&ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(Registry::keyExists(hklm32(), kKucheck));
}

TEST_F(StoreTest, AnUnknownNotificationTypeIsRefusedBeforeAnythingIsWritten) {
    currentComplete(0, 1);
    LogCapture log;
    au::Config config(1);
    try {
        config.setNotifyType(2);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unknown notifyType"), std::string::npos) << e.what();
    }
    EXPECT_NE(log.text().find("setNotifyType: unknown value: 2"), std::string::npos) << log.text();
    const Registry k = Registry::open(hklm32(), kKucheck);
    EXPECT_EQ(k.getDword("NotifyDownload"), 0u);
    EXPECT_EQ(k.getDword("NotifyInstall"), 1u);
}

TEST_F(StoreTest, DescriptorsOutsideTheTableAreRefused) {
    makeKey(kKucheck);
    LogCapture log;
    au::RegData data(1);
    struct Bad {
        au::SettingDescriptor descriptor;
        const char* error;
    };
    for (const Bad& bad : {Bad{{4, "Frequency", 0}, "unknown reg location"},
                           Bad{{1, "Frequency", 3}, "unknown encryptionType"}}) {
        try {
            data.getValue(bad.descriptor);
            FAIL() << bad.error;
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad.error), std::string::npos) << e.what();
        }
        EXPECT_THROW(data.setValue(bad.descriptor, 1), std::logic_error) << bad.error;
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("getValue(DWORD) failed: "), std::string::npos);
    EXPECT_NE(text.find("setValue(DWORD) failed: "), std::string::npos);
    EXPECT_EQ(au::locationKey(1), std::string(kKucheck));
    EXPECT_EQ(au::locationRootName(2), std::string("HKEY_CURRENT_USER"));
}

TEST_F(StoreTest, AUserProtectedValueIsABinaryBlobOnlyThisUserOpens) {
    const Registry user = Registry::create(Registry::currentUser(KEY_WOW64_32KEY), kPolicy);
    const au::SettingDescriptor secret{au::location::UserPolicy, "AuTestSecret",
                                       au::encryption::User};
    {
        au::RegData data(1);
        data.setValue(secret, 0xA1B2C3D4u);
        EXPECT_EQ(data.getValue(secret), 0xA1B2C3D4u);
    }
    std::uint32_t type = 0;
    ASSERT_TRUE(user.exists("AuTestSecret", &type));
    EXPECT_EQ(type, static_cast<std::uint32_t>(REG_BINARY));
    const std::vector<std::uint8_t> blob = user.getBinary("AuTestSecret");
    const machine::DataProtection other(machine::Machine::current(), "S-1-5-21-9-9-9-1001");
    try {
        other.unprotect(blob);
        ADD_FAILURE() << "opened for another user";
    } catch (const machine::Error& e) {
        EXPECT_EQ(e.code(), machine::dperr::InvalidData);
    }
    user.deleteValue("AuTestSecret");
}

// Nothing secret reaches the log: not the keys, in any spelling, and not
// the values behind the protected texts.
TEST_F(StoreTest, NeitherKeysNorProtectedValuesAreLogged) {
    makeKey(kPolicy);
    makeKey(kKucheck);
    const Schedule secret{0x2010, 21, 37};
    LogCapture log;
    {
        au::Config config(1);
        config.setSchedule(secret);
        EXPECT_EQ(config.getSchedule(nullptr), secret);
        makeKey(kKucheck).setString("UpdateMin", "####");
        config.getSchedule(nullptr);
    }
    const std::string text = log.text();
    ASSERT_NE(text.find("getSchedule failed: "), std::string::npos);
    const fs::path keys = machine::DataProtection::keyDir(machine::Machine::current());
    for (const auto& entry : fs::directory_iterator(keys)) {
        if (entry.path().extension() != ".key") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> key((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
        ASSERT_EQ(key.size(), 32u);
        std::string hex;
        for (std::uint8_t b : key) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        std::string upper = hex;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& spelling :
             {hex, upper, machine::base64Encode(key), std::string(key.begin(), key.end())}) {
            EXPECT_EQ(text.find(spelling), std::string::npos) << entry.path();
        }
    }
    for (const std::string& value : {std::to_string(secret.frequency), std::string("2010"),
                                     std::string("=21"), std::string("=37")}) {
        EXPECT_EQ(text.find("]=" + value), std::string::npos) << value;
        EXPECT_EQ(text.find(": " + value), std::string::npos) << value;
    }
}

TEST(RandomScheduleTest, EveryDrawHasTheShapeAndAllValuesOccur) {
    std::set<std::uint32_t> low, high, hours, minutes;
    for (int i = 0; i < 20000; ++i) {
        const Schedule s = au::randomSchedule();
        ASSERT_TRUE(hasRandomShape(s)) << "draw " << i;
        low.insert(s.frequency & 0xFF);
        high.insert(s.frequency >> 8);
        hours.insert(s.updateSchedule);
        minutes.insert(s.updateMin);
    }
    EXPECT_EQ(low.size(), 7u);
    EXPECT_EQ(high.size(), 7u);
    EXPECT_EQ(hours.size(), 24u);
    EXPECT_EQ(minutes.size(), 60u);
}

// Two runs of the installer, as two processes, pick different times: the
// generator is seeded, not left at its fixed start.
TEST(RandomScheduleTest, TwoProcessesDrawDifferentSchedules) {
    au::randomSchedule();  // the parent has a generator of its own already
    std::vector<std::vector<Schedule>> draws;
    for (int child = 0; child < 2; ++child) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            Schedule out[8];
            for (Schedule& s : out) s = au::randomSchedule();
            const bool written =
                ::write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
            ::_exit(written ? 0 : 1);
        }
        ::close(fds[1]);
        std::vector<Schedule> got(8);
        ASSERT_EQ(::read(fds[0], got.data(), sizeof(Schedule) * 8),
                  static_cast<ssize_t>(sizeof(Schedule) * 8));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        draws.push_back(got);
    }
    EXPECT_NE(draws[0], draws[1]);
}

}  // namespace
