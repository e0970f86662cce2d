#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/data_protection.h"
#include "machine/machine.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using machine::DataProtection;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

unsigned long codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const machine::Error& e) {
        return e.code();
    }
    return 0;
}

class DataProtectionTest : public ::testing::Test {
protected:
    kova_test::TempDir dir;
    machine::Machine m{dir.path()};
};

TEST_F(DataProtectionTest, SealedDataOpensAgainInBothScopes) {
    const DataProtection dp(m);
    for (const auto scope : {DataProtection::Scope::User, DataProtection::Scope::LocalMachine}) {
        for (const Bytes& data : {Bytes{}, Bytes{0x2a, 0, 0, 0}, Bytes(1000, 0x5c),
                                  bytesOf("a secret setting")}) {
            const Bytes blob = dp.protect(data, scope);
            EXPECT_EQ(dp.unprotect(blob), data) << data.size();
            // Sealed, not copied: the text is nowhere in the blob.
            if (data.size() > 8) {
                EXPECT_EQ(std::search(blob.begin(), blob.end(), data.begin(), data.end()),
                          blob.end());
            }
            // A fresh nonce each time.
            EXPECT_NE(dp.protect(data, scope), blob);
        }
    }
    // A new DataProtection (a later run) finds the same keys.
    EXPECT_EQ(DataProtection(m).unprotect(dp.protect(bytesOf("x"), DataProtection::Scope::User)),
              bytesOf("x"));
}

TEST_F(DataProtectionTest, KeysAreRandomAndOnlyTheOwnerMayReadThem) {
    const DataProtection dp(m);
    dp.protect(bytesOf("u"), DataProtection::Scope::User);
    dp.protect(bytesOf("m"), DataProtection::Scope::LocalMachine);
    const fs::path keys = DataProtection::keyDir(m);
    struct stat st {};
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<std::string> contents;
    for (const auto& name : {std::string("machine.key"), "user-" + m.userSid() + ".key"}) {
        ASSERT_EQ(::stat((keys / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(st.st_size, 32) << name;
        std::ifstream in(keys / name, std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(contents[0], contents[1]);
    // Another machine gets keys of its own.
    kova_test::TempDir other;
    machine::Machine m2(other.path());
    const Bytes blob =
        DataProtection(m2).protect(bytesOf("m"), DataProtection::Scope::LocalMachine);
    EXPECT_EQ(codeOf([&] { dp.unprotect(blob); }), machine::dperr::InvalidData);
}

TEST_F(DataProtectionTest, AnyChangedByteMakesTheBlobFail) {
    const DataProtection dp(m);
    for (const auto scope : {DataProtection::Scope::User, DataProtection::Scope::LocalMachine}) {
        const Bytes blob = dp.protect(Bytes{1, 2, 3, 4}, scope);
        for (std::size_t i = 0; i < blob.size(); ++i) {
            Bytes changed = blob;
            changed[i] ^= 0x01;
            EXPECT_EQ(codeOf([&] { dp.unprotect(changed); }), machine::dperr::InvalidData)
                << "byte " << i;
        }
        // Cut short or lengthened.
        for (std::size_t cut : {std::size_t{1}, std::size_t{16}, blob.size() - 1}) {
            const Bytes shorter(blob.begin(), blob.end() - static_cast<std::ptrdiff_t>(cut));
            EXPECT_EQ(codeOf([&] { dp.unprotect(shorter); }), machine::dperr::InvalidData) << cut;
        }
        Bytes longer = blob;
        longer.push_back(0);
        EXPECT_EQ(codeOf([&] { dp.unprotect(longer); }), machine::dperr::InvalidData);
    }
    EXPECT_EQ(codeOf([&] { dp.unprotect(Bytes{}); }), machine::dperr::InvalidParameter);
    EXPECT_EQ(codeOf([&] { dp.unprotect(Bytes(DataProtection::kMaxDataSize + 1000, 0)); }),
              machine::dperr::InvalidParameter);
    EXPECT_EQ(codeOf([&] {
                  dp.protect(Bytes(DataProtection::kMaxDataSize + 1, 0),
                             DataProtection::Scope::User);
              }),
              machine::dperr::InvalidParameter);
}

TEST_F(DataProtectionTest, AUserBlobOpensOnlyForItsUser) {
    const DataProtection alice(m, "S-1-5-21-1-2-3-1001");
    const DataProtection bob(m, "S-1-5-21-1-2-3-1002");
    const Bytes userBlob = alice.protect(bytesOf("alice"), DataProtection::Scope::User);
    EXPECT_EQ(alice.unprotect(userBlob), bytesOf("alice"));
    EXPECT_EQ(codeOf([&] { bob.unprotect(userBlob); }), machine::dperr::InvalidData);
    // Renaming the blob's owner to bob does not help: the name is sealed in.
    Bytes renamed = userBlob;
    const auto at = std::search(renamed.begin(), renamed.end(), alice.userSid().begin(),
                                alice.userSid().end());
    ASSERT_NE(at, renamed.end());
    renamed[static_cast<std::size_t>(at - renamed.begin()) + alice.userSid().size() - 1] = '2';
    EXPECT_EQ(codeOf([&] { bob.unprotect(renamed); }), machine::dperr::InvalidData);
    // Even once bob has a key of his own.
    bob.protect(bytesOf("bob"), DataProtection::Scope::User);
    EXPECT_EQ(codeOf([&] { bob.unprotect(renamed); }), machine::dperr::InvalidData);
    EXPECT_EQ(codeOf([&] { bob.unprotect(userBlob); }), machine::dperr::InvalidData);
    // A machine blob opens for every account.
    const Bytes machineBlob = alice.protect(bytesOf("all"), DataProtection::Scope::LocalMachine);
    EXPECT_EQ(bob.unprotect(machineBlob), bytesOf("all"));
}

TEST_F(DataProtectionTest, OnlySecurityIdentifiersNameAccounts) {
    for (const char* sid : {"", "S-", "../machine", "S-1-5/../../x", "s-1-5-21", "S-1-5-21 "}) {
        EXPECT_EQ(codeOf([&] { DataProtection(m, sid); }), machine::dperr::InvalidParameter) << sid;
    }
}

TEST_F(DataProtectionTest, ADamagedKeyIsReportedAndKept) {
    const DataProtection dp(m);
    const Bytes blob = dp.protect(bytesOf("v"), DataProtection::Scope::LocalMachine);
    const fs::path key = DataProtection::keyDir(m) / "machine.key";
    fs::resize_file(key, 31);
    EXPECT_EQ(codeOf([&] { dp.unprotect(blob); }), machine::dperr::InvalidData);
    EXPECT_EQ(codeOf([&] { dp.protect(bytesOf("v"), DataProtection::Scope::LocalMachine); }),
              machine::dperr::InvalidData);
    EXPECT_EQ(fs::file_size(key), 31u);
    // A blob for which no key was ever made does not open, and makes none.
    fs::remove(key);
    EXPECT_EQ(codeOf([&] { dp.unprotect(blob); }), machine::dperr::InvalidData);
    EXPECT_FALSE(fs::exists(key));
}

// Processes that all find no key yet still end with one key between them.
TEST_F(DataProtectionTest, ProcessesStartingTogetherShareOneKey) {
    constexpr int kChildren = 6;
    const fs::path out = dir.path() / "blobs";
    fs::create_directories(out);
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                machine::Machine mine(dir.path());
                const Bytes blob = DataProtection(mine).protect(
                    bytesOf("child" + std::to_string(i)), DataProtection::Scope::LocalMachine);
                std::ofstream(out / std::to_string(i), std::ios::binary)
                    .write(reinterpret_cast<const char*>(blob.data()),
                           static_cast<std::streamsize>(blob.size()));
            } catch (...) {
                rc = 1;
            }
            ::_exit(rc);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const DataProtection dp(m);
    for (int i = 0; i < kChildren; ++i) {
        std::ifstream in(out / std::to_string(i), std::ios::binary);
        const Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(dp.unprotect(blob), bytesOf("child" + std::to_string(i)));
    }
    // Nothing half-written was left behind.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(DataProtection::keyDir(m))) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{".keys.lock", "machine.key"}));
}

TEST(Base64Test, EncodesOnOneLine) {
    struct Case {
        std::string data;
        std::string text;
    };
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        EXPECT_EQ(machine::base64Encode(bytesOf(c.data)), c.text) << c.data;
        EXPECT_EQ(machine::base64Decode(c.text), bytesOf(c.data)) << c.text;
    }
    // Long enough for a line-breaking encoder to break it.
    const std::string text = machine::base64Encode(Bytes(300, 0xff));
    EXPECT_EQ(text.size(), 400u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(machine::base64Decode(text), Bytes(300, 0xff));
}

TEST(Base64Test, SizesComeFirstThenTheData) {
    const Bytes data = bytesOf("abcd");
    std::size_t size = 0;
    ASSERT_EQ(machine::binaryToBase64(data.data(), data.size(), nullptr, &size), 0u);
    EXPECT_EQ(size, 9u);  // eight characters and the NUL
    std::string text(size, '\0');
    std::size_t small = 8;
    EXPECT_EQ(machine::binaryToBase64(data.data(), data.size(), text.data(), &small),
              machine::dperr::InsufficientBuffer);
    EXPECT_EQ(small, 9u);
    ASSERT_EQ(machine::binaryToBase64(data.data(), data.size(), text.data(), &size), 0u);
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(text.c_str(), "YWJjZA==");
    EXPECT_EQ(machine::binaryToBase64(data.data(), data.size(), nullptr, nullptr),
              machine::dperr::InvalidParameter);

    // The padding is no data: "YWJjZA==" is four bytes, not six.
    ASSERT_EQ(machine::base64ToBinary(text.data(), size, nullptr, &size), 0u);
    EXPECT_EQ(size, 4u);
    std::uint8_t out[4] = {};
    std::size_t outSize = 3;
    EXPECT_EQ(machine::base64ToBinary(text.data(), 8, out, &outSize),
              machine::dperr::InsufficientBuffer);
    EXPECT_EQ(outSize, 4u);
    ASSERT_EQ(machine::base64ToBinary(text.data(), 8, out, &outSize), 0u);
    EXPECT_EQ(Bytes(out, out + outSize), data);
}

TEST(Base64Test, RefusesTextThatIsNotBase64) {
    // Blanks and line breaks are skipped, as the system's decoder does.
    EXPECT_EQ(machine::base64Decode(" YW Jj\r\nZA==\n"), bytesOf("abcd"));
    for (const char* text : {"YWJjZA=", "YWJ", "YW=j", "Y===", "YWJjZA===", "YWJj*A==",
                             "not base64!", "=YWJ", "YWJjZA==YWJj", "\xc3\xa9\xc3\xa9"}) {
        EXPECT_EQ(codeOf([&] { machine::base64Decode(text); }), machine::dperr::InvalidData)
            << text;
    }
    EXPECT_EQ(codeOf([&] { machine::base64Decode(std::string(200000, 'A')); }),
              machine::dperr::InvalidParameter);
}

}  // namespace
