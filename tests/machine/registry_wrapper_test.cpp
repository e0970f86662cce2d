#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/registry.h"
#include "test_support.h"

namespace {

class RegistryTest : public ::testing::Test {
protected:
    RegistryTest() : name_("Software\\" + kova_test::unique("RegistryTest")) {
        cleanup();
        key_ = std::make_unique<Registry>(Registry::create(Registry::currentUser(), name_));
    }
    ~RegistryTest() override { cleanup(); }
    void cleanup() {
        if (Registry::keyExists(Registry::currentUser(), name_)) {
            Registry::currentUser().deleteSubkey(name_, true);
        }
    }
    std::string what(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    std::string name_;
    std::unique_ptr<Registry> key_;
};

TEST_F(RegistryTest, TypedGettersCheckTypeAndSize) {
    const Registry& k = *key_;
    k.setString("Text", "hello");
    k.setDword("Number", 42);
    k.setValue("Short", REG_DWORD, "abc", 3);
    k.setBinary("Bin", {0, 1, 2});
    k.setQword("Big", 1ull << 40);
    k.setMultiString("Multi", {"a", "bc"});
    EXPECT_EQ(k.getDword("Number"), 42u);
    EXPECT_EQ(k.getString("Text"), "hello");
    EXPECT_EQ(k.getBinary("Bin"), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(k.getQword("Big"), 1ull << 40);
    EXPECT_EQ(k.getMultiString("Multi"), (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(k.getString("Number", "fallback"), "fallback");
    EXPECT_EQ(k.getString("Missing", "fallback"), "fallback");

    const std::string path = "HKEY_CURRENT_USER\\" + name_;
    const std::pair<std::function<void()>, std::string> failures[] = {
        {[&] { k.getDword("Text"); }, "query dword value (" + path + "\\Text) error: wrong type"},
        {[&] { k.getDword("Short"); }, "query dword value (" + path + "\\Short) error: wrong size"},
        {[&] { k.getString("Number"); }, "query string value (" + path + "\\Number) error: wrong type"},
        {[&] { k.getBinary("Text"); }, "query binary value (" + path + "\\Text) error: wrong type"},
    };
    for (const auto& [call, message] : failures) {
        EXPECT_TRUE(what(call).ends_with(message)) << what(call);
    }
    std::uint32_t type = 0;
    EXPECT_TRUE(k.exists("Bin", &type));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_FALSE(k.exists("Missing"));
    EXPECT_FALSE(k.exists("No\\Such\\Value"));
}

TEST_F(RegistryTest, GetStringDropsOnlyOneTrailingNul) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::uint32_t type;
        std::string stored;
        std::string text;
    } cases[] = {
        {"Terminated", REG_SZ, "abc\0"s, "abc"},
        {"NoNul", REG_SZ, "raw"s, "raw"},
        {"Empty", REG_SZ, ""s, ""},
        {"OnlyNul", REG_SZ, "\0"s, ""},
        {"TwoNuls", REG_SZ, "abc\0\0"s, "abc\0"s},
        {"Expand", REG_EXPAND_SZ, "%TEMP%\0junk"s, "%TEMP%\0junk"s},
        {"ExpandTerminated", REG_EXPAND_SZ, "%TEMP%\0junk\0"s, "%TEMP%\0junk"s},
    };
    for (const auto& c : cases) {
        key_->setValue(c.name, c.type, c.stored.data(), static_cast<std::uint32_t>(c.stored.size()));
        EXPECT_EQ(key_->getString(c.name), c.text) << c.name;
    }
    // What setString writes comes back whole, NULs inside the text included.
    key_->setString("RoundTrip", "a\0b"s);
    EXPECT_EQ(key_->getString("RoundTrip"), "a\0b"s);
}

TEST_F(RegistryTest, ValueNamesCarrySubkeys) {
    const Registry sub = Registry::create(*key_, "Sub\\Key");
    sub.setString("Name", "deep");
    EXPECT_EQ(key_->getString("Sub\\Key\\Name"), "deep");
    EXPECT_EQ(key_->getString("Sub/Key/Name"), "deep");
    key_->setString(".\\Here", "top");
    EXPECT_EQ(key_->getString("Here"), "top");
    key_->setDword("Sub\\Key\\Count", 7);
    EXPECT_EQ(sub.getDword("Count"), 7u);
    key_->deleteValue("Sub\\Key\\Count");
    EXPECT_FALSE(sub.exists("Count"));
}

TEST_F(RegistryTest, FailuresCarryWin32Codes) {
    try {
        key_->deleteValue("Missing");
        FAIL();
    } catch (const SysError& e) {
        EXPECT_EQ(e.code(), 2u);
        EXPECT_NE(std::string(e.what()).find("delete value (HKEY_CURRENT_USER\\" + name_ +
                                             "\\Missing) error"),
                  std::string::npos)
            << e.what();
    }
    try {
        Registry::open(*key_, "Missing");
        FAIL();
    } catch (const SysError& e) {
        EXPECT_EQ(e.code(), 2u);
        EXPECT_NE(std::string(e.what()).find("open key ("), std::string::npos);
    }
    const Registry readOnly = Registry::open(Registry::currentUser(), name_, Registry::Read);
    try {
        readOnly.setDword("X", 1);
        FAIL();
    } catch (const SysError& e) {
        EXPECT_EQ(e.code(), 5u);
    }
    Registry::create(*key_, "Parent\\Child");
    try {
        key_->deleteSubkey("Parent");
        FAIL();
    } catch (const SysError& e) {
        EXPECT_EQ(e.code(), 5u);
    }
    key_->deleteSubkey("Parent", true);
    EXPECT_FALSE(Registry::keyExists(*key_, "Parent"));
}

TEST_F(RegistryTest, SubkeysAreListedInOrder) {
    for (const char* n : {"zeta", "Alpha", "beta"}) Registry::create(*key_, n);
    EXPECT_EQ(key_->getSubkeyNames(), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

TEST_F(RegistryTest, TheInstallerSeesTheThirtyTwoBitView) {
    const std::string sub = "SOFTWARE\\" + kova_test::unique("ViewTest");
    const Registry lm = Registry::localMachine();
    Registry::create(lm, sub).setDword("V", 1);
    EXPECT_TRUE(Registry::keyExists(Registry::localMachine(KEY_WOW64_32KEY), sub));
    EXPECT_FALSE(Registry::keyExists(Registry::localMachine(KEY_WOW64_64KEY), sub));
    const std::string redirected =
        "SOFTWARE\\Wow6432Node\\" + sub.substr(std::string("SOFTWARE\\").size());
    EXPECT_EQ(Registry::open(Registry::localMachine(KEY_WOW64_64KEY), redirected).getDword("V"), 1u);
    lm.deleteSubkey(sub, true);
}

}  // namespace
