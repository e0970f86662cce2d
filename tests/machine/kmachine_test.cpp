#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands.h"
#include "machine/machine.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Result {
    int code;
    std::string out, err;
};

Result kmachine(const fs::path& root, std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = kmachine::run(args, root, out, err);
    return {code, out.str(), err.str()};
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(KmachineTest, ExportThenImportIntoAFreshMachineGivesTheSameExport) {
    kova_test::TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b";
    const std::string key = "HKLM\\SOFTWARE\\Corvid\\Kova";
    const std::vector<std::vector<std::string>> adds = {
        {"reg", "add", key, "/v", "Version", "/d", "1.8.0_60"},
        {"reg", "add", key, "/ve", "/d", "quote \" and back\\slash"},
        {"reg", "add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "0x10"},
        {"reg", "add", key, "/v", "Big", "/t", "REG_QWORD", "/d", "18446744073709551615"},
        {"reg", "add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\kova"},
        {"reg", "add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "one\\0two"},
        {"reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", std::string(200, 'a')},
        {"reg", "add", key, "/v", "Empty", "/t", "REG_BINARY"},
        {"reg", "add", key, "/v", "Nothing", "/t", "REG_NONE", "/d", "0001"},
        {"reg", "add", key + "\\Sub\\Deeper", "/v", "x=\"y\"", "/d", ""},
        {"reg", "add", key + "\\32", "/v", "Where", "/d", "wow", "/reg:32"},
    };
    for (const auto& add : adds) {
        const Result r = kmachine(a, add);
        ASSERT_EQ(r.code, 0) << add[4] << ": " << r.err;
    }
    // Each view round-trips on its own.
    for (const char* view : {"/reg:64", "/reg:32"}) {
        const fs::path first = dir.path() / "first.reg", second = dir.path() / "second.reg";
        ASSERT_EQ(kmachine(a, {"reg", "export", "HKLM\\SOFTWARE\\Corvid", first.string(), "/y", view}).code, 0);
        const Result imported = kmachine(b, {"reg", "import", first.string(), view});
        ASSERT_EQ(imported.code, 0) << imported.err;
        ASSERT_EQ(kmachine(b, {"reg", "export", "HKLM\\SOFTWARE\\Corvid", second.string(), "/y", view}).code, 0);
        EXPECT_EQ(slurp(first), slurp(second)) << view;
    }
    const fs::path first = dir.path() / "first.reg", second = dir.path() / "second.reg";
    ASSERT_EQ(kmachine(a, {"reg", "export", "HKLM\\SOFTWARE", first.string(), "/y"}).code, 0);
    const std::string text = slurp(first);
    EXPECT_NE(text.find("\"Version\"=\"1.8.0_60\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("@=\"quote \\\" and back\\\\slash\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"Count\"=dword:00000010\n"), std::string::npos);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Corvid\\Kova\\32]"),
              std::string::npos);

    // The exported value reads back the same through query.
    const Result q = kmachine(b, {"reg", "query", key, "/v", "big"});
    EXPECT_EQ(q.code, 0);
    EXPECT_NE(q.out.find("Big    REG_QWORD    0xffffffffffffffff"), std::string::npos) << q.out;
    EXPECT_EQ(kmachine(b, {"reg", "export", key, second.string()}).code, 1) << "no /y";
    // The other view of the fresh machine got the 32-bit key only.
    EXPECT_EQ(kmachine(b, {"reg", "query", key + "\\32", "/v", "Where", "/reg:32"}).code, 0);
    EXPECT_EQ(kmachine(b, {"reg", "query", key + "\\32", "/v", "Where"}).code, 1);
}

TEST(KmachineTest, ErrorsHaveCodesAndMessages) {
    kova_test::TempDir dir;
    const fs::path m = dir.path() / "m";
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {{}, 2, "usage: kmachine"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"reg", "query", "HKXX\\Software"}, 2, "invalid key name"},
        {{"reg", "query", "HKLM\\SOFTWARE\\Missing"}, 1, "unable to find"},
        {{"reg", "add", "HKLM\\SOFTWARE\\K", "/v", "D", "/t", "REG_DWORD", "/d", "12x"}, 2, "not a number"},
        {{"reg", "add", "HKLM\\SOFTWARE\\K", "/v", "D", "/t", "REG_DWORD", "/d", "4294967296"}, 2, "out of range"},
        {{"reg", "add", "HKLM\\SOFTWARE\\K", "/v", "B", "/t", "REG_BINARY", "/d", "abc"}, 2, "even number"},
        {{"reg", "add", "HKLM\\SOFTWARE\\K", "/v", "T", "/t", "REG_WHAT"}, 2, "unknown type"},
        {{"reg", "add", "HKLM\\SOFTWARE\\K", "/v", "V", "/d", "1"}, 0, ""},
        {{"reg", "add", "HKLM\\SOFTWARE\\K", "/v", "V", "/d", "2"}, 1, "use /f"},
        {{"reg", "add", "HKLM\\SOFTWARE\\K", "/q"}, 2, "unknown switch /q"},
        {{"reg", "delete", "HKLM\\SOFTWARE\\K"}, 1, "needs /f"},
        {{"reg", "delete", "HKLM\\SOFTWARE\\K", "/v", "Nope", "/f"}, 1, "unable to find"},
        {{"reg", "delete", "HKLM\\SOFTWARE\\K", "/f"}, 0, ""},
        {{"reg", "import", (dir.path() / "missing.reg").string()}, 1, "cannot read"},
        {{"hosts", "add", "300.1.1.1", "x"}, 2, "not an IP address"},
        {{"hosts", "add", "127.0.0.1", "bad name"}, 2, "not a host name"},
        {{"trust", "add", (dir.path() / "missing.pem").string()}, 1, "no PEM certificate"},
        {{"init", "--processors", "0"}, 2, "at least 1"},
    };
    for (const auto& c : cases) {
        const Result r = kmachine(m, c.args);
        EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]) << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(KmachineTest, MalformedImportsAreRefusedWithTheLine) {
    kova_test::TempDir dir;
    const std::pair<const char*, const char*> files[] = {
        {"hello\n", "line 1: not a registry file"},
        {"Windows Registry Editor Version 5.00\n\n\"v\"=\"x\"\n", "line 3: value outside a key"},
        {"Windows Registry Editor Version 5.00\n[HKXX\\A]\n", "line 2: unknown root key"},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"v\"=dword:123456789\n", "line 3: malformed dword"},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"v\"=hex:0g\n", "line 3: malformed hex bytes"},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"v\"=hex:00,\\\n", "file ends inside a value"},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"v=1\n", "line 3: malformed value name"},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A\rB]\n", "line 2: line break in a key name"},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"v\rw\"=\"1\"\n", "line 3: line break in a value name"},
    };
    for (const auto& [text, message] : files) {
        const fs::path f = dir.path() / "in.reg";
        std::ofstream(f, std::ios::binary) << text;
        const Result r = kmachine(dir.path() / "m", {"reg", "import", f.string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

TEST(KmachineTest, InitMakesTheRequestedMachine) {
    kova_test::TempDir dir;
    const fs::path m = dir.path() / "xp";
    ASSERT_EQ(kmachine(m, {"init", "--xp"}).code, 0);
    const Result info = kmachine(m, {"info"});
    EXPECT_NE(info.out.find("os level:    1"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("os name:     winxp-sp3"), std::string::npos);
    EXPECT_NE(info.out.find("32-bit"), std::string::npos);
    EXPECT_EQ(kmachine(m, {"init"}).code, 1);
    const fs::path s = dir.path() / "server";
    ASSERT_EQ(kmachine(s, {"init", "--version", "6.1.7601", "--sp", "1", "--server"}).code, 0);
    EXPECT_NE(kmachine(s, {"info"}).out.find("os name:     win2008R2-sp1"), std::string::npos);
}

TEST(KmachineTest, HostsAndTrust) {
    kova_test::TempDir dir;
    const fs::path m = dir.path() / "m";
    ASSERT_EQ(kmachine(m, {"hosts", "add", "127.0.0.1", "www.corvid.example", "dl.corvid.example"}).code, 0);
    ASSERT_EQ(kmachine(m, {"hosts", "add", "::1", "DL.corvid.example"}).code, 0);
    EXPECT_EQ(kmachine(m, {"hosts", "list"}).out,
              "127.0.0.1 www.corvid.example\n::1 DL.corvid.example\n");
    const machine::Machine machine(m);
    EXPECT_EQ(slurp(machine.hostPath("C:\\Windows\\System32\\drivers\\etc\\hosts")),
              "127.0.0.1\twww.corvid.example\n::1\tDL.corvid.example\n");

    const Result added = kmachine(m, {"trust", "add", KOVA_TEST_ROOT_PEM, "vendor-root"});
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_TRUE(fs::exists(machine.trustStoreDir() / "vendor-root.pem"));
    EXPECT_NE(kmachine(m, {"trust", "list"}).out.find("vendor-root.pem: /CN=Kova Test Root/O=Corvid"),
              std::string::npos);
    EXPECT_EQ(kmachine(m, {"trust", "add", KOVA_TEST_ROOT_PEM, "../escape"}).code, 2);
    EXPECT_TRUE(machine.useSystemTrustBundle());
    ASSERT_EQ(kmachine(m, {"trust", "system", "off"}).code, 0);
    EXPECT_FALSE(machine.useSystemTrustBundle());
    ASSERT_EQ(kmachine(m, {"trust", "system", "on"}).code, 0);
    EXPECT_TRUE(machine.useSystemTrustBundle());
}

}  // namespace
