#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/machine.h"
#include "machine/registry_store.h"
#include "test_support.h"

namespace {

using machine::Hive;
using machine::RegKey;
using machine::RegValue;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class RegistryContract : public ::testing::Test {
protected:
    RegistryContract()
        : m_(machine::Machine::create(dir_.path(), machine::MachineProfile::newest())),
          reg_(m_->registry()) {}

    RegKey hklm(std::uint32_t view = KEY_WOW64_64KEY) {
        RegKey k = RegKey::root(Hive::LocalMachine);
        k.view = view;
        return k;
    }
    long create(const RegKey& parent, const char* path, RegKey* out = nullptr, bool* made = nullptr,
                std::uint32_t access = KEY_ALL_ACCESS) {
        RegKey k;
        const long rc = reg_.createKey(parent, path, access, &k, made);
        if (out) *out = k;
        return rc;
    }
    long open(const RegKey& parent, const char* path, RegKey* out = nullptr,
              std::uint32_t access = KEY_READ) {
        RegKey k;
        const long rc = reg_.openKey(parent, path, access, &k);
        if (out) *out = k;
        return rc;
    }
    long set(const RegKey& k, const char* name, std::uint32_t type, std::string_view data) {
        return reg_.setValue(k, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
    }
    // Queries into a buffer of `cap` bytes; returns the code, fills size/data.
    long query(const RegKey& k, const char* name, std::uint32_t cap, std::uint32_t* type,
               std::uint32_t* size, std::vector<std::uint8_t>* data) {
        data->assign(cap, 0xEE);
        *size = cap;
        const long rc = reg_.queryValue(k, name, type, data->data(), size);
        if (rc == 0) data->resize(*size);
        return rc;
    }

    kova_test::TempDir dir_;
    std::unique_ptr<machine::Machine> m_;
    machine::RegistryStore& reg_;
};

// The contract as one table: each row runs one call and states its code;
// rows that read check what they read.
TEST_F(RegistryContract, Table) {
    RegKey kova, sub, readOnly, deleted, order, w32, w64, wdef, hkcr, hkcu, hku;
    std::uint32_t type = 0, size = 0;
    std::vector<std::uint8_t> data;
    std::string name;
    RegValue value;
    bool made = false;
    const std::string long255(255, 'k'), long256(256, 'k');

    struct Row {
        const char* what;
        long expected;
        std::function<long()> call;
        std::function<void()> check = [] {};
    };
    const Row rows[] = {
        // create vs open
        {"open a missing key", 2, [&] { return open(hklm(), "SOFTWARE\\Corvid\\Kova"); }},
        {"create makes every level", 0,
         [&] { return create(hklm(), "SOFTWARE\\Corvid\\Kova\\Sub", &sub, &made); },
         [&] { EXPECT_TRUE(made); }},
        {"create of an existing key opens it", 0,
         [&] { return create(hklm(), "software\\corvid\\kova\\SUB", &sub, &made); },
         [&] { EXPECT_FALSE(made); }},
        {"open ignores case", 0, [&] { return open(hklm(), "SOFTWARE\\CORVID\\kova", &kova, KEY_ALL_ACCESS); }},
        {"a trailing backslash is allowed", 0, [&] { return open(hklm(), "SOFTWARE\\Corvid\\"); }},
        {"an empty component is refused", 161, [&] { return open(hklm(), "SOFTWARE\\\\Corvid"); }},
        {"key names up to 255 characters", 0, [&] { return create(kova, long255.c_str()); }},
        {"longer key names are refused", 87, [&] { return create(kova, long256.c_str()); }},
        {"names keep their case", 0, [&] { return reg_.enumKey(kova, 1, &name); },
         [&] { EXPECT_EQ(name, "Sub"); }},
        // values: size, 234, case, types, default value
        {"set a string with its terminator", 0, [&] { return set(kova, "Name", REG_SZ, std::string_view("abc\0", 4)); }},
        {"size query without buffer", 0, [&] { return reg_.queryValue(kova, "Name", &type, nullptr, &size); },
         [&] { EXPECT_EQ(type, REG_SZ); EXPECT_EQ(size, 4u); }},
        {"a short buffer gives 234 and the needed size", 234, [&] { return query(kova, "Name", 2, &type, &size, &data); },
         [&] { EXPECT_EQ(size, 4u); }},
        {"an exact buffer reads the bytes", 0, [&] { return query(kova, "NAME", 4, &type, &size, &data); },
         [&] { EXPECT_EQ(data, bytes(std::string_view("abc\0", 4))); }},
        {"rewriting under another case keeps the first spelling", 0,
         [&] { return set(kova, "NAME", REG_DWORD, std::string_view("\x01\0\0\0", 4)); }},
        {"enumeration shows the kept spelling and the new type", 0, [&] { return reg_.enumValue(kova, 0, &value); },
         [&] { EXPECT_EQ(value.name, "Name"); EXPECT_EQ(value.type, REG_DWORD); }},
        {"a string without terminator is kept byte for byte", 0,
         [&] { return set(kova, "Raw", REG_SZ, "xyz"); }},
        {"and read back as stored", 0, [&] { return query(kova, "Raw", 16, &type, &size, &data); },
         [&] { EXPECT_EQ(data, bytes("xyz")); EXPECT_EQ(size, 3u); }},
        {"REG_NONE empty", 0, [&] { return set(kova, "None", REG_NONE, ""); }},
        {"REG_EXPAND_SZ", 0, [&] { return set(kova, "Exp", REG_EXPAND_SZ, std::string_view("%TEMP%\0", 7)); }},
        {"REG_BINARY with NULs", 0, [&] { return set(kova, "Bin", REG_BINARY, std::string_view("\0\xff\0", 3)); }},
        {"REG_MULTI_SZ", 0, [&] { return set(kova, "Multi", REG_MULTI_SZ, std::string_view("a\0bc\0\0", 6)); }},
        {"REG_QWORD", 0, [&] { return set(kova, "Q", REG_QWORD, std::string_view("\1\2\3\4\5\6\7\x08", 8)); }},
        {"a REG_DWORD of 3 bytes is stored as given", 0, [&] { return set(kova, "D3", REG_DWORD, "abc"); }},
        {"binary reads back exactly", 0, [&] { return query(kova, "Bin", 8, &type, &size, &data); },
         [&] { EXPECT_EQ(type, REG_BINARY); EXPECT_EQ(data, bytes(std::string_view("\0\xff\0", 3))); }},
        {"multi-string reads back exactly", 0, [&] { return query(kova, "multi", 8, &type, &size, &data); },
         [&] { EXPECT_EQ(type, REG_MULTI_SZ); EXPECT_EQ(data, bytes(std::string_view("a\0bc\0\0", 6))); }},
        {"the default value has the empty name", 0, [&] { return set(kova, "", REG_SZ, std::string_view("dflt\0", 5)); }},
        {"default value read", 0, [&] { return query(kova, "", 16, &type, &size, &data); },
         [&] { EXPECT_EQ(data, bytes(std::string_view("dflt\0", 5))); }},
        {"a missing value", 2, [&] { return query(kova, "Nope", 16, &type, &size, &data); }},
        {"deleting a missing value", 2, [&] { return reg_.deleteValue(kova, "Nope"); }},
        {"deleting a value", 0, [&] { return reg_.deleteValue(kova, "none"); }},
        {"deleted value is gone", 2, [&] { return query(kova, "None", 16, &type, &size, &data); }},
        // access rights
        {"open read-only", 0, [&] { return open(hklm(), "SOFTWARE\\Corvid\\Kova", &readOnly, KEY_READ); }},
        {"writing through a read-only key", 5, [&] { return set(readOnly, "X", REG_SZ, "x"); }},
        {"creating below a read-only key", 5, [&] { return create(readOnly, "Child"); }},
        // enumeration order
        {"create b", 0, [&] { return create(kova, "Order\\b", &order); }},
        {"create A", 0, [&] { return create(kova, "Order\\A"); }},
        {"create c", 0, [&] { return create(kova, "Order\\c"); }},
        {"open Order", 0, [&] { return open(kova, "order", &order); }},
        {"index 0 is A", 0, [&] { return reg_.enumKey(order, 0, &name); }, [&] { EXPECT_EQ(name, "A"); }},
        {"index 1 is b", 0, [&] { return reg_.enumKey(order, 1, &name); }, [&] { EXPECT_EQ(name, "b"); }},
        {"index 2 is c", 0, [&] { return reg_.enumKey(order, 2, &name); }, [&] { EXPECT_EQ(name, "c"); }},
        {"past the end", 259, [&] { return reg_.enumKey(order, 3, &name); }},
        {"values past the end", 259, [&] { return reg_.enumValue(kova, 100, &value); }},
        // delete rules
        {"a key with subkeys is not deleted", 5, [&] { return reg_.deleteKey(kova, "Order"); }},
        {"a hive root is not deleted", 5, [&] { return reg_.deleteKey(hklm(), ""); }},
        {"a missing key", 2, [&] { return reg_.deleteKey(kova, "Missing"); }},
        {"open a key to delete", 0, [&] { return open(kova, "Order\\A", &deleted, KEY_ALL_ACCESS); }},
        {"an empty key is deleted", 0, [&] { return reg_.deleteKey(kova, "Order\\A"); }},
        {"a handle of a deleted key", 1018, [&] { return set(deleted, "X", REG_SZ, "x"); }},
        {"tree delete", 0, [&] { return reg_.deleteTree(kova, "Order"); }},
        {"the tree is gone", 2, [&] { return open(kova, "Order\\b"); }},
        {"its sibling with a common prefix stays", 0, [&] { return open(kova, "Sub"); }},
        // WOW64 views on a 64-bit machine
        {"32-bit view create", 0, [&] { return create(hklm(KEY_WOW64_32KEY), "SOFTWARE\\Corvid\\Only32", &w32); }},
        {"it lives under Wow6432Node", 0, [&] { return open(hklm(KEY_WOW64_64KEY), "SOFTWARE\\Wow6432Node\\Corvid\\Only32"); }},
        {"the native view does not see it", 2, [&] { return open(hklm(KEY_WOW64_64KEY), "SOFTWARE\\Corvid\\Only32"); }},
        {"a 32-bit program's default view does", 0, [&] { return open(hklm(0), "SOFTWARE\\Corvid\\Only32", &wdef); }},
        {"view flags on the call win over the parent's", 0,
         [&] { return open(hklm(KEY_WOW64_32KEY), "SOFTWARE\\Corvid\\Kova", &w64, KEY_READ | KEY_WOW64_64KEY); }},
        {"classes are shared by both views", 0, [&] { return create(hklm(KEY_WOW64_32KEY), "SOFTWARE\\Classes\\.kova"); }},
        {"and seen natively", 0, [&] { return open(hklm(KEY_WOW64_64KEY), "SOFTWARE\\Classes\\.kova"); }},
        // HKCU behind HKU, HKCR merged
        {"HKCU key", 0, [&] { return create(RegKey::root(Hive::CurrentUser), "Software\\Corvid", &hkcu); }},
        {"is HKU\\<sid>", 0, [&] { return open(RegKey::root(Hive::Users), (m_->userSid() + "\\Software\\Corvid").c_str(), &hku); }},
        {"machine class default", 0, [&] { RegKey k; create(hklm(), "SOFTWARE\\Classes\\.kova", &k); return set(k, "", REG_SZ, "machine"); }},
        {"machine-only class", 0, [&] { return create(hklm(), "SOFTWARE\\Classes\\.machineonly"); }},
        {"user class default", 0, [&] { RegKey k; create(RegKey::root(Hive::CurrentUser), "Software\\Classes\\.kova", &k); return set(k, "", REG_SZ, "user"); }},
        {"HKCR open", 0, [&] { return open(RegKey::root(Hive::ClassesRoot), ".kova", &hkcr); }},
        {"HKCR prefers the user's value", 0, [&] { return query(hkcr, "", 16, &type, &size, &data); },
         [&] { EXPECT_EQ(data, bytes("user")); }},
        {"HKCR sees machine-only classes", 0, [&] { return open(RegKey::root(Hive::ClassesRoot), ".MachineOnly"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const long rc = row.call();
        EXPECT_EQ(rc, row.expected) << row.what;
        if (rc == row.expected) row.check();
    }
}

TEST_F(RegistryContract, A32BitMachineHasNoRedirection) {
    kova_test::TempDir other;
    auto xp = machine::Machine::create(other.path(), machine::MachineProfile::windowsXp());
    RegKey k;
    ASSERT_EQ(xp->registry().createKey(RegKey::root(Hive::LocalMachine), "SOFTWARE\\Corvid",
                                       KEY_ALL_ACCESS | KEY_WOW64_32KEY, &k),
              0);
    EXPECT_EQ(xp->registry().openKey(RegKey::root(Hive::LocalMachine), "SOFTWARE\\Corvid",
                                     KEY_READ | KEY_WOW64_64KEY, &k),
              0);
    EXPECT_EQ(xp->registry().openKey(RegKey::root(Hive::LocalMachine),
                                     "SOFTWARE\\Wow6432Node\\Corvid", KEY_READ, &k),
              2);
}

TEST_F(RegistryContract, HostileNamesAreDataNotSql) {
    const char* names[] = {"'; DROP TABLE keys; --", "a%b_c", "x]y", "quote\"d", "back\\slash-free"};
    RegKey k;
    ASSERT_EQ(create(hklm(), "SOFTWARE\\Hostile", &k), 0);
    for (const char* n : names) {
        RegKey child;
        const std::string path = std::string(n).find('\\') == std::string::npos ? n : "plain";
        ASSERT_EQ(create(k, path.c_str(), &child), 0) << n;
        EXPECT_EQ(set(child, n, REG_SZ, n), 0) << n;
    }
    std::vector<std::string> subs;
    ASSERT_EQ(reg_.subKeyNames(k, &subs), 0);
    EXPECT_EQ(subs.size(), 5u);
    // A LIKE-style pattern in a tree delete removes only its own subtree.
    ASSERT_EQ(reg_.deleteTree(k, "a%b_c"), 0);
    ASSERT_EQ(reg_.subKeyNames(k, &subs), 0);
    EXPECT_EQ(subs.size(), 4u);
}

std::string levels(int n) {
    std::string path = "SOFTWARE";
    for (int i = 1; i < n; ++i) path += "\\L";
    return path;
}

// Windows' 512 levels: deeper keys are refused however they are reached.
TEST_F(RegistryContract, KeysDeeperThan512LevelsAreRefused) {
    RegKey deepest;
    ASSERT_EQ(create(hklm(), levels(512).c_str(), &deepest), 0);
    struct Case {
        const char* what;
        long expected;
        std::function<long()> call;
    };
    const Case cases[] = {
        {"open at 512 levels", 0, [&] { return open(hklm(), levels(512).c_str()); }},
        {"create at 513 levels", 1010, [&] { return create(hklm(), levels(513).c_str()); }},
        {"open at 513 levels", 1010, [&] { return open(hklm(), levels(513).c_str()); }},
        {"a child of the deepest key", 1010, [&] { return create(deepest, "x"); }},
        {"a deep path below a shallow key", 1010,
         [&] {
             RegKey k;
             if (long rc = create(hklm(), "SOFTWARE\\Deep", &k); rc != 0) return rc;
             return create(k, levels(512).c_str());
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

// Overwrites the root page of the hive's key-path index with bytes that are
// no b-tree page.
void damageIndex(const std::filesystem::path& hive) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT rootpage, (SELECT page_size FROM pragma_page_size)"
                                 " FROM sqlite_master WHERE name = 'sqlite_autoindex_keys_1'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const auto page = sqlite3_column_int64(st, 0), size = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::fstream f(hive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * size);
    f << std::string(static_cast<std::size_t>(size), '\xFF');
    ASSERT_TRUE(f.good());
}

// A damaged hive answers 1009 for every key, the existing ones included:
// never "not found", which callers would read as "not installed".
TEST(RegistryDamage, ADamagedIndexIsReportedNotReadAsAbsence) {
    kova_test::TempDir dir;
    {
        auto m = machine::Machine::create(dir.path(), machine::MachineProfile::newest());
        RegKey k;
        ASSERT_EQ(m->registry().createKey(RegKey::root(Hive::LocalMachine), "SOFTWARE\\Corvid",
                                          KEY_ALL_ACCESS, &k), 0);
    }
    damageIndex(dir.path() / "registry" / "HKLM.db");
    machine::RegistryStore reg(dir.path() / "registry", true, "S-1-5-21-1-2-3-1001");
    const RegKey hklm = RegKey::root(Hive::LocalMachine);
    RegKey k;
    RegValue v;
    std::vector<std::string> names;
    EXPECT_EQ(reg.openKey(hklm, "SOFTWARE\\Corvid", KEY_READ, &k), 1009);
    EXPECT_EQ(reg.openKey(hklm, "SOFTWARE\\Missing", KEY_READ, &k), 1009);
    EXPECT_EQ(reg.createKey(hklm, "SOFTWARE\\New", KEY_ALL_ACCESS, &k), 1009);
    EXPECT_EQ(reg.getValue(RegKey::root(Hive::LocalMachine), "x", &v), 1009);
    EXPECT_EQ(reg.subKeyNames(hklm, &names), 1009);
    try {
        machine::Machine m(dir.path());
        ADD_FAILURE() << "a damaged machine was opened";
    } catch (const machine::Error& e) {
        EXPECT_EQ(e.code(), 1009u) << e.what();
    }
}

}  // namespace
