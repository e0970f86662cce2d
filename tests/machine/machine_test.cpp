#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sysinfo.h"
#include "machine/machine.h"
#include "machine/registry_store.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

TEST(MachineTest, NewMachineHasTheSkeletonAndNewestWindows) {
    kova_test::TempDir dir;
    machine::Machine m(dir.path());
    for (const char* p : {"C:\\Windows\\System32", "C:\\Windows\\SysWOW64", "C:\\Windows\\Installer",
                          "C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData",
                          "C:\\Windows\\System32\\drivers\\etc"}) {
        EXPECT_TRUE(fs::is_directory(m.hostPath(p))) << p;
    }
    for (const std::string& p : {m.localAppDataDir(), m.localAppDataLowDir(), m.appDataDir(),
                                 m.tempPath()}) {
        EXPECT_TRUE(fs::is_directory(m.hostPath(p))) << p;
    }
    const machine::SystemFacts f = m.facts();
    EXPECT_EQ(SysInfo::versionClass(f.major, f.minor), 6);
    EXPECT_TRUE(f.is64);
    EXPECT_GE(f.processors, 1u);
    EXPECT_EQ(m.userSid().rfind("S-1-5-21-", 0), 0u) << m.userSid();
    // A second process's view of the same root sees the same user.
    machine::Machine again(dir.path());
    EXPECT_EQ(again.userSid(), m.userSid());
}

TEST(MachineTest, AnXpMachineIsOsLevelOne) {
    kova_test::TempDir dir;
    auto m = machine::Machine::create(dir.path(), machine::MachineProfile::windowsXp());
    const machine::SystemFacts f = m->facts();
    EXPECT_EQ(f.major, 5u);
    EXPECT_EQ(f.minor, 1u);
    EXPECT_EQ(f.servicePack, 3u);
    EXPECT_FALSE(f.is64);
    EXPECT_EQ(SysInfo::versionClass(f.major, f.minor), 1);
    EXPECT_EQ(SysInfo::osNameOf({f.major, f.minor, f.build, f.servicePack, f.server}), "winxp-sp3");
    EXPECT_FALSE(fs::exists(m->hostPath("C:\\Program Files (x86)")));
    EXPECT_EQ(m->sysWow64Dir(), "");
    // Reopening keeps what it is; creating again is refused.
    EXPECT_FALSE(machine::Machine(dir.path()).is64Bit());
    try {
        machine::Machine::create(dir.path(), machine::MachineProfile::newest());
        FAIL();
    } catch (const machine::Error& e) {
        EXPECT_EQ(e.code(), 183u);
    }
}

TEST(MachineTest, ProcessorCountCanBeSet) {
    kova_test::TempDir dir;
    machine::MachineProfile profile;
    profile.processors = 3;
    EXPECT_EQ(machine::Machine::create(dir.path(), profile)->facts().processors, 3u);
}

TEST(MachineTest, OsNamesFollowTheVersionClasses) {
    const std::pair<SysInfo::OsVersion, const char*> cases[] = {
        {{5, 0, 2195, 4, false}, "win32-sp4"}, {{5, 1, 2600, 3, false}, "winxp-sp3"},
        {{5, 2, 3790, 2, true}, "win2003-sp2"}, {{6, 0, 6002, 0, false}, "winvista"},
        {{6, 0, 6002, 2, true}, "winlong-sp2"}, {{6, 1, 7601, 1, true}, "win2008R2-sp1"},
        {{6, 1, 7601, 1, false}, "win7-sp1"},   {{6, 2, 9200, 0, false}, "win8"},
        {{6, 2, 9200, 0, true}, "win2012"},     {{6, 3, 9600, 0, false}, "win81"},
        {{6, 3, 9600, 0, true}, "win2012R2"},   {{10, 0, 19045, 0, false}, "10.0"},
        {{6, 4, 9841, 0, false}, "6.4"},
    };
    for (const auto& [v, name] : cases) {
        EXPECT_EQ(SysInfo::osNameOf(v), name);
    }
}

TEST(MachineTest, PathMappingRules) {
    kova_test::TempDir dir;
    machine::Machine m(dir.path());
    const fs::path c = m.root() / "drive_c";
    EXPECT_EQ(m.hostPath("C:\\Windows\\System32"), c / "Windows" / "System32");
    EXPECT_EQ(m.hostPath("c:/windows/SYSTEM32/"), c / "Windows" / "System32");
    EXPECT_EQ(m.hostPath("C:\\Windows\\..\\ProgramData\\.\\New"), c / "ProgramData" / "New");
    EXPECT_EQ(m.hostPath("\\\\?\\C:\\Windows"), c / "Windows");
    EXPECT_EQ(m.hostPath("C:"), c);

    struct Refusal {
        const char* path;
        unsigned long code;
    };
    const Refusal refusals[] = {
        {"C:\\..", 3},
        {"C:\\Windows\\..\\..\\etc\\passwd", 3},
        {"C:/../../x", 3},
        {"Windows\\System32", 3},
        {"\\\\server\\share\\x", 3},
        {"D:\\data", 3},
        {"C:relative", 3},
        {"C:\\Windows\\a:stream", 123},
        {"C:\\Windows\\what?", 123},
    };
    for (const auto& r : refusals) {
        try {
            m.hostPath(r.path);
            ADD_FAILURE() << r.path << " was mapped";
        } catch (const machine::Error& e) {
            EXPECT_EQ(e.code(), r.code) << r.path;
        }
    }
}

TEST(MachineTest, HostPathsMapBackToWindowsPaths) {
    kova_test::TempDir dir, outside;
    machine::Machine m(dir.path());
    const fs::path c = m.root() / "drive_c";
    EXPECT_EQ(m.drives(), std::vector<std::string>{"C:\\"});
    EXPECT_EQ(m.windowsPath(c), "C:\\");
    EXPECT_EQ(m.windowsPath(c / "Program Files" / "Kova"), "C:\\Program Files\\Kova");
    EXPECT_EQ(m.windowsPath(c / "Windows" / ".." / "ProgramData" / ""), "C:\\ProgramData");
    for (const char* p : {"C:\\Program Files (x86)\\Kova", "C:\\Users"}) {
        EXPECT_EQ(m.windowsPath(m.hostPath(p)), p);
    }
    fs::create_directories(c / "inside");
    fs::create_symlink(c / "inside", c / "ProgramData" / "in");
    EXPECT_EQ(m.windowsPath(c / "ProgramData" / "in" / "x"), "C:\\inside\\x");

    // Outside the drives: the machine's own folders, the host, a link out.
    fs::create_symlink(outside.path(), c / "out");
    fs::create_directories(c / "bad");
    for (const fs::path& p : {m.root(), m.root() / "registry", c / ".." / "x", outside.path(),
                              fs::path("/tmp"), fs::path("/"), c / "out" / "f", fs::path()}) {
        try {
            const std::string mapped = m.windowsPath(p);
            ADD_FAILURE() << p << " was mapped to " << mapped;
        } catch (const machine::Error& e) {
            EXPECT_EQ(e.code(), 3u) << p;
        }
    }
    try {
        m.windowsPath(c / "what?");
        ADD_FAILURE() << "a name Windows refuses was mapped";
    } catch (const machine::Error& e) {
        EXPECT_EQ(e.code(), 123u);
    }
}

TEST(MachineTest, LinksOutOfTheMachineAreRefused) {
    kova_test::TempDir dir, outside;
    machine::Machine m(dir.path());
    const fs::path c = m.root() / "drive_c";
    fs::create_symlink(outside.path(), c / "out");
    fs::create_symlink("/etc/passwd", c / "ProgramData" / "pw");
    fs::create_symlink(outside.path() / "not-yet", c / "ProgramData" / "dangling");
    fs::create_symlink("../../..", c / "ProgramData" / "up");
    fs::create_directories(c / "inside");
    fs::create_symlink(c / "inside", c / "ProgramData" / "in");
    for (const char* p : {"C:\\out\\file", "C:\\ProgramData\\pw", "C:\\ProgramData\\dangling",
                          "C:\\ProgramData\\up\\x", "C:\\OUT"}) {
        try {
            m.hostPath(p);
            ADD_FAILURE() << p << " was mapped";
        } catch (const machine::Error& e) {
            EXPECT_EQ(e.code(), 5u) << p;
        }
    }
    EXPECT_EQ(m.hostPath("C:\\ProgramData\\in\\f"), c / "ProgramData" / "in" / "f");
}

TEST(MachineTest, ADriveThatIsALinkOutOfTheMachineIsRefused) {
    kova_test::TempDir dir, outside;
    machine::Machine m(dir.path());
    const fs::path c = m.root() / "drive_c";
    fs::create_directories(outside.path() / "Windows");
    fs::create_directories(m.root() / "drives" / "c" / "Windows");
    struct Case {
        fs::path target;
        bool refused;
    };
    for (const Case& link : {Case{outside.path(), true}, Case{m.root() / "drives" / "c", false}}) {
        fs::remove_all(c);
        fs::create_directory_symlink(link.target, c);
        try {
            const fs::path host = m.hostPath("C:\\Windows\\file");
            EXPECT_FALSE(link.refused) << host;
            EXPECT_EQ(host, c / "Windows" / "file");
        } catch (const machine::Error& e) {
            EXPECT_TRUE(link.refused) << e.what();
            EXPECT_EQ(e.code(), 5u);
        }
    }
}

int spawnWait(const std::vector<std::string>& args, pid_t* pid) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(pid, argv[0], nullptr, nullptr, argv.data(), environ);
}

TEST(MachineTest, TwoProcessesWritingOneKeyLoseNothing) {
    kova_test::TempDir dir;
    machine::Machine m(dir.path());
    const int count = 150;
    pid_t a = 0, b = 0;
    ASSERT_EQ(spawnWait({KOVA_REGISTRY_WRITER, dir.path().string(), "a", std::to_string(count)}, &a), 0);
    ASSERT_EQ(spawnWait({KOVA_REGISTRY_WRITER, dir.path().string(), "b", std::to_string(count)}, &b), 0);
    for (pid_t p : {a, b}) {
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    machine::RegKey key;
    ASSERT_EQ(m.registry().openKey(machine::RegKey::root(machine::Hive::LocalMachine),
                                   "SOFTWARE\\Race", KEY_READ, &key),
              0);
    std::vector<machine::RegValue> values;
    ASSERT_EQ(m.registry().values(key, &values), 0);
    EXPECT_EQ(values.size(), 2u * count);
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < count; ++i) {
            machine::RegValue v;
            ASSERT_EQ(m.registry().getValue(key, prefix + std::to_string(i), &v), 0);
            std::uint32_t n = 0;
            std::memcpy(&n, v.data.data(), 4);
            EXPECT_EQ(n, static_cast<std::uint32_t>(i));
        }
    }
}

}  // namespace
