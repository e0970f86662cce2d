#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands.h"
#include "machine/machine.h"
#include "machine/registry_store.h"
#include "reg_text.h"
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

// A file as regedit writes it: UTF-16LE after a byte-order mark.
std::string utf16File(std::u16string_view text) {
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A value read straight from the machine's registry; nullopt when absent.
std::optional<machine::RegValue> valueAt(const fs::path& root, const std::string& path,
                                         const std::string& name) {
    machine::Machine m(root);
    machine::RegKey key;
    if (m.registry().openKey(machine::RegKey::root(machine::Hive::LocalMachine), path,
                             KEY_READ | KEY_WOW64_64KEY, &key) != 0) {
        return std::nullopt;
    }
    machine::RegValue v;
    if (m.registry().getValue(key, name, &v) != 0) return std::nullopt;
    return v;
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
    // regedit's form by default: UTF-16LE, byte-order mark, CRLF.
    EXPECT_EQ(slurp(first).rfind(utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n["), 0), 0u);
    EXPECT_NE(slurp(first).find(utf16File(u"\"Count\"=dword:00000010\r\n").substr(2)), std::string::npos);
    ASSERT_EQ(kmachine(a, {"reg", "export", "HKLM\\SOFTWARE", first.string(), "/y", "/utf8"}).code, 0);
    const std::string text = slurp(first);
    EXPECT_NE(text.find("\"Version\"=\"1.8.0_60\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("@=\"quote \\\" and back\\\\slash\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"Count\"=dword:00000010\n"), std::string::npos);
    // String types in hex are UTF-16 in a version 5 file, as regedit has them.
    EXPECT_NE(text.find("\"Path\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,6b,00"),
              std::string::npos) << text;
    EXPECT_NE(text.find("\"List\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\n"),
              std::string::npos);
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

TEST(KmachineTest, FilesThatAreNotRegistryFilesAreRefused) {
    kova_test::TempDir dir;
    const std::pair<std::string, const char*> files[] = {
        {"hello\n", "line 1: not a registry file"},
        {"", "line 1: empty file"},
        {"regedit4\n[HKLM\\A]\n", "line 1: not a registry file"},
        {"\xFE\xFF\0W", "line 1: not a registry file"},
    };
    for (const auto& [text, message] : files) {
        const fs::path f = dir.path() / "in.reg";
        std::ofstream(f, std::ios::binary) << text;
        const Result r = kmachine(dir.path() / "m", {"reg", "import", f.string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

// A line reg.exe cannot read is skipped with a warning naming it; every
// other line, before and after, is applied.
TEST(KmachineTest, UnreadableLinesAreSkippedAndTheRestApplied) {
    kova_test::TempDir dir;
    const fs::path m = dir.path() / "m", f = dir.path() / "in.reg";
    ASSERT_EQ(kmachine(m, {"reg", "add", "HKLM\\SOFTWARE\\Old", "/v", "x", "/d", "1"}).code, 0);
    std::ofstream(f, std::ios::binary) << "Windows Registry Editor Version 5.00\r\n"
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n"
                                          "\"good\"=\"1\"\r\n"
                                          "\"bad\"=dword:123456789\r\n"
                                          "\"v=1\r\n"
                                          "[HKXX\\Nowhere]\r\n"
                                          "\"ignored\"=\"under a refused key\"\r\n"
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\rB]\r\n"
                                          "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n"
                                          "\"after delete\"=\"ignored\"\r\n"
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\r\n"
                                          "\"v\rw\"=\"1\"\r\n"
                                          "\"later\"=dword:00000002\r\n";
    const Result r = kmachine(m, {"reg", "import", f.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* warning : {"line 4: malformed dword", "line 5: malformed value name", "line 6: unknown root key",
                                "line 8: line break in a key name", "line 12: line break in a value name"}) {
        EXPECT_NE(r.err.find(warning), std::string::npos) << warning << "\n" << r.err;
    }
    EXPECT_EQ(r.err.find("line 7"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("line 10"), std::string::npos) << r.err;
    EXPECT_TRUE(valueAt(m, "SOFTWARE\\A", "good"));
    EXPECT_FALSE(valueAt(m, "SOFTWARE\\A", "bad"));
    EXPECT_FALSE(valueAt(m, "SOFTWARE\\Old", "x"));
    const auto later = valueAt(m, "SOFTWARE\\B", "later");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->type, REG_DWORD);
}

// Lines as reg.exe reads them (REGEDIT4 files): comments, blanks around
// "=", after "dword:" and before "-", hex continuations with comments and
// blank lines inside, a file ending right after "\".
TEST(KmachineTest, ValueLinesReadAsRegExeReadsThem) {
    kova_test::TempDir dir;
    auto machine = machine::Machine::create(dir.path() / "m", machine::MachineProfile::newest());
    machine::RegistryStore& reg = machine->registry();
    struct Case {
        const char* body;
        const char* name;
        std::uint32_t type;
        std::optional<std::string> data;  // nullopt: the value must not exist
        bool warns;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"\"v\"=\"Value 2\";comment\n", "v", REG_SZ, "Value 2\0"s, false},
        {"\"v\"=\"Value 1\"#comment\n", "v", 0, std::nullopt, true},
        {"\"v\"=\"Value\"\t\t;comment\n", "v", REG_SZ, "Value\0"s, false},
        {"\"v\"=\"Va;lue #x\"\n", "v", REG_SZ, "Va;lue #x\0"s, false},
        {"#\"v\"=\"commented out\"\n  ;\"v\"=\"too\"\n", "v", 0, std::nullopt, false},
        {"\"v\"  =\t \"spaced\"\n", "v", REG_SZ, "spaced\0"s, false},
        {"  @ = \"default\"\n", "", REG_SZ, "default\0"s, false},
        {"\"v\"=dword:01020304 #comment\n", "v", 0, std::nullopt, true},
        {"\"v\"=dword:02040608 ;comment\n", "v", REG_DWORD, "\x08\x06\x04\x02"s, false},
        {"\"v\"=dword: \t0000002a\n", "v", REG_DWORD, "\x2a\0\0\0"s, false},
        {"\"v\"=dword:1\n", "v", REG_DWORD, "\x01\0\0\0"s, false},
        {"\"v\"=dword:000000001\n", "v", 0, std::nullopt, true},
        {"\"v\"=dword:0x1\n", "v", 0, std::nullopt, true},
        {"\"v\"=hex:11,22,\\\n  ;comment\n\n\t\n  33,44\n", "v", REG_BINARY, "\x11\x22\x33\x44"s, false},
        {"\"v\"=hex:11,22,\\ ;comment\n  33,  \\\n  44\n", "v", REG_BINARY, "\x11\x22\x33\x44"s, false},
        // A blank line after ",\" does not end the value: the next line
        // continues it, and a value line there spoils both.
        {"\"v\"=hex:11,22,\\\n\n\"w\"=\"x\"\n", "v", 0, std::nullopt, true},
        {"\"v\"=hex:11,22,\\\n\n\"w\"=\"x\"\n", "w", 0, std::nullopt, true},
        {"\"v\"=hex:11,22,\\\n#comment\n\"w\"=\"x\"\n", "w", REG_SZ, "x\0"s, true},
        {"\"v\"=hex:11,22\\\n\"w\"=\"x\"\n", "w", REG_SZ, "x\0"s, true},
        {"\"v\"=hex:11,22\\\n\"w\"=\"x\"\n", "v", 0, std::nullopt, true},
        {"\"v\"=hex:11,22,\\\n\\\n  33\n", "v", 0, std::nullopt, true},
        {"\"v\"=hex:11,22,\\\n  ,33\n", "v", 0, std::nullopt, true},
        {"\"v\"=hex:11,22,\\", "v", REG_BINARY, "\x11\x22"s, false},
        {"\"v\"=hex:11,22,;comment\n", "v", REG_BINARY, "\x11\x22"s, false},
        {"\"v\"=hex:11,22  #comment\n", "v", 0, std::nullopt, true},
        {"\"v\"=hex:\n", "v", REG_BINARY, ""s, false},
        {"\"v\"=hex(2):25,50,41,54,48,25,00\n", "v", REG_EXPAND_SZ, "%PATH%\0"s, false},
        {"\"v\"=hex(7):61,00,e9,00,00\n", "v", REG_MULTI_SZ, "a\0\xC3\xA9\0\0"s, false},
        {"\"v\"=hex(ffffffff):01\n", "v", 0xffffffff, "\x01"s, false},
        {"\"v\"=hex(100000000):01\n", "v", 0, std::nullopt, true},
        {"\"v\"=hex(0x2):01\n", "v", 0, std::nullopt, true},
        {"\"v\"=\"x\"\n\"v\"= \t-\t ;gone\n", "v", 0, std::nullopt, false},
        {"\"v\"=\"x\"\n\"v\"=-\"Test\"\n", "v", REG_SZ, "x\0"s, true},
        {"\"v\"=\"x\"\n\"v\"=- #c\n", "v", REG_SZ, "x\0"s, true},
        {"\"v\"=\"caf\xE9\"\n", "v", REG_SZ, "caf\xC3\xA9\0"s, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string path = "SOFTWARE\\Lines\\" + std::to_string(i++);
        std::istringstream in("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\" + path + "]\n" + c.body);
        std::vector<std::string> warnings;
        kmachine::importText(reg, in, KEY_WOW64_64KEY, &warnings);
        EXPECT_EQ(!warnings.empty(), c.warns) << c.body << (warnings.empty() ? "" : warnings[0]);
        machine::RegKey key;
        ASSERT_EQ(reg.openKey(machine::RegKey::root(machine::Hive::LocalMachine), path,
                              KEY_READ | KEY_WOW64_64KEY, &key), 0) << c.body;
        machine::RegValue v;
        const long rc = reg.getValue(key, c.name, &v);
        if (!c.data) {
            EXPECT_EQ(rc, 2) << c.body;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.body;
        EXPECT_EQ(v.type, c.type) << c.body;
        EXPECT_EQ(v.data, bytes(*c.data)) << c.body;
    }
}

// A file as regedit writes it by default is imported, and the export is one
// regedit reads back the same: %SystemRoot% stays unexpanded UTF-16 text.
TEST(KmachineTest, RegeditFilesRoundTrip) {
    kova_test::TempDir dir;
    const fs::path m = dir.path() / "m", f = dir.path() / "regedit.reg", out = dir.path() / "out.reg";
    const std::u16string path =
        u"\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
        u"  00,25,00,5c,00,6b,00,6f,00,76,00,61,00,00,00\r\n";
    std::ofstream(f, std::ios::binary) << utf16File(
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"; exported by regedit\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvid\\Imported]\r\n"
        u"@=\"Gr\u00fc\u00dfe \u20ac\"\r\n" + path +
        u"\"List\"=hex(7):6f,00,6e,00,65,00,00,00,\\\r\n"
        u"  ; a comment inside the value\r\n"
        u"\r\n"
        u"  74,00,77,00,6f,00,00,00,00,00\r\n"
        u"\"Count\" = dword: 0000002a ; the answer\r\n"
        u"\"Nul\"=hex(1):61,00,00,00,62,00,00,00\r\n"
        u"\r\n");
    const Result r = kmachine(m, {"reg", "import", f.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string key = "SOFTWARE\\Corvid\\Imported";
    EXPECT_EQ(valueAt(m, key, "")->data, bytes(std::string_view("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", 12)));
    EXPECT_EQ(valueAt(m, key, "Path")->type, REG_EXPAND_SZ);
    EXPECT_EQ(valueAt(m, key, "Path")->data, bytes(std::string_view("%SystemRoot%\\kova\0", 18)));
    EXPECT_EQ(valueAt(m, key, "List")->data, bytes(std::string_view("one\0two\0\0", 9)));
    EXPECT_EQ(valueAt(m, key, "Count")->data, bytes(std::string_view("\x2a\0\0\0", 4)));
    EXPECT_EQ(valueAt(m, key, "Nul")->data, bytes(std::string_view("a\0b\0", 4)));

    ASSERT_EQ(kmachine(m, {"reg", "export", "HKLM\\" + key, out.string()}).code, 0);
    const std::string exported = slurp(out);
    EXPECT_NE(exported.find(utf16File(path).substr(2)), std::string::npos);
    EXPECT_NE(exported.find(utf16File(u"@=\"Gr\u00fc\u00dfe \u20ac\"\r\n").substr(2)), std::string::npos);
    EXPECT_NE(exported.find(utf16File(u"\"Nul\"=hex(1):61,00,00,00,62,00,00,00\r\n").substr(2)),
              std::string::npos);
    // Nothing but CRLF ends a line.
    const std::string lf = utf16File(u"\n").substr(2), cr = utf16File(u"\r").substr(2);
    for (std::size_t at = exported.find(lf); at != std::string::npos; at = exported.find(lf, at + 2)) {
        if (at % 2 != 0) continue;
        ASSERT_GE(at, 2u);
        EXPECT_EQ(exported.substr(at - 2, 2), cr);
    }
}

TEST(KmachineTest, RegCommandsTakeWhatRegExeTakes) {
    kova_test::TempDir dir;
    const fs::path m = dir.path() / "m";
    const std::string k = "HKLM\\SOFTWARE\\Cmd";
    for (const auto& add : std::vector<std::vector<std::string>>{
             {"reg", "add", k, "/v", "a", "/d", "1"},
             {"reg", "add", k, "/ve", "/d", "default"},
             {"reg", "add", k + "\\Sub", "/v", "a", "/d", "2"},
             {"reg", "add", k + "\\Sub\\Deep", "/v", "a", "/d", "3"},
             {"reg", "add", k + "\\Other", "/v", "b", "/d", "4"}}) {
        ASSERT_EQ(kmachine(m, add).code, 0);
    }
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* text;  // in the output or the error
    };
    const Case cases[] = {
        {{"reg", "delete", k, "/v", "a", "/va", "/f"}, 2, "exclude each other"},
        {{"reg", "delete", k, "/ve", "/va", "/f"}, 2, "exclude each other"},
        {{"reg", "delete", k, "/v", "a", "/ve", "/f"}, 2, "exclude each other"},
        {{"reg", "delete", k, "/f", "/reg:64", "/reg:64"}, 2, "given twice"},
        {{"reg", "delete", k, "/f", "/reg:32", "/reg:64"}, 2, "exclude each other"},
        {{"reg", "query", k, "/v", "a", "/ve"}, 2, "exclude each other"},
        {{"reg", "/?"}, 0, "usage: kmachine"},
        {{"reg", "delete", "/?"}, 0, "reg delete KEY"},
        {{"reg", "add", k, "/v", "m", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, 2, "empty item"},
        {{"reg", "add", k, "/v", "m", "/t", "REG_MULTI_SZ", "/d", "\\0a"}, 2, "empty item"},
        {{"reg", "add", k, "/v", "q", "/t", "REG_QWORD", "/d", "-1"}, 2, "not a number"},
        {{"reg", "add", k, "/v", "q", "/t", "REG_QWORD", "/d", "0x"}, 2, "not a number"},
        {{"reg", "add", k, "/v", "q", "/t", "REG_QWORD", "/d", "18446744073709551616"}, 2, "not a number"},
    };
    for (const auto& c : cases) {
        const Result r = kmachine(m, c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1] << " " << r.err;
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
    }
    // Nothing was deleted by the refused commands.
    EXPECT_TRUE(valueAt(m, "SOFTWARE\\Cmd", "a"));
    EXPECT_TRUE(valueAt(m, "SOFTWARE\\Cmd", ""));

    // /v with /s searches the subtree.
    const Result found = kmachine(m, {"reg", "query", k, "/v", "A", "/s"});
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(found.out,
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Cmd\n    a    REG_SZ    1\n"
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Cmd\\Sub\n    a    REG_SZ    2\n"
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Cmd\\Sub\\Deep\n    a    REG_SZ    3\n"
              "\nEnd of search: 3 match(es) found.\n");
    const Result none = kmachine(m, {"reg", "query", k, "/v", "zz", "/s"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.out.find("End of search: 0 match(es) found."), std::string::npos);

    // Data forms.
    struct Stored {
        std::vector<std::string> args;
        const char* name;
        std::uint32_t type;
        std::string data;
    };
    using namespace std::string_literals;
    const Stored stored[] = {
        {{"reg", "add", k + "\\New", "/f"}, "", REG_SZ, "\0"s},
        {{"reg", "add", k, "/v", "n", "/t", "REG_NONE", "/d", "text", "/f"}, "n", REG_NONE, "text\0"s},
        {{"reg", "add", k, "/v", "m", "/t", "REG_MULTI_SZ", "/d", "fax\\0mail\\0\\0", "/f"}, "m",
         REG_MULTI_SZ, "fax\0mail\0\0"s},
        {{"reg", "add", k, "/v", "m1", "/t", "REG_MULTI_SZ", "/d", "one\\0", "/f"}, "m1", REG_MULTI_SZ,
         "one\0\0"s},
        {{"reg", "add", k, "/v", "m2", "/t", "REG_MULTI_SZ", "/d", "", "/f"}, "m2", REG_MULTI_SZ, "\0"s},
        {{"reg", "add", k, "/v", "m3", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "a#b#", "/f"}, "m3",
         REG_MULTI_SZ, "a\0b\0\0"s},
        {{"reg", "add", k, "/v", "q", "/t", "REG_QWORD", "/d", "0xFFFFFFFFFFFFFFFF", "/f"}, "q",
         REG_QWORD, "\xff\xff\xff\xff\xff\xff\xff\xff"s},
        {{"reg", "add", k, "/v", "q0", "/t", "REG_QWORD", "/f"}, "q0", REG_QWORD, std::string(8, '\0')},
        {{"reg", "add", k, "/v", "d0", "/t", "REG_DWORD", "/f"}, "d0", REG_DWORD, std::string(4, '\0')},
        {{"reg", "add", k, "/v", "d1", "/t", "REG_DWORD", "/d", "010", "/f"}, "d1", REG_DWORD,
         "\x0a\0\0\0"s},
    };
    for (const auto& c : stored) {
        const Result r = kmachine(m, c.args);
        ASSERT_EQ(r.code, 0) << c.args[2] << " " << r.err;
        const auto v = valueAt(m, c.args[2].substr(5), c.name);
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(v->type, c.type) << c.name;
        EXPECT_EQ(v->data, bytes(c.data)) << c.name;
    }
}

// Every file the tool replaces is written to a fresh temporary file: a link
// planted where a fixed temporary name used to be is neither followed nor
// truncated.
TEST(KmachineTest, ReplacedFilesDoNotFollowPlantedLinks) {
    kova_test::TempDir dir;
    const fs::path m = dir.path() / "m", victim = dir.path() / "victim";
    ASSERT_EQ(kmachine(m, {"init"}).code, 0);
    const machine::Machine machine(m);
    const fs::path hosts = machine.hostPath("C:\\Windows\\System32\\drivers\\etc\\hosts");
    const fs::path exported = dir.path() / "out.reg";
    const fs::path trusted = machine.trustStoreDir() / "vendor.pem";
    struct Case {
        fs::path target;
        std::vector<std::string> args;
        bool linkAtTarget;  // the machine's own paths refuse a link out
    };
    const Case cases[] = {
        {exported, {"reg", "export", "HKLM\\SOFTWARE\\Microsoft", exported.string(), "/y"}, true},
        {hosts, {"hosts", "add", "127.0.0.1", "corvid.example"}, false},
        {trusted, {"trust", "add", KOVA_TEST_ROOT_PEM, "vendor"}, true},
        {machine.trustStoreDir() / "system-bundle-off", {"trust", "system", "off"}, true},
    };
    for (const auto& c : cases) {
        std::ofstream(victim, std::ios::binary) << "precious";
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        std::error_code ec;
        fs::remove(c.target.string() + ".tmp", ec);
        fs::create_symlink(victim, c.target.string() + ".tmp");
        fs::remove(c.target, ec);
        if (c.linkAtTarget) fs::create_symlink(victim, c.target);
        const Result r = kmachine(m, c.args);
        EXPECT_EQ(r.code, 0) << c.args[0] << " " << r.err;
        EXPECT_EQ(slurp(victim), "precious") << c.args[0];
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        // The link at the target is replaced by a file of its own.
        EXPECT_FALSE(fs::is_symlink(c.target)) << c.target;
        EXPECT_TRUE(fs::is_regular_file(c.target)) << c.target;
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

// Damage is reported, never mended by seeding the machine again: an XP
// machine whose registry lost its facts does not come back as Windows 10.
TEST(KmachineTest, ADamagedRegistryIsReportedNotReseeded) {
    kova_test::TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        const char* message;
    };
    const Case cases[] = {
        {"empty hive",
         [](const fs::path& m) {
             std::ofstream(m / "registry" / "HKLM.db", std::ios::binary | std::ios::trunc);
         },
         "is empty: the registry is damaged"},
        {"missing system fact",
         [](const fs::path& m) {
             ASSERT_EQ(kmachine(m, {"reg", "delete", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                    "/v", "CurrentBuildNumber", "/f"}).code, 0);
         },
         "has no CurrentBuildNumber"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const fs::path m = dir.path() / std::to_string(i++);
        ASSERT_EQ(kmachine(m, {"init", "--xp"}).code, 0);
        c.damage(m);
        const auto before = fs::file_size(m / "registry" / "HKLM.db");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"info"}, {"reg", "query", "HKLM\\SOFTWARE"}, {"init"}}) {
            const Result r = kmachine(m, args);
            EXPECT_EQ(r.code, 1) << c.what << ": " << args[0];
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        }
        EXPECT_EQ(fs::file_size(m / "registry" / "HKLM.db"), before) << c.what;
    }
    // What is left of the XP machine is still XP.
    machine::RegistryStore reg(dir.path() / "1" / "registry", false, "");
    machine::RegKey cv;
    ASSERT_EQ(reg.openKey(machine::RegKey::root(machine::Hive::LocalMachine),
                          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ, &cv), 0);
    machine::RegValue major;
    ASSERT_EQ(reg.getValue(cv, "CurrentMajorVersionNumber", &major), 0);
    EXPECT_EQ(major.data, bytes(std::string_view("\5\0\0\0", 4)));
}

// A machine this user may only read can still be inspected; writes fail
// with access denied and change nothing.
TEST(KmachineTest, AReadOnlyMachineCanBeInspected) {
    kova_test::TempDir dir;
    const fs::path m = dir.path() / "m";
    ASSERT_EQ(kmachine(m, {"init"}).code, 0);
    ASSERT_EQ(kmachine(m, {"reg", "add", "HKLM\\SOFTWARE\\Corvid", "/v", "v", "/d", "kept"}).code, 0);
    const bool root = ::geteuid() == 0;
    // root writes whatever the modes say: another user reads it instead.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        fs::permissions(e.path(), root ? fs::perms::group_write | fs::perms::others_write
                                       : fs::perms::owner_write | fs::perms::group_write |
                                             fs::perms::others_write,
                        fs::perm_options::remove);
        if (e.is_directory()) {
            fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add);
        } else {
            fs::permissions(e.path(), fs::perms::others_read, fs::perm_options::add);
        }
    }
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec | fs::perms::owner_all);
    if (!root) fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe[0]);
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
        int failures = 0;
        const Result query = kmachine(m, {"reg", "query", "HKLM\\SOFTWARE\\Corvid", "/v", "v"});
        if (query.code != 0 || query.out.find("kept") == std::string::npos) failures |= 1;
        if (kmachine(m, {"info"}).code != 0) failures |= 2;
        const Result add = kmachine(m, {"reg", "add", "HKLM\\SOFTWARE\\Corvid", "/v", "w", "/d", "x"});
        if (add.code != 1 || add.err.find("Access is denied") == std::string::npos) failures |= 4;
        const std::string report = query.err + add.err;
        [[maybe_unused]] const auto n = ::write(pipe[1], report.data(), report.size());
        ::_exit(failures);
    }
    ::close(pipe[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    EXPECT_FALSE(valueAt(m, "SOFTWARE\\Corvid", "w"));
}

TEST(KmachineTest, ImportSkipsKeysDeeperThan512Levels) {
    kova_test::TempDir dir;
    const fs::path m = dir.path() / "m", f = dir.path() / "deep.reg";
    std::string deep = "HKEY_LOCAL_MACHINE\\SOFTWARE";
    for (int i = 1; i < 513; ++i) deep += "\\L";
    std::ofstream(f, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n[" << deep
                                       << "]\n\"v\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\After]\n\"v\"=\"2\"\n";
    const Result r = kmachine(m, {"reg", "import", f.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("line 3: cannot create"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error 1010"), std::string::npos) << r.err;
    EXPECT_TRUE(valueAt(m, "SOFTWARE\\After", "v"));
}

}  // namespace
