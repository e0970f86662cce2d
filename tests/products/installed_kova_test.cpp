#include "products/installed_kova.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/file_utils.h"
#include "base/logger.h"
#include "products/kova_environment.h"

namespace {

KovaVersion v(const char* text) {
    return KovaVersion(text);
}

InstalledKova kova(int type, int bits, const char* version, int mode = kModeOrdinary,
                   const char* code = "{11111111-2222-3333-4444-555555555555}") {
    InstalledKova k;
    k.type = type;
    k.bits = bits;
    k.version = v(version);
    k.mode = type == 0 ? mode : kModeNone;
    k.productCode = Guid(code);
    return k;
}

template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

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

TEST(BundleTest, DisplayNameTable) {
    struct Case {
        int type, bits;
        const char* version;
        const char* name;
    };
    const Case cases[] = {
        {0, 64, "1.8.0_60-b27", "Kova 8 Update 60 (64-bit)"},
        {0, 32, "1.6.0_01", "Kova(TM) Runtime Environment 6 Update 1"},
        {0, 32, "1.6.0_45", "Kova(TM) 6 Update 45"},
        {0, 32, "1.7.0_05", "Kova(TM) 7 Update 5"},
        {0, 32, "1.7.0_06", "Kova 7 Update 6"},
        {0, 32, "1.5.0_22", "Kovex Runtime Environment 5.0 Update 22"},
        {0, 32, "1.4.2_19-b04", "Kova 2 Runtime Environment, SE v1.4.2_19"},
        {0, 32, "1.8.0", "Kova 8"},
        {0, 64, "11.0.2+9", "Kova 11 (64-bit)"},
        {1, 32, "1.7.0_80", "Kova SE Development Kit 7 Update 80"},
        {1, 32, "1.8.0", "Kova SE Development Kit 8"},
        {1, 64, "11.0.2", "Kova SE Development Kit 11 (64-bit)"},
        {2, 32, "2.2.40", "KovaGfx 2.2.40"},
        {2, 32, "2.0.0", "KovaGfx 2.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((Bundle{c.type, c.bits, v(c.version)}.displayName()), c.name) << c.version;
    }
    EXPECT_NE(errorOf([] {
                  Bundle{3, 32, v("1.8.0")}.displayName();
              }).find("Unexpected type3 of 1.8.0"),
              std::string::npos);
    EXPECT_NE(errorOf([] {
                  Bundle{0, 32, v("2.2.40")}.displayName();
              }).find("unknown version tag"),
              std::string::npos);
}

TEST(BundleTest, RegistryKeyAndRoot) {
    EXPECT_EQ((Bundle{0, 64, v("1.8.0_60-b27")}.registryKey()),
              "Software\\KovaSoft\\Kova Runtime Environment\\1.8.0_60");
    EXPECT_EQ((Bundle{1, 32, v("1.8.0_60")}.registryKey()),
              "Software\\KovaSoft\\Kova Development Kit\\1.8.0_60");
    EXPECT_NE(errorOf([] {
                  Bundle{2, 32, v("2.2.40")}.registryKey();
              }).find("Unexpected type2"),
              std::string::npos);
    EXPECT_EQ(getRootKey(32).view(), KEY_WOW64_32KEY);
    EXPECT_EQ(getRootKey(64).view(), KEY_WOW64_64KEY);
    EXPECT_NE(errorOf([] { getRootKey(16); }).find("Unexpected bundle arch: 16"),
              std::string::npos);
}

TEST(PerKindTableTest, SlotsAndErrors) {
    EXPECT_EQ(itemIndex(0, 32), 0u);
    EXPECT_EQ(itemIndex(0, 64), 1u);
    EXPECT_EQ(itemIndex(1, 32), 2u);
    EXPECT_EQ(itemIndex(1, 64), 3u);
    EXPECT_NE(errorOf([] { itemIndex(2, 64); }).find("Unexpected 'tag'"), std::string::npos);
    EXPECT_THROW(itemIndex(2, 64), std::invalid_argument);
    EXPECT_EQ(toFilterFlags(32), 16);
    EXPECT_EQ(toFilterFlags(64), 32);
    EXPECT_NE(errorOf([] { toFilterFlags(16); }).find("unexpected arch: 16"), std::string::npos);
}

TEST(PerKindTableTest, NewestPerKindAndPreferences) {
    const std::vector<InstalledKova> list = {
        kova(0, 32, "1.8.0_45-b14"),
        kova(0, 32, "1.8.0_60-b27"),
        kova(0, 64, "1.7.0_80-b15"),
        kova(0, 32, "1.8.0_60-b27", kModeStatic),  // equal version: the earlier record stays
        kova(2, 32, "2.2.40"),                     // graphics toolkits have no slot
    };
    const KovaTable table = newestPerKind(list);
    EXPECT_EQ(table[0], &list[1]);
    EXPECT_EQ(table[1], &list[2]);
    EXPECT_EQ(table[2], nullptr);
    EXPECT_EQ(table[3], nullptr);
    EXPECT_EQ(firstPresent(table), &list[1]);
    EXPECT_EQ(firstPresent(keepType(1, table)), nullptr);
    EXPECT_EQ(firstPresent(keepBits(table, 64)), &list[2]);
    EXPECT_EQ(keep32Bit(table)[1], nullptr);
    EXPECT_EQ(keepRuntimes(table)[1], &list[2]);
    // A development kit is wanted but only runtimes are there: same bits first.
    EXPECT_EQ(preferredFor(1, table, 64), &list[2]);
    EXPECT_EQ(preferredFor(1, table, 32), &list[1]);
    EXPECT_EQ(preferredFor(0, table, 64), &list[2]);
    EXPECT_EQ(preferredFor(0, KovaTable{}, 64), nullptr);
}

struct ReinstallCase {
    const char* why;
    Bundle build;
    std::vector<InstalledKova> installed;
    bool staticOption;
    bool publicFeature;
    int kind;
    std::vector<std::string> toRemove;  // versions, with type and bits
};

std::string describe(const InstalledKova& k) {
    return std::to_string(k.type) + "/" + std::to_string(k.bits) + "/" + k.version.toString();
}

TEST(ReinstallTest, AnalysisTable) {
    const Bundle rt64{0, 64, v("1.8.0_60-b27")};
    const Bundle kdk64{1, 64, v("1.8.0_60-b27")};
    const std::vector<ReinstallCase> cases = {
        {"older build of the release is removed",
         rt64,
         {kova(0, 64, "1.8.0_60-b26")},
         false,
         true,
         3,
         {"0/64/1.8.0_60-b26"}},
        {"newer build of the release", rt64, {kova(0, 64, "1.8.0_60-b28")}, false, true, 2, {}},
        {"static runtime of the release",
         rt64,
         {kova(0, 64, "1.8.0_60-b27", kModeStatic)},
         false,
         true,
         1,
         {}},
        {"static requested: the static one goes too",
         rt64,
         {kova(0, 64, "1.8.0_60-b27", kModeStatic)},
         true,
         true,
         3,
         {"0/64/1.8.0_60-b27"}},
        {"other update of the family stays",
         rt64,
         {kova(0, 64, "1.8.0_45-b14")},
         false,
         true,
         3,
         {}},
        {"other bitness stays", rt64, {kova(0, 32, "1.8.0_60-b26")}, false, true, 3, {}},
        {"runtime build ignores development kits",
         rt64,
         {kova(1, 64, "1.8.0_60-b28")},
         false,
         true,
         3,
         {}},
        {"same build is reinstalled over",
         rt64,
         {kova(0, 64, "1.8.0_60-b25"), kova(0, 64, "1.8.0_60-b27")},
         false,
         true,
         3,
         {"0/64/1.8.0_60-b27", "0/64/1.8.0_60-b25"}},
        {"development kit build with public runtime: runtimes first",
         kdk64,
         {kova(1, 64, "1.8.0_60-b27"), kova(0, 64, "1.8.0_60-b26")},
         false,
         true,
         4,
         {"0/64/1.8.0_60-b26", "1/64/1.8.0_60-b27"}},
        {"development kit build without public runtime: kits only",
         kdk64,
         {kova(1, 64, "1.8.0_60-b20"), kova(0, 64, "1.8.0_60-b26")},
         false,
         false,
         5,
         {"1/64/1.8.0_60-b20"}},
        {"development kit build, newer kit installed",
         kdk64,
         {kova(1, 64, "1.8.0_60-b28")},
         false,
         true,
         2,
         {}},
        {"development kit build, newer runtime only: goes on",
         kdk64,
         {kova(0, 64, "1.8.0_60-b28")},
         false,
         true,
         4,
         {}},
        {"development kit build with a static runtime of the release",
         kdk64,
         {kova(0, 64, "1.8.0_60-b27", kModeStatic), kova(1, 64, "1.8.0_60-b01")},
         false,
         true,
         5,
         {"1/64/1.8.0_60-b01"}},
    };
    for (const ReinstallCase& c : cases) {
        const ReinstallDecision d =
            analyzeReinstall(c.build, c.installed, c.staticOption, c.publicFeature);
        EXPECT_EQ(d.kind, c.kind) << c.why;
        std::vector<std::string> got;
        for (const InstalledKova& k : d.toRemove) got.push_back(describe(k));
        EXPECT_EQ(got, c.toRemove) << c.why;
    }
    EXPECT_NE(errorOf([] {
                  analyzeReinstall(Bundle{2, 32, v("2.2.40")}, {}, false, true);
              }).find("unknown version tag"),
              std::string::npos);
}

class RecordingUninstaller : public ProductUninstaller {
public:
    void removeProduct(msi::ActionData& data) override {
        removed.push_back(data.productCode.toString());
        if (fail) throw std::runtime_error("removal failed on purpose");
    }
    std::vector<std::string> removed;
    bool fail = false;
};

TEST(InstalledKovaTest, UninstallWithoutUninstallerIsFalseAndLogged) {
    LogFile log("uninstall-null.log");
    const InstalledKova record = kova(0, 64, "1.8.0_60-b27");
    msi::ActionData data = msi::ActionData::forRemoval();
    EXPECT_FALSE(record.uninstall(data));
    EXPECT_TRUE(data.productCode.isNull());
    const std::string text = log.text();
    EXPECT_NE(text.find("No uninstaller for {11111111-2222-3333-4444-555555555555}"),
              std::string::npos)
        << text;
}

TEST(InstalledKovaTest, UninstallHandsTheProductCodeOverAndReportsFailureAsFalse) {
    RecordingUninstaller uninstaller;
    InstalledKova record = kova(0, 64, "1.8.0_60-b27");
    record.uninstaller = &uninstaller;
    msi::ActionData data = msi::ActionData::forRemoval();
    EXPECT_TRUE(record.uninstall(data));
    EXPECT_EQ(data.productCode, record.productCode);
    uninstaller.fail = true;
    LogFile log("uninstall-fail.log");
    EXPECT_FALSE(record.uninstall(data));
    EXPECT_NE(log.text().find("removal failed on purpose"), std::string::npos);
    EXPECT_EQ(uninstaller.removed.size(), 2u);
}

void touch(const std::string& windowsPath) {
    const std::string dir = windowsPath.substr(0, windowsPath.find_last_of('\\'));
    FileUtils::createDirectory(dir);
    std::ofstream(FileUtils::hostPath(windowsPath)) << "x";
}

TEST(HomeDirTest, FromPathTable) {
    touch("C:\\hometest\\krt8\\bin\\kova.exe");
    touch("C:\\hometest\\krt8\\bin\\kovacpl.exe");
    touch("C:\\hometest\\kdk8\\bin\\kova.exe");
    touch("C:\\hometest\\kdk8\\bin\\kovac.exe");
    FileUtils::createDirectory("C:\\hometest\\folderexe\\bin\\kova.exe");
    struct Case {
        const char* path;
        int type;
        const char* home;
    };
    const Case cases[] = {
        {"C:\\hometest\\krt8\\bin\\kovacpl.exe", 0, "C:\\hometest\\krt8"},
        {"C:\\hometest\\krt8\\", 0, "C:\\hometest\\krt8"},
        {"C:/hometest/krt8/bin/kovacpl.exe", 0, "C:/hometest/krt8"},
        {"C:\\hometest\\krt8\\bin\\kovacpl.exe", 1, ""},  // a kit needs kovac.exe too
        {"C:\\hometest\\kdk8\\readme.html", 1, "C:\\hometest\\kdk8"},
        {"C:\\hometest\\kdk8\\readme.html", -100, ""},
        {"C:\\hometest\\krt8\\bin\\kovacpl.exe", 2, ""},
        {"\"C:\\hometest\\krt8\\bin\\kovacpl.exe\"", 0, ""},  // quoted
        {"hometest\\krt8\\bin\\kovacpl.exe", 0, ""},          // relative
        {"C:\\Windows\\Installer\\{X}\\icon.exe", 0, ""},     // no ancestor holds it
        {"C:\\hometest\\folderexe\\bin\\x.exe", 0, ""},       // kova.exe is a folder
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KovaEnvironment::homeDirFromPath(c.path, c.type), c.home) << c.path;
    }
}

}  // namespace
