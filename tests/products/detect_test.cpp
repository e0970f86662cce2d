// The detection chain on a machine with fixture runtimes installed through
// the installer service. The tests of this program share one machine and
// run one at a time; each installs what it needs when it is not there yet
// and puts back what it changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/registry.h"
#include "msi/action_data.h"
#include "msi/database.h"
#include "msi_fixtures.h"
#include "products/installed_kova_tracker.h"
#include "products/kova_environment.h"
#include "zip_fixture.h"

namespace {

namespace fx = msi_fixtures;

constexpr int kEverything = 0x37;

class LogFile {
public:
    explicit LogFile(const std::string& name)
        : path_(std::filesystem::path(::testing::TempDir()) / name),
          saved_(Logger::instance().path()) {
        std::filesystem::remove(path_);
        Logger::instance().setPath(path_.string());
    }
    ~LogFile() { Logger::instance().setPath(saved_); }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
    std::string saved_;
};

// Runs `undo` when it goes out of scope.
class Restore {
public:
    explicit Restore(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~Restore() { undo_(); }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    std::function<void()> undo_;
};

std::string machinePackage(const fx::Package& p) {
    const std::string path = std::string("C:\\fixtures\\") + p.file;
    FileUtils::createDirectory("C:\\fixtures");
    std::filesystem::copy_file(std::filesystem::path(fx::kDir) / p.file, FileUtils::hostPath(path),
                               std::filesystem::copy_options::overwrite_existing);
    return path;
}

bool installed(const fx::Package& p) {
    return !msi::getProductInfoOrEmpty(p.productCode, "LocalPackage").empty();
}

void ensureInstalled(const fx::Package& p, std::map<std::string, std::string> properties = {}) {
    if (installed(p)) return;
    msi::ActionData data = msi::ActionData::forInstall();
    data.packagePath = machinePackage(p);
    data.properties = std::move(properties);
    msi::installProduct(data);
}

void ensureRemoved(const fx::Package& p) {
    if (!installed(p)) return;
    msi::ActionData data = msi::ActionData::forRemoval();
    data.productCode = Guid(p.productCode);
    msi::uninstallProduct(data);
}

const InstalledKova* find(const std::vector<InstalledKova>& list, const fx::Package& p) {
    for (const InstalledKova& k : list) {
        if (k.productCode == Guid(p.productCode)) return &k;
    }
    return nullptr;
}

std::string home64(const fx::Package& p) {
    return std::string("C:\\Program Files\\Kova\\") + p.folder;
}
std::string home32(const fx::Package& p) {
    return std::string("C:\\Program Files (x86)\\Kova\\") + p.folder;
}

void installStandardSet() {
    ensureInstalled(fx::kRuntime8u60x64);
    ensureInstalled(fx::kRuntime7u80x86);
    ensureInstalled(fx::kStaticRuntime8u51x64);
    ensureInstalled(fx::kDevKit8u60x64);
    ensureInstalled(fx::kRuntime11x64);
}

TEST(DetectTest, ChainGivesTypeBitsVersionModeAndHome) {
    installStandardSet();
    const std::vector<InstalledKova> all = KovaEnvironment::detect(kEverything);

    struct Expect {
        const fx::Package* package;
        int type, bits;
        const char* version;
        int mode;
        std::string home;
    };
    const Expect expected[] = {
        // Release from the product code, build from the package's FullVersion.
        {&fx::kRuntime8u60x64, 0, 64, "1.8.0_60-b27", kModeOrdinary, home64(fx::kRuntime8u60x64)},
        // No FullVersion: the build comes from bin\kova.exe's file version.
        {&fx::kRuntime7u80x86, 0, 32, "1.7.0_80-b15", kModeOrdinary, home32(fx::kRuntime7u80x86)},
        {&fx::kStaticRuntime8u51x64, 0, 64, "1.8.0_51-b16", kModeStatic,
         home64(fx::kStaticRuntime8u51x64)},
        // A development kit: KDK_VERSION, no mode.
        {&fx::kDevKit8u60x64, 1, 64, "1.8.0_60-b27", kModeNone, home64(fx::kDevKit8u60x64)},
        // Found through its upgrade code; everything but type and bits looked up.
        {&fx::kRuntime11x64, 0, 64, "11.0.2+9", kModeOrdinary, home64(fx::kRuntime11x64)},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.package->file);
        const InstalledKova* k = find(all, *e.package);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->type, e.type);
        EXPECT_EQ(k->bits, e.bits);
        EXPECT_EQ(k->version.toString(), e.version);
        EXPECT_EQ(k->version.countComponents(), 6u);
        EXPECT_EQ(k->mode, e.mode);
        EXPECT_EQ(k->home, e.home);
        EXPECT_EQ(k->uninstaller, &defaultUninstaller());
    }
    // Known product codes come before the ones found by upgrade code.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().productCode, Guid(fx::kRuntime11x64.productCode));

    // Filters: runtimes only, one bitness.
    const std::vector<InstalledKova> runtimes = KovaEnvironment::detect(0x31);
    EXPECT_EQ(find(runtimes, fx::kDevKit8u60x64), nullptr);
    EXPECT_NE(find(runtimes, fx::kRuntime8u60x64), nullptr);
    const std::vector<InstalledKova> runtimes32 = KovaEnvironment::detectRuntimes(32);
    ASSERT_EQ(runtimes32.size(), 1u);
    EXPECT_EQ(runtimes32[0].productCode, Guid(fx::kRuntime7u80x86.productCode));
}

TEST(DetectTest, TrackersReportReleaseFromCodeAndLeaveKep223VersionOpen) {
    installStandardSet();
    std::map<std::string, TrackedProduct> seen;
    const std::unique_ptr<InstalledKovaTracker> tracker = makeInstalledKovaTracker();
    while (TrackedProduct* p = tracker->next()) {
        EXPECT_TRUE(seen.emplace(p->productCode, *p).second)
            << "reported twice: " << p->productCode;
    }
    const TrackedProduct& legacy = seen.at(fx::kRuntime8u60x64.productCode);
    EXPECT_EQ(legacy.type, 0);
    EXPECT_EQ(legacy.bits, 64);
    EXPECT_EQ(legacy.version.toString(), "1.8.0_60");
    EXPECT_EQ(legacy.version.countComponents(), 4u);  // the build is cut off
    EXPECT_EQ(legacy.uninstaller, nullptr);
    const TrackedProduct& kit = seen.at(fx::kDevKit8u60x64.productCode);
    EXPECT_EQ(kit.type, 1);
    const TrackedProduct& kep = seen.at(fx::kRuntime11x64.productCode);
    EXPECT_EQ(kep.type, 0);
    EXPECT_EQ(kep.bits, 64);
    EXPECT_EQ(kep.version.countComponents(), 0u);
}

TEST(DetectTest, ModeValues) {
    installStandardSet();
    const Registry msiKey = Registry::open(
        getRootKey(64), "Software\\KovaSoft\\Kova Runtime Environment\\1.8.0_60\\MSI",
        Registry::Write);
    const std::string saved = msiKey.getString("MODE", std::string());
    Restore restore([&] { msiKey.setString("MODE", saved); });
    struct Case {
        const char* value;  // nullptr: no value
        int mode;
    };
    for (const Case& c : {Case{"S", kModeStatic}, Case{"s", kModeStatic}, Case{"D", kModeOrdinary},
                          Case{nullptr, kModeOrdinary}}) {
        if (c.value != nullptr) {
            msiKey.setString("MODE", c.value);
        } else if (msiKey.exists("MODE")) {
            msiKey.deleteValue("MODE");
        }
        const InstalledKova* k = nullptr;
        const std::vector<InstalledKova> all = KovaEnvironment::detect(kEverything);
        k = find(all, fx::kRuntime8u60x64);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->mode, c.mode) << (c.value != nullptr ? c.value : "(none)");
    }
}

void writeArchive(const std::string& windowsPath, const std::string& manifest) {
    std::ofstream out(FileUtils::hostPath(windowsPath), std::ios::binary | std::ios::trunc);
    zipfixture::Archive a;
    a.entries.emplace_back("META-INF/MANIFEST.MF", manifest);
    out << zipfixture::build(a);
}

TEST(DetectTest, VersionSources) {
    installStandardSet();
    const std::string home = home32(fx::kRuntime7u80x86);
    const std::string archive = home + "\\lib\\rt.kar";
    const std::filesystem::path hostArchive = FileUtils::hostPath(archive);
    const std::string savedArchive = [&] {
        std::ifstream in(hostArchive, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    Restore restoreArchive(
        [&] { std::ofstream(hostArchive, std::ios::binary | std::ios::trunc) << savedArchive; });
    const auto detect7 = [] {
        const std::vector<InstalledKova> all = KovaEnvironment::detect(kEverything);
        const InstalledKova* k = find(all, fx::kRuntime7u80x86);
        return k != nullptr ? k->version.toString() : std::string("<not found>");
    };

    {
        LogFile log("detect-mapping.log");
        writeArchive(archive, "Manifest-Version: 1.0\r\nImplementation-Version: 1.7.0_85\r\n");
        // The manifest's version replaces the tracked one as a whole, so no
        // build is looked up after it.
        EXPECT_EQ(detect7(), "1.7.0_85");
        EXPECT_NE(
            log.text().find(" Detected version mapping from 1.7.0_80 to 1.7.0_85 in " +
                            std::string(fx::kRuntime7u80x86.productCode) + " Kova installation."),
            std::string::npos);
    }
    writeArchive(archive, "Manifest-Version: 1.0\r\n");
    EXPECT_EQ(detect7(), "1.7.0_80-b15") << "no Implementation-Version";
    writeArchive(archive, "Manifest-Version: 1.0\r\n=no key\r\n");
    EXPECT_EQ(detect7(), "1.7.0_80-b15") << "text the settings parser rejects";

    // A launcher of another version: the build stays unknown.
    const std::filesystem::path exe = FileUtils::hostPath(home + "\\bin\\kova.exe");
    const std::filesystem::path aside = exe.string() + ".aside";
    std::filesystem::rename(exe, aside);
    Restore restoreExe([&] {
        std::filesystem::remove(exe);
        std::filesystem::rename(aside, exe);
    });
    std::filesystem::copy_file(FileUtils::hostPath(home64(fx::kRuntime8u60x64) + "\\bin\\kova.exe"),
                               exe);
    LogFile log("detect-file-version.log");
    EXPECT_EQ(detect7(), "1.7.0_80");
    const std::string text = log.text();
    EXPECT_NE(text.find("Value of file version extracted from " + home +
                        "\\bin\\kova.exe is "
                        "[8.0.600.27]. Unexpected components in file version."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("InstalledKova(1.7.0_80|Full version unknown|KRT|32bit|" + home + "|"),
              std::string::npos)
        << text;
}

TEST(DetectTest, HomeFallbacks) {
    installStandardSet();
    // Without InstallLocation the home comes from the uninstall key's icon,
    // then from the product's own registry value.
    ensureRemoved(fx::kRuntime8u45x64);
    Restore removeAgain([] { ensureRemoved(fx::kRuntime8u45x64); });
    ensureInstalled(fx::kRuntime8u45x64, {{"NO_INSTALLLOCATION", "1"}});
    const std::string home = home64(fx::kRuntime8u45x64);
    {
        LogFile log("detect-home-kovahome.log");
        const std::vector<InstalledKova> all = KovaEnvironment::detect(kEverything);
        const InstalledKova* k = find(all, fx::kRuntime8u45x64);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->home, home);
        const std::string text = log.text();
        for (const char* step :
             {"Unexpected empty value of [InstallLocation] product property",
              "Try home directory from [ProductIcon]", "Try home directory from [DisplayIcon]",
              "Try home directory from [Readme]", "Try home directory from [KovaHome]"}) {
            EXPECT_NE(text.find(step), std::string::npos) << step;
        }
    }
    const Registry uninstall =
        Registry::open(Registry::localMachine(KEY_WOW64_64KEY),
                       std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                           fx::kRuntime8u45x64.productCode,
                       Registry::Write);
    Restore dropIcon([&] {
        if (uninstall.exists("DisplayIcon")) uninstall.deleteValue("DisplayIcon");
    });
    // The KovaHome value is wrong now: only the icon can give the home.
    const Registry product = Registry::open(
        getRootKey(64), "Software\\KovaSoft\\Kova Runtime Environment\\1.8.0_45", Registry::Write);
    const std::string savedHome = product.getString("KovaHome", std::string());
    Restore restoreHome([&] { product.setString("KovaHome", savedHome); });
    product.setString("KovaHome", "C:\\elsewhere");
    uninstall.setString("DisplayIcon", home + "\\bin\\kovacpl.exe");
    {
        LogFile log("detect-home-icon.log");
        const std::vector<InstalledKova> all = KovaEnvironment::detect(kEverything);
        const InstalledKova* k = find(all, fx::kRuntime8u45x64);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->home, home);
        EXPECT_EQ(log.text().find("Try home directory from [KovaHome]"), std::string::npos);
    }
    // A quoted icon path gives nothing; the product value is used as it is.
    uninstall.setString("DisplayIcon", "\"" + home + "\\bin\\kovacpl.exe\"");
    const std::vector<InstalledKova> all = KovaEnvironment::detect(kEverything);
    const InstalledKova* k = find(all, fx::kRuntime8u45x64);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->home, "C:\\elsewhere");
}

TEST(DetectTest, UninstallKeyInBothViewsOrInNeither) {
    installStandardSet();
    ensureRemoved(fx::kRuntime8u45x64);
    Restore removeAgain([] { ensureRemoved(fx::kRuntime8u45x64); });
    // Without InstallLocation the detection needs the uninstall key.
    ensureInstalled(fx::kRuntime8u45x64, {{"NO_INSTALLLOCATION", "1"}});
    const std::string key =
        std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
        fx::kRuntime8u45x64.productCode;
    {
        const Registry root32 = Registry::localMachine(KEY_WOW64_32KEY);
        Registry::create(root32, key);
        Restore drop32([&] { root32.deleteSubkey(key, true); });
        LogFile log("detect-both-views.log");
        const std::vector<InstalledKova> all = KovaEnvironment::detect(kEverything);
        const InstalledKova* k = find(all, fx::kRuntime8u45x64);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->bits, 64);
        EXPECT_EQ(k->home, home64(fx::kRuntime8u45x64));
        EXPECT_NE(log.text().find("Registry key [" + key +
                                  "] exists in both 32bit and 64bit HKLM registry hives. Use from "
                                  "64bit hive."),
                  std::string::npos);
    }
    // The key in neither view: this product is left out, the others stay.
    const Registry root64 = Registry::localMachine(KEY_WOW64_64KEY);
    std::vector<std::pair<std::string, Registry::Value>> saved;
    {
        const Registry uninstall = Registry::open(root64, key);
        for (const std::string& name : uninstall.getValueNames()) {
            saved.emplace_back(name, uninstall.getValue(name));
        }
    }
    root64.deleteSubkey(key, true);
    Restore restoreKey([&] {
        const Registry uninstall = Registry::create(root64, key);
        for (const auto& [name, value] : saved) {
            uninstall.setValue(name, value.type, value.data.data(),
                               static_cast<std::uint32_t>(value.data.size()));
        }
    });
    LogFile log("detect-no-view.log");
    const std::vector<InstalledKova> all = KovaEnvironment::detect(kEverything);
    EXPECT_EQ(find(all, fx::kRuntime8u45x64), nullptr);
    EXPECT_NE(find(all, fx::kRuntime8u60x64), nullptr);
    EXPECT_NE(log.text().find("Registry key '" + key + "' not found in none of HKLM hives"),
              std::string::npos);
}

TEST(DetectTest, FromMsiFindsTheInstalledProductWithoutUninstaller) {
    installStandardSet();
    const InstalledKova k = KovaEnvironment::fromMsi(machinePackage(fx::kRuntime8u60x64));
    EXPECT_EQ(k.productCode, Guid(fx::kRuntime8u60x64.productCode));
    EXPECT_EQ(k.version.toString(), "1.8.0_60-b27");
    EXPECT_EQ(k.uninstaller, nullptr);
    msi::ActionData data = msi::ActionData::forRemoval();
    EXPECT_FALSE(k.uninstall(data));
    EXPECT_TRUE(installed(fx::kRuntime8u60x64));

    ensureRemoved(fx::kRuntime8u45x64);
    try {
        KovaEnvironment::fromMsi(machinePackage(fx::kRuntime8u45x64));
        ADD_FAILURE() << "a package of a product that is not installed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("No matching Kova found for ") +
                                             fx::kRuntime8u45x64.productCode + " Product Code"),
                  std::string::npos)
            << e.what();
    }
}

TEST(DetectTest, DefaultUninstallerRemovesTheProduct) {
    installStandardSet();
    ensureInstalled(fx::kRuntime8u45x64);
    const std::vector<InstalledKova> all = KovaEnvironment::detect(kEverything);
    const InstalledKova* k = find(all, fx::kRuntime8u45x64);
    ASSERT_NE(k, nullptr);
    msi::ActionData data = msi::ActionData::forRemoval();
    EXPECT_TRUE(k->uninstall(data));
    EXPECT_FALSE(installed(fx::kRuntime8u45x64));
    EXPECT_EQ(find(KovaEnvironment::detect(kEverything), fx::kRuntime8u45x64), nullptr);
}

TEST(DetectTest, PackagePropertiesAreReadWithBoundNames) {
    const msi::Database db(machinePackage(fx::kRuntime8u60x64));
    EXPECT_EQ(db.getProperty("ProductCode"), fx::kRuntime8u60x64.productCode);
    EXPECT_EQ(db.getProperty("FullVersion"), "1.8.0_60-b27");
    // A name that would widen a pasted query finds nothing and throws.
    for (const std::string name : {"NoSuchProperty", "x' OR Property <> '", "ProductCode'--"}) {
        try {
            db.getProperty(name);
            ADD_FAILURE() << name;
        } catch (const msi::Error& e) {
            EXPECT_NE(std::string(e.what()).find("MsiViewFetch("), std::string::npos) << e.what();
        }
    }
}

TEST(DetectTest, KmachineDetectPrintsOneLinePerProduct) {
    installStandardSet();
    // The test's own machine is the one KOVA_MACHINE names for the child too.
    FILE* pipe = ::popen((std::string("'") + KOVA_KMACHINE + "' detect").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_NE(out.find(std::string("KRT\t64-bit\t1.8.0_60-b27\t-\t") +
                       fx::kRuntime8u60x64.productCode + "\t" + home64(fx::kRuntime8u60x64) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("KRT\t64-bit\t1.8.0_51-b16\tstatic\t") +
                       fx::kStaticRuntime8u51x64.productCode),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find(std::string("KDK\t64-bit\t1.8.0_60-b27\t-\t") + fx::kDevKit8u60x64.productCode),
        std::string::npos)
        << out;
}

}  // namespace
