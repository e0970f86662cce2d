// The installer service end to end: installs and removals of the fixture
// packages on a machine of this process's own.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>

#include "commands.h"
#include "machine/authenticode.h"
#include "machine/installer_service.h"
#include "machine/machine.h"
#include "machine/registry_store.h"
#include "msi_test_support.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace msi = machine::msi;
namespace fx = msi_fixtures;
using kova_test::fixturePackage;
using kova_test::installFixture;
using kova_test::removeProduct;

[[maybe_unused]] auto* const kEnvironment = testing::AddGlobalTestEnvironment(new kova_test::OwnMachine);

machine::Machine& machineNow() { return machine::Machine::current(); }

bool exists(const std::string& windowsPath) {
    std::error_code ec;
    return fs::exists(machineNow().hostPath(windowsPath), ec);
}

std::string installDir(const fx::Package& p) {
    return std::string(p.bits == 64 ? "C:\\Program Files" : "C:\\Program Files (x86)") + "\\Kova\\" +
           p.folder;
}

std::uint32_t viewOf(int bits) { return bits == 64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

// A REG_SZ or REG_DWORD value as text; nullopt when the key or value is missing.
std::optional<std::string> regValue(const std::string& key, const std::string& name,
                                    std::uint32_t view) {
    auto& reg = machineNow().registry();
    machine::RegKey k;
    if (reg.openKey(machine::RegKey::root(machine::Hive::LocalMachine), key, KEY_READ | view, &k) != 0) {
        return std::nullopt;
    }
    machine::RegValue v;
    if (reg.getValue(k, name, &v) != 0) return std::nullopt;
    if (v.type == REG_DWORD) {
        std::uint32_t x;
        std::memcpy(&x, v.data.data(), 4);
        return std::to_string(x);
    }
    std::string s(v.data.begin(), v.data.end());
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

bool keyExists(const std::string& key, std::uint32_t view) {
    machine::RegKey k;
    return machineNow().registry().openKey(machine::RegKey::root(machine::Hive::LocalMachine), key,
                                           KEY_READ | view, &k) == 0;
}

std::string releaseKey(const fx::Package& p, const char* release) {
    return std::string(std::string(p.productName).find("Development Kit") != std::string::npos
                           ? "SOFTWARE\\KovaSoft\\Kova Development Kit\\"
                           : "SOFTWARE\\KovaSoft\\Kova Runtime Environment\\") +
           release;
}

std::string uninstallKey(const char* code) {
    return std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + code;
}

std::vector<std::string> products() {
    std::vector<std::string> out;
    std::string code;
    for (unsigned i = 0; msi::enumProducts(i, code) == msi::kSuccess; ++i) out.push_back(code);
    return out;
}

// Collects what the external handler is given.
struct Collected {
    std::vector<std::pair<unsigned, std::string>> messages;
    static int handler(void* context, unsigned type, const std::u16string* text) {
        std::string s;
        for (char16_t c : *text) s += static_cast<char>(c);
        static_cast<Collected*>(context)->messages.emplace_back(type, s);
        return 0;
    }
};

struct RoundTripCase {
    const fx::Package* package;
    const char* release;
    std::vector<const char*> files;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, InstallLeavesFilesRowsAndRegistrationAndRemovalTakesThemAllAway) {
    const auto& c = GetParam();
    const fx::Package& p = *c.package;
    const std::string dir = installDir(p);
    ASSERT_EQ(installFixture(p), msi::kSuccess);

    for (const char* f : c.files) EXPECT_TRUE(exists(dir + "\\" + f)) << f;
    EXPECT_EQ(regValue(releaseKey(p, c.release), "KovaHome", viewOf(p.bits)), dir + "\\");
    EXPECT_EQ(regValue(uninstallKey(p.productCode), "DisplayName", viewOf(p.bits)), p.productName);
    EXPECT_EQ(regValue(uninstallKey(p.productCode), "DisplayVersion", viewOf(p.bits)),
              p.productVersion);
    EXPECT_FALSE(keyExists(uninstallKey(p.productCode), viewOf(p.bits == 64 ? 32 : 64)));
    std::string value;
    ASSERT_EQ(msi::getProductInfo(p.productCode, "VersionString", value), msi::kSuccess);
    EXPECT_EQ(value, p.productVersion);
    ASSERT_EQ(msi::getProductInfo(p.productCode, "InstallLocation", value), msi::kSuccess);
    EXPECT_EQ(value, dir + "\\");
    ASSERT_EQ(msi::getProductInfo(p.productCode, "ProductName", value), msi::kSuccess);
    EXPECT_EQ(value, p.productName);
    std::string cached;
    ASSERT_EQ(msi::getProductInfo(p.productCode, "LocalPackage", cached), msi::kSuccess);
    EXPECT_TRUE(cached.starts_with("C:\\Windows\\Installer\\")) << cached;
    EXPECT_TRUE(exists(cached));
    std::unique_ptr<msi::Package> db;
    ASSERT_EQ(msi::openPackage(cached, db), msi::kSuccess);
    std::vector<msi::Row> rows;
    ASSERT_EQ(db->query("SELECT `Value` FROM `Property` WHERE `Property` = ?", {"ProductCode"}, rows),
              msi::kSuccess);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::optional<std::string>(p.productCode));
    ASSERT_EQ(db->query("SELECT Value FROM Property WHERE Property = ?", {"ProductVersion"}, rows),
              msi::kSuccess);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::optional<std::string>(p.productVersion));
    // A value that looks like SQL is only ever a value.
    ASSERT_EQ(db->query("SELECT Value FROM Property WHERE Property = ?", {"x' OR '1'='1"}, rows),
              msi::kSuccess);
    EXPECT_TRUE(rows.empty());
    db.reset();
    EXPECT_EQ(products(), std::vector<std::string>{p.productCode});

    // A file of the user's in the install folder stays.
    std::ofstream(machineNow().hostPath(dir + "\\notes.txt")) << "mine";
    ASSERT_EQ(removeProduct(p.productCode), msi::kSuccess);

    for (const char* f : c.files) EXPECT_FALSE(exists(dir + "\\" + f)) << f;
    EXPECT_TRUE(exists(dir + "\\notes.txt"));
    EXPECT_FALSE(exists(dir + "\\bin"));
    EXPECT_FALSE(keyExists(releaseKey(p, c.release), viewOf(p.bits)));
    EXPECT_FALSE(keyExists(uninstallKey(p.productCode), viewOf(p.bits)));
    EXPECT_FALSE(exists(cached));
    EXPECT_FALSE(exists(std::string("C:\\Windows\\Installer\\") + p.productCode));
    EXPECT_EQ(msi::getProductInfo(p.productCode, "VersionString", value), msi::kUnknownProduct);
    EXPECT_TRUE(products().empty());
    EXPECT_TRUE(exists("C:\\Windows\\Installer"));
    EXPECT_TRUE(keyExists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", viewOf(p.bits)));
}

INSTANTIATE_TEST_SUITE_P(
    Packages, RoundTrip,
    testing::Values(
        RoundTripCase{&fx::kRuntime8u60x64, "1.8.0_60", {"bin\\kova.exe", "bin\\kovacpl.exe", "lib\\rt.kar"}},
        RoundTripCase{&fx::kRuntime8u60x86, "1.8.0_60", {"bin\\kova.exe", "lib\\rt.kar"}},
        RoundTripCase{&fx::kDevKit8u60x64, "1.8.0_60", {"bin\\kova.exe", "bin\\kovac.exe", "lib\\rt.kar"}},
        RoundTripCase{&fx::kRuntime11x64, "11.0.2", {"bin\\kova.exe", "lib\\rt.kar"}}),
    [](const testing::TestParamInfo<RoundTripCase>& info) {
        std::string name = info.param.package->file;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(InstallerService, AnInstallFolderWithDotsIsRecordedAsTheFolderItNames) {
    ASSERT_EQ(installFixture(fx::kPlain, "INSTALLDIR=\"C:\\Apps\\Old\\..\\.\\Plain\""), msi::kSuccess);
    EXPECT_TRUE(exists("C:\\Apps\\Plain\\readme.txt"));
    EXPECT_FALSE(exists("C:\\Apps\\Old"));
    ASSERT_EQ(removeProduct(fx::kPlain.productCode), msi::kSuccess);
    EXPECT_FALSE(exists("C:\\Apps"));
}

TEST(InstallerService, DemoPackageDigestsAreThoseOfThePackages) {
    std::ifstream in(fs::path(fx::kDir) / fx::kDigestsFile);
    std::string hex, file;
    int count = 0;
    while (in >> hex >> file) {
        ++count;
        std::ifstream pkg(fs::path(fx::kDir) / file, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(pkg)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(data.empty()) << file;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
        std::string actual;
        for (unsigned i = 0; i < len; ++i) {
            static const char digits[] = "0123456789abcdef";
            actual += digits[md[i] >> 4];
            actual += digits[md[i] & 15];
        }
        EXPECT_EQ(hex, actual) << file;
    }
    EXPECT_GE(count, 1);
}

TEST(InstallerService, ActionStartTextsReachTheHandlerInSequenceOrder) {
    Collected got;
    msi::setExternalUI(&Collected::handler, msi::kLogModeActionStart, &got);
    ASSERT_EQ(installFixture(fx::kPlain), msi::kSuccess);
    msi::setExternalUI(nullptr, 0, nullptr);

    const std::regex form(R"(^Action \d\d:\d\d:\d\d: ([A-Za-z_]+)\. (.*)$)");
    std::vector<std::string> names;
    for (const auto& [type, text] : got.messages) {
        ASSERT_EQ(type, msi::kInstallMessageActionStart) << text;  // the filter let nothing else through
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, form)) << text;
        names.push_back(m[1]);
        if (m[1] == "CostInitialize") {
            EXPECT_EQ(m[2], "Computing space requirements");
        }
        if (m[1] == "CreateFolders") {
            EXPECT_EQ(m[2], "Creating folders");
        }
        if (m[1] == "CostInitialize") {
            // The progress model splits at single spaces: the third token is the action.
            std::istringstream in(text);
            std::string t1, t2, t3;
            in >> t1 >> t2 >> t3;
            EXPECT_EQ(t3, "CostInitialize.");
        }
    }
    const std::vector<std::string> expected = {
        "CostInitialize", "FileCost", "CostFinalize", "InstallValidate", "SetInstallLocation",
        "InstallInitialize", "RemoveRegistryValues", "RemoveFiles", "RemoveFolders", "CreateFolders",
        "InstallFiles", "WriteRegistryValues", "RegisterUser", "RegisterProduct", "PublishFeatures",
        "PublishProduct", "InstallFinalize"};
    EXPECT_EQ(names, expected);

    // A filter without action starts gets none of them.
    Collected none;
    msi::setExternalUI(&Collected::handler, msi::kLogModeError, &none);
    EXPECT_EQ(removeProduct(fx::kPlain.productCode), msi::kSuccess);
    msi::setExternalUI(nullptr, 0, nullptr);
    EXPECT_TRUE(none.messages.empty());
}

struct CodeCase {
    const char* name;
    std::function<unsigned()> call;
    unsigned expected;
};

TEST(InstallerService, ReturnCodes) {
    const std::vector<CodeCase> cases = {
        {"missing package", [] { return msi::installProduct("C:\\Packages\\none.msi", ""); }, 1619},
        {"not a package", [] { return msi::installProduct(fixturePackage(fx::kNotAPackage), ""); }, 1620},
        {"outside the machine", [] { return msi::installProduct("/etc/passwd", ""); }, 1619},
        {"type-19 action", [] { return installFixture(fx::kFailing); }, 1603},
        {"failure switch", [] { return installFixture(fx::kRuntime8u45x64, "FAIL_INSTALL=1"); }, 1603},
        {"cancelled", [] { return installFixture(fx::kRuntime8u45x64, "CANCEL_INSTALL=1"); }, 1602},
        {"restart requested", [] { return installFixture(fx::kReboot); }, 3010},
        {"restart forced",
         [] { return installFixture(fx::kRuntime8u45x64, "FORCE_REBOOT=1"); }, 1641},
        {"forced restart suppressed",
         [] { return installFixture(fx::kAutoUpdate2100, "FORCE_REBOOT=1 REBOOT=ReallySuppress"); }, 3010},
        {"same product code again", [] { return installFixture(fx::kAutoUpdate286027); }, 1638},
        {"same package again", [] { return installFixture(fx::kReboot); }, 1638},
        {"bad command line", [] { return installFixture(fx::kPlain, "A=\"open"); }, 1639},
        {"remove unknown product",
         [] { return removeProduct("{00000000-1111-2222-3333-444444444444}"); }, 1605},
        {"remove installed product", [] { return removeProduct(fx::kAutoUpdate2100.productCode); }, 0},
        {"newer auto-update version after removal", [] { return installFixture(fx::kAutoUpdate286027); }, 0},
        {"removal through the package", [] { return installFixture(fx::kAutoUpdate286027, "REMOVE=ALL"); }, 0},
        {"info after that removal",
         [] { std::string v; return msi::getProductInfo(fx::kAutoUpdate286027.productCode, "VersionString", v); }, 1605},
        {"info of unknown product",
         [] { std::string v; return msi::getProductInfo("{00000000-1111-2222-3333-444444444444}", "VersionString", v); }, 1605},
        {"unknown property",
         [] { std::string v; return msi::getProductInfo(fx::kReboot.productCode, "NoSuchThing", v); }, 1608},
        {"enumeration end", [] { std::string c; return msi::enumProducts(99, c); }, 259},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

TEST(InstallerService, FailedInstallRollsBackButKeepsWhatThePackagesProgramWrote) {
    const fx::Package& p = fx::kRuntime8u60x64;
    ASSERT_EQ(installFixture(p, "FAIL_INSTALL=1 SET_MSISTATUSERROR=1603 SET_REGDEPLOYSTATUS=XY"),
              msi::kInstallFailure);
    EXPECT_FALSE(exists(installDir(p)));
    EXPECT_FALSE(exists("C:\\Program Files\\Kova"));
    EXPECT_FALSE(keyExists(releaseKey(p, "1.8.0_60"), KEY_WOW64_64KEY));
    EXPECT_FALSE(keyExists(uninstallKey(p.productCode), KEY_WOW64_64KEY));
    EXPECT_TRUE(products().empty());
    EXPECT_EQ(regValue("SOFTWARE\\KovaSoft", "MSIStatusError", KEY_WOW64_64KEY), "1603");
    EXPECT_EQ(regValue("Software\\KrtMetrics", "RegDeployStatus", KEY_WOW64_32KEY), "XY");
    fs::path cache = machineNow().hostPath("C:\\Windows\\Installer");
    EXPECT_TRUE(fs::is_empty(cache));
    EXPECT_FALSE(fs::exists(machineNow().root() / "installer" / "journal"));
}

TEST(InstallerService, PropertyValuesWithQuotesBlanksAndLineBreaksStayOneProperty) {
    // The Registry table keeps a value exactly; the fixture's program gets its
    // value through a command line of its own, where quotes have a meaning.
    ASSERT_EQ(installFixture(fx::kRuntime8u60x64,
                             "SET_INSTALLSTATUS=\"a FAIL_INSTALL=1 c\" "
                             "FROMVERSIONFULL=\"say \"\"x\"\" CANCEL_INSTALL=1\nFAIL_INSTALL=1\""),
              msi::kSuccess);
    EXPECT_EQ(regValue("SOFTWARE\\KovaSoft", "InstallStatus", KEY_WOW64_64KEY), "a FAIL_INSTALL=1 c");
    EXPECT_EQ(regValue(releaseKey(fx::kRuntime8u60x64, "1.8.0_60") + "\\MSI", "FROMVERSIONFULL",
                       KEY_WOW64_64KEY),
              "say \"x\" CANCEL_INSTALL=1\nFAIL_INSTALL=1");
    ASSERT_EQ(removeProduct(fx::kRuntime8u60x64.productCode), msi::kSuccess);
    // A line break in an unquoted value does not start another assignment.
    ASSERT_EQ(installFixture(fx::kRuntime8u60x64, "FROMVERSIONFULL=x\nFAIL_INSTALL=1"), msi::kSuccess);
    EXPECT_EQ(regValue(releaseKey(fx::kRuntime8u60x64, "1.8.0_60") + "\\MSI", "FROMVERSIONFULL",
                       KEY_WOW64_64KEY),
              "x\nFAIL_INSTALL=1");
}

TEST(InstallerService, RelatedProductsAreThoseOfTheUpgradeCode) {
    ASSERT_EQ(installFixture(fx::kRuntime8u60x64), msi::kSuccess);
    ASSERT_EQ(installFixture(fx::kRuntime8u45x64), msi::kSuccess);
    ASSERT_EQ(installFixture(fx::kRuntime11x64), msi::kSuccess);
    auto related = [](const char* upgrade) {
        std::vector<std::string> out;
        std::string code;
        for (unsigned i = 0; msi::enumRelatedProducts(upgrade, i, code) == msi::kSuccess; ++i) {
            out.push_back(code);
        }
        return out;
    };
    auto sorted = [](std::vector<std::string> v) { std::sort(v.begin(), v.end()); return v; };
    EXPECT_EQ(sorted(related(fx::kRuntime8u60x64.upgradeCode)),
              sorted({fx::kRuntime8u60x64.productCode, fx::kRuntime8u45x64.productCode}));
    EXPECT_EQ(related(fx::kRuntime11x64.upgradeCode),
              std::vector<std::string>{fx::kRuntime11x64.productCode});
    EXPECT_TRUE(related(fx::kRuntime17x64.upgradeCode).empty());
    std::string code;
    EXPECT_EQ(msi::enumRelatedProducts("not-a-guid", 0, code), 87u);
    ASSERT_EQ(removeProduct(fx::kRuntime8u45x64.productCode), msi::kSuccess);
    EXPECT_EQ(related(fx::kRuntime8u60x64.upgradeCode),
              std::vector<std::string>{fx::kRuntime8u60x64.productCode});
    EXPECT_EQ(products().size(), 2u);
}

struct HostileCase {
    const char* name;
    const fx::Package* package;
    const char* commandLine;
};

TEST(InstallerService, NothingIsWrittenOutsideTheMachineWhateverAPackageNames) {
    const fs::path outside = machineNow().root().parent_path() /
                             ("outside-" + std::to_string(::getpid()));
    fs::create_directories(outside);
    const std::string outsideArg = "INSTALLDIR=C:\\..\\..\\..\\" + outside.filename().string();
    const std::vector<HostileCase> cases = {
        {"directory named ..", &fx::kHostileDirectory, ""},
        {"file name with ..", &fx::kHostileFileName, ""},
        {"absolute file name", &fx::kHostileAbsolute, ""},
        {"cabinet entry with ..", &fx::kHostileCabinet, ""},
        {"install folder above the drive", &fx::kPlain, outsideArg.c_str()},
        {"install folder on another drive", &fx::kPlain, "INSTALLDIR=D:\\x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(installFixture(*c.package, c.commandLine), msi::kInstallFailure) << c.name;
        EXPECT_TRUE(products().empty()) << c.name;
    }
    // A link inside the machine that leads out of it is not followed.
    const fs::path link = machineNow().hostPathOfLink("C:\\Program Files\\Kova");
    fs::create_directory_symlink(outside, link);
    EXPECT_EQ(installFixture(fx::kRuntime8u60x64), msi::kInstallFailure);
    fs::remove(link);

    EXPECT_TRUE(fs::is_empty(outside));
    for (const auto& e : fs::recursive_directory_iterator(machineNow().root())) {
        EXPECT_NE(e.path().filename(), "evil.txt") << e.path();
    }
    EXPECT_FALSE(fs::exists(machineNow().root().parent_path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(machineNow().root() / "evil.txt"));
    fs::remove_all(outside);
}

// The environment of a kmachine child: its machine, and the sanitizer
// settings of this run.
std::vector<std::string> childEnvironment(const fs::path& root) {
    std::vector<std::string> env = {"KOVA_MACHINE=" + root.string(), "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

// Two FIFOs with which the fixture's helper holds an install in its middle.
struct Hold {
    fs::path out, in;
    Hold() {
        const fs::path base = machineNow().root() / "hold";
        fs::create_directories(base);
        out = base / "out";
        in = base / "in";
        ::mkfifo(out.c_str(), 0600);
        ::mkfifo(in.c_str(), 0600);
    }
    std::string properties() const {
        return "HOLD_FIFO_OUT=\"" + out.string() + "\" HOLD_FIFO_IN=\"" + in.string() + "\"";
    }
    // Returns once the install has reached the held action.
    void waitHeld() const {
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        char c = 0;
        ASSERT_EQ(::read(fd, &c, 1), 1);
        ::close(fd);
    }
    void release() const {
        const int fd = ::open(in.c_str(), O_WRONLY | O_CLOEXEC);
        ::close(fd);
    }
};

TEST(InstallerService, ASecondInstallOrRemovalMeanwhileGets1618) {
    ASSERT_EQ(installFixture(fx::kPlain), msi::kSuccess);
    Hold hold;
    const std::string package = fixturePackage(fx::kRuntime8u60x64);
    auto first = std::async(std::launch::async,
                            [&] { return msi::installProduct(package, hold.properties()); });
    hold.waitHeld();
    EXPECT_EQ(installFixture(fx::kRuntime11x64), msi::kAlreadyRunning);
    EXPECT_EQ(removeProduct(fx::kPlain.productCode), msi::kAlreadyRunning);
    hold.release();
    EXPECT_EQ(first.get(), msi::kSuccess);
    EXPECT_EQ(installFixture(fx::kRuntime11x64), msi::kSuccess);
    EXPECT_EQ(products().size(), 3u);
}

// kmachine installing PACKAGE, stopped in its custom action until released.
pid_t startHeldInstall(Hold& hold, const std::string& package) {
    std::vector<std::string> args = {KOVA_KMACHINE, "msi", "install", package,
                                     "HOLD_FIFO_OUT=" + hold.out.string(),
                                     "HOLD_FIFO_IN=" + hold.in.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(machineNow().root());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, KOVA_KMACHINE, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    hold.waitHeld();
    return pid;
}

void killAndReap(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(InstallerService, AKilledInstallIsRolledBackByTheNextAndItsLockIsFree) {
    Hold hold;
    const fs::path root = machineNow().root();
    const pid_t pid = startHeldInstall(hold, fixturePackage(fx::kRuntime8u60x64));
    // Files are in place and the journal is open when the installer dies.
    EXPECT_TRUE(exists(installDir(fx::kRuntime8u60x64) + "\\bin\\kova.exe"));
    EXPECT_TRUE(fs::exists(root / "installer" / "journal"));
    killAndReap(pid);
    hold.release();  // lets the orphaned helper end

    ASSERT_EQ(installFixture(fx::kPlain), msi::kSuccess);
    EXPECT_FALSE(exists(installDir(fx::kRuntime8u60x64)));
    EXPECT_FALSE(keyExists(releaseKey(fx::kRuntime8u60x64, "1.8.0_60"), KEY_WOW64_64KEY));
    EXPECT_FALSE(keyExists(uninstallKey(fx::kRuntime8u60x64.productCode), KEY_WOW64_64KEY));
    EXPECT_EQ(products(), std::vector<std::string>{fx::kPlain.productCode});
    EXPECT_FALSE(fs::exists(root / "installer" / "journal"));
}

// The service's start undoes a dead run's install before it answers: a
// query never shows half an install, and the custom action's program the
// dead run unpacked goes with it. A live run's journal is left alone.
TEST(InstallerService, AQueryAfterAKilledInstallFindsItUndone) {
    Hold hold;
    const fs::path root = machineNow().root();
    const pid_t pid = startHeldInstall(hold, fixturePackage(fx::kRuntime8u60x64));
    products();
    EXPECT_TRUE(fs::exists(root / "installer" / "journal")) << "the live run's journal stays";
    EXPECT_FALSE(fs::is_empty(root / "installer" / "tmp"));
    killAndReap(pid);
    hold.release();

    const auto listed = products();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), std::string(fx::kRuntime8u60x64.productCode)), 0);
    EXPECT_FALSE(exists(installDir(fx::kRuntime8u60x64)));
    EXPECT_FALSE(keyExists(uninstallKey(fx::kRuntime8u60x64.productCode), KEY_WOW64_64KEY));
    EXPECT_FALSE(fs::exists(root / "installer" / "journal"));
    EXPECT_TRUE(!fs::exists(root / "installer" / "tmp") || fs::is_empty(root / "installer" / "tmp"));
}

// The scratch folder of a signature check killed meanwhile is swept by the
// next check; one a live check holds, or one being made, is left alone.
TEST(Authenticode, TheScratchOfADeadCheckIsSweptByTheNext) {
    const fs::path tmp = machineNow().root() / "tmp";
    fs::create_directories(tmp);
    const auto folder = [&](const std::string& name, bool withLock) {
        fs::create_directories(tmp / name);
        std::ofstream(tmp / name / "roots.pem") << "x";
        if (withLock) std::ofstream(tmp / name / ".held");
        return tmp / name;
    };
    const fs::path dead = folder("verify-dead01", true);
    const fs::path live = folder("verify-live01", true);
    const fs::path making = folder("verify-make01", false);
    const int held = ::open((live / ".held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const fs::path unsigned_ = tmp / "plain.bin";
    std::ofstream(unsigned_) << "not signed";
    std::string detail;
    EXPECT_NE(machine::verifyAuthenticode(unsigned_, &detail), machine::kTrustSuccess);

    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live / "roots.pem"));
    EXPECT_TRUE(fs::exists(making / "roots.pem"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"plain.bin", "verify-live01", "verify-make01"}))
        << "the check's own folder goes with it";
    ::close(held);
    fs::remove_all(live);
    fs::remove_all(making);
    fs::remove(unsigned_);
}

TEST(InstallerService, MessageTableIsPresentUntilRemoved) {
    std::unique_ptr<msi::MessageTable> table;
    unsigned error = 0;
    ASSERT_TRUE(msi::openMessageTable(table, error));
    for (unsigned code : {1602u, 1603u, 1605u, 1618u, 1619u, 1620u, 1638u, 1641u, 3010u}) {
        std::string text;
        EXPECT_EQ(table->text(code, text), 0u) << code;
        EXPECT_FALSE(text.empty()) << code;
    }
    std::string text;
    EXPECT_NE(table->text(4242, text), 0u);
    fs::remove(machineNow().hostPath("C:\\Windows\\System32\\msimsg.dll"));
    EXPECT_FALSE(msi::openMessageTable(table, error));
    EXPECT_EQ(error, 126u);
    EXPECT_EQ(table, nullptr);
}

TEST(InstallerService, UiStateAndVerboseLog) {
    EXPECT_EQ(msi::setInternalUI(msi::kUiLevelNone), msi::kUiLevelDefault);
    EXPECT_EQ(msi::setInternalUI(msi::kUiLevelNoChange), msi::kUiLevelNone);
    EXPECT_EQ(msi::setInternalUI(msi::kUiLevelDefault), msi::kUiLevelNone);

    EXPECT_EQ(msi::enableLog(msi::kLogModeVerbose, "C:\\install.log", 0), msi::kSuccess);
    ASSERT_EQ(installFixture(fx::kPlain), msi::kSuccess);
    EXPECT_EQ(msi::enableLog(0, "", 0), msi::kSuccess);
    ASSERT_EQ(removeProduct(fx::kPlain.productCode), msi::kSuccess);  // not logged
    std::ifstream in(machineNow().hostPath("C:\\install.log"));
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("Action start "), std::string::npos);
    EXPECT_NE(log.str().find(": InstallFiles."), std::string::npos);
    EXPECT_NE(log.str().find("MainEngineThread is returning 0"), std::string::npos);
    EXPECT_EQ(log.str().find("Removing "), std::string::npos);
    EXPECT_EQ(msi::enableLog(msi::kLogModeVerbose, "/tmp/elsewhere.log", 0), 87u);

    Collected a, b;
    EXPECT_EQ(msi::setExternalUI(&Collected::handler, ~0u, &a), nullptr);
    EXPECT_EQ(msi::setExternalUI(nullptr, 0, nullptr), &Collected::handler);
}

}  // namespace

namespace {

int kmachineRun(const std::vector<std::string>& args, std::string& out, std::string& err,
                const fs::path& root = machine::Machine::current().root()) {
    std::ostringstream o, e;
    const int rc = kmachine::run(args, root, o, e);
    out = o.str();
    err = e.str();
    return rc;
}

// Runs the kmachine program on another machine; its exit code, stderr in `err`.
int kmachineProcess(const fs::path& root, std::vector<std::string> args, std::string& err) {
    args.insert(args.begin(), KOVA_KMACHINE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(root);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path errFile = root.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, KOVA_KMACHINE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(errFile);
    std::stringstream text;
    text << in.rdbuf();
    err = text.str();
    fs::remove(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KmachineInstallerVerbs, A64BitPackageIsRefusedOnA32BitMachine) {
    kova_test::TempDir dir;
    const fs::path root = dir.path() / "xp";
    std::string err;
    ASSERT_EQ(kmachineProcess(root, {"init", "--xp"}, err), 0) << err;
    const std::string host = (fs::path(fx::kDir) / fx::kRuntime8u60x64.file).string();
    EXPECT_EQ(kmachineProcess(root, {"msi", "install", host}, err), 1);
    EXPECT_NE(err.find("1633"), std::string::npos) << err;
    const std::string host32 = (fs::path(fx::kDir) / fx::kRuntime8u60x86.file).string();
    EXPECT_EQ(kmachineProcess(root, {"msi", "install", host32}, err), 0) << err;
    // On a 32-bit Windows a 32-bit package goes to the one Program Files.
    EXPECT_TRUE(fs::exists(root / "drive_c" / "Program Files" / "Kova" / "krt1.8.0_60" / "bin" / "kova.exe"));
}

TEST(KmachineInstallerVerbs, InstallListAndUninstall) {
    const std::string host = (fs::path(fx::kDir) / fx::kPlain.file).string();
    std::string out, err;
    ASSERT_EQ(kmachineRun({"msi", "install", host, "SET_INSTALLSTATUS=two words"}, out, err), 0) << err;
    EXPECT_NE(out.find(": CostInitialize. Computing space requirements\n"), std::string::npos) << out;
    EXPECT_EQ(regValue("SOFTWARE\\KovaSoft", "InstallStatus", KEY_WOW64_64KEY), "two words");

    ASSERT_EQ(kmachineRun({"products"}, out, err), 0);
    std::istringstream lines(out);
    std::string header, row, extra;
    std::getline(lines, header);
    std::getline(lines, row);
    EXPECT_TRUE(header.starts_with("PRODUCT CODE")) << header;
    EXPECT_TRUE(row.starts_with(fx::kPlain.productCode)) << row;
    EXPECT_NE(row.find("Plain Package"), std::string::npos);
    EXPECT_NE(row.find("1.0.0.0"), std::string::npos);
    EXPECT_NE(row.find("C:\\Program Files (x86)\\Kova\\plain\\"), std::string::npos) << row;
    EXPECT_FALSE(std::getline(lines, extra));

    EXPECT_EQ(kmachineRun({"msi", "install", host}, out, err), 1);
    EXPECT_NE(err.find("1638"), std::string::npos) << err;
    ASSERT_EQ(kmachineRun({"uninstall", fx::kPlain.productCode}, out, err), 0) << err;
    EXPECT_EQ(kmachineRun({"uninstall", fx::kPlain.productCode}, out, err), 1);
    EXPECT_NE(err.find("1605"), std::string::npos) << err;
    EXPECT_EQ(kmachineRun({"msi", "install", host, "NOEQUALS"}, out, err), 2);

    // Another machine than the process's is refused, not installed into.
    kova_test::TempDir other;
    EXPECT_EQ(kmachineRun({"products"}, out, err, other.path()), 1);
    EXPECT_TRUE(products().empty());
}

}  // namespace
