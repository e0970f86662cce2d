// Builds the test and demo packages into one folder, with a header that
// names them for tests (msi_fixtures.h) and the SHA-256 digests of the demo
// packages (digests.txt).
//
// usage: msi-fixtures OUTDIR WINDRES64 LD64 WINDRES32 LD32 CPP HELPER

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "package_writer.h"

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

struct Tools {
    fs::path out;
    std::string windres[2], ld[2], cpp;
    std::vector<std::uint8_t> helper;
    // The runtime's deployment library and its C library (stand-ins).
    std::vector<std::uint8_t> deployDll, msvcrDll;
};

enum class Kind { Runtime, DevKit, AutoUpdate, Plain };

struct PackageDef {
    std::string id;           // C++ name in the header
    std::string file;
    Kind kind = Kind::Runtime;
    int bits = 64;
    std::string productCode, upgradeCode;
    std::string productName, productVersion;  // ProductVersion: a.b.c.d
    std::string fullVersion;                  // "FullVersion" or "KDK_VERSION"; may be empty
    std::string release;                      // release registry key, e.g. 1.8.0_60
    std::string folder;                       // install folder name below Kova
    std::string fileVersion;                  // "8,0,600,27"
    std::string mode = "D";
    bool demo = false;
    bool alwaysFail = false;
    bool alwaysReboot = false;
};

// PE images with a version resource, one per distinct (version, bits).
std::vector<std::uint8_t> peWithVersion(const Tools& t, const std::string& fv, int bits) {
    static std::map<std::string, std::vector<std::uint8_t>> cache;
    const std::string key = fv + "/" + std::to_string(bits);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    fs::path dir = t.out / "pe";
    fs::create_directories(dir);
    std::string base = key;
    for (char& c : base) if (c == ',' || c == '/') c = '_';
    const fs::path rc = dir / (base + ".rc");
    writeFile(rc, "1 VERSIONINFO\nFILEVERSION " + fv + "\nPRODUCTVERSION " + fv +
                      "\nFILEOS 0x4\nFILETYPE 0x1\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n"
                      "  BLOCK \"040904b0\"\n  BEGIN\n   VALUE \"CompanyName\", \"KovaSoft\"\n"
                      "   VALUE \"FileDescription\", \"Kova launcher\"\n  END\n END\n"
                      " BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n END\nEND\n");
    const int i = bits == 64 ? 0 : 1;
    run({t.windres[i], "--preprocessor=" + t.cpp, "-O", "coff", "-i", rc.string(), "-o",
         (dir / (base + ".o")).string()});
    run({t.ld[i], "-s", "-e", "0", "-o", (dir / (base + ".exe")).string(),
         (dir / (base + ".o")).string()});
    return cache[key] = readFile(dir / (base + ".exe"));
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The property switches every product package understands: each makes the
// package's own program write a value outside the install transaction, as
// the product's real package does, or makes the install end a given way.
void addSwitches(PackageWriter& w, bool alwaysFail, bool alwaysReboot) {
    struct Write { const char* prop; const char* view; const char* key; const char* name; const char* type; };
    const Write writes[] = {
        {"SET_INSTALLSTATUS", "64", "HKLM\\SOFTWARE\\KovaSoft", "InstallStatus", "sz"},
        {"SET_MSISTATUSERROR", "64", "HKLM\\SOFTWARE\\KovaSoft", "MSIStatusError", "dword"},
        {"SET_MSISTATUSEXTENDEDERROR", "64", "HKLM\\SOFTWARE\\KovaSoft", "MSIStatusExtendedError", "dword"},
        {"SET_IERESTART", "64", "HKLM\\SOFTWARE\\KovaSoft", "IERESTART", "sz"},
        {"SET_FIREFOXRESTART", "64", "HKLM\\SOFTWARE\\KovaSoft", "FIREFOXRESTART", "sz"},
        {"SET_REGDEPLOYSTATUS", "32", "HKLM\\Software\\KrtMetrics", "RegDeployStatus", "sz"},
        {"SET_OFFEREDSPCNT", "32", "HKLM\\Software\\KrtMetrics", "OfferedSPCnt", "dword"},
    };
    int seq = 6500;
    for (const Write& wr : writes) {
        const std::string action = std::string("Write_") + wr.prop;
        w.customAction(action, 2, "KovaHelper",
                       std::string("setreg ") + wr.view + " \"" + wr.key + "\" " + wr.name + " " +
                           wr.type + " \"[" + wr.prop + "]\"");
        w.sequence(action, wr.prop, seq += 5);
    }
    w.customAction("HoldInstall", 2, "KovaHelper", "hold \"[HOLD_FIFO_OUT]\" \"[HOLD_FIFO_IN]\"");
    w.sequence("HoldInstall", "HOLD_FIFO_OUT", 6590);
    w.customAction("CancelInstall", 2, "KovaHelper", "exit 2");
    w.sequence("CancelInstall", "CANCEL_INSTALL", 6595);
    w.customAction("FailInstall", 19, "", "The installation failed on request of the package.");
    w.sequence("FailInstall", alwaysFail ? "" : "FAIL_INSTALL", 6600);
    w.sequence("ScheduleReboot", alwaysReboot ? "" : "REQUEST_REBOOT", 6610);
    w.sequence("ForceReboot", "FORCE_REBOOT", 6620);
}

void standardSequence(PackageWriter& w) {
    const std::pair<const char*, int> actions[] = {
        {"CostInitialize", 800},       {"FileCost", 900},           {"CostFinalize", 1000},
        {"InstallValidate", 1400},     {"InstallInitialize", 1500}, {"RemoveRegistryValues", 2600},
        {"RemoveFiles", 3500},         {"RemoveFolders", 3600},     {"CreateFolders", 3700},
        {"InstallFiles", 4000},        {"WriteRegistryValues", 5000}, {"RegisterUser", 6000},
        {"RegisterProduct", 6100},     {"PublishFeatures", 6300},   {"PublishProduct", 6400},
        {"InstallFinalize", 6700},
    };
    for (const auto& [name, seq] : actions) w.sequence(name, "", seq);
}

void buildProduct(const Tools& t, const PackageDef& s) {
    PackageWriter w(t.out / s.file);
    const bool is64 = s.bits == 64;
    const int compAttr = is64 ? 256 : 0;
    w.property("ProductCode", s.productCode);
    w.property("UpgradeCode", s.upgradeCode);
    w.property("ProductName", s.productName);
    w.property("ProductVersion", s.productVersion);
    w.property("Manufacturer", "KovaSoft");
    w.property("ProductLanguage", "1033");
    w.property("ALLUSERS", "1");
    if (!s.fullVersion.empty()) {
        w.property(s.kind == Kind::DevKit ? "KDK_VERSION" : "FullVersion", s.fullVersion);
    }
    if (s.kind == Kind::Runtime) w.property("MODE", s.mode);

    w.directory("TARGETDIR", "", "SourceDir");
    w.directory(is64 ? "ProgramFiles64Folder" : "ProgramFilesFolder", "TARGETDIR", ".");
    w.directory("KovaDir", is64 ? "ProgramFiles64Folder" : "ProgramFilesFolder", "Kova");
    w.directory("INSTALLDIR", "KovaDir", s.folder);
    w.directory("BinDir", "INSTALLDIR", "bin");
    w.component("Main", "INSTALLDIR", compAttr);
    w.createFolder("INSTALLDIR", "Main");
    w.component("Bin", "BinDir", compAttr);

    if (s.kind == Kind::AutoUpdate) {
        // The component's folder below the common files folder (the 32-bit
        // one for this 32-bit package), its three programs, its version
        // value, whether it was installed switched off, and the key its
        // settings live in: one level up for components before 2.8.
        w.directory("CommonFilesFolder", "TARGETDIR", ".");
        w.directory("CommonKovaDir", "CommonFilesFolder", "Kova");
        w.directory("AUDIR", "CommonKovaDir", "Kova Update");
        w.component("AU", "AUDIR", compAttr);
        const auto pe = peWithVersion(t, s.fileVersion, s.bits);
        for (const char* exe : {"kucheck.exe", "kusched.exe", "kaureg.exe"}) {
            w.file({exe, "AU", exe, pe});
        }
        w.registry("AUVersion", 2, "SOFTWARE\\KovaSoft\\Auto Update", "AUVersion",
                   s.productVersion, "AU");
        w.registry("AUDisabled", 2, "SOFTWARE\\KovaSoft\\Auto Update", "Disabled", "[DISABLE]",
                   "AU");
        const bool legacy = s.productVersion.rfind("2.8.", 0) != 0;
        w.registry("AUSettings", 2,
                   legacy ? "SOFTWARE\\KovaSoft\\Kova Update\\Policy"
                          : "SOFTWARE\\KovaSoft\\Kova Update\\Policy\\kucheck",
                   "+", "", "AU");
    } else if (s.kind == Kind::Plain) {
        w.file({"readme.txt", "Main", "readme.txt", bytes("A package for tests.\r\n")});
        w.registry("Marker", 2, "SOFTWARE\\KovaTests\\" + s.id, "Installed", "#1", "Main");
    } else {
        const auto pe = peWithVersion(t, s.fileVersion, s.bits);
        w.directory("LibDir", "INSTALLDIR", "lib");
        w.component("Lib", "LibDir", compAttr);
        w.file({"kova.exe", "Bin", "kova.exe", pe});
        w.file({"kovacpl.exe", "Bin", "kovacpl.exe", pe});
        if (s.kind == Kind::Runtime && !t.deployDll.empty()) {
            w.file({"msvcr100.dll", "Bin", "msvcr100.dll", t.msvcrDll});
            w.file({"deploy.dll", "Bin", "deploy.dll", t.deployDll});
        }
        if (s.kind == Kind::DevKit) w.file({"kovac.exe", "Bin", "kovac.exe", pe});
        std::string release = s.fullVersion.empty() ? s.release : s.fullVersion;
        if (auto dash = release.find("-b"); dash != std::string::npos) release.resize(dash);
        if (auto plus = release.find('+'); plus != std::string::npos) release.resize(plus);
        w.file({"rt.kar", "Lib", "rt.kar",
                storedZip({{"META-INF/MANIFEST.MF",
                            "Manifest-Version: 1.0\r\nImplementation-Version: " + release +
                                "\r\nImplementation-Vendor: KovaSoft\r\n"}})});
        const std::string kindKey = s.kind == Kind::DevKit
                                        ? "SOFTWARE\\KovaSoft\\Kova Development Kit\\"
                                        : "SOFTWARE\\KovaSoft\\Kova Runtime Environment\\";
        const std::string key = kindKey + s.release;
        w.registry("KovaHome", 2, key, "KovaHome", "[INSTALLDIR]", "Main");
        w.registry("MsiDir", 2, key + "\\MSI", "INSTALLDIR", "[INSTALLDIR]", "Main");
        w.registry("MsiFull", 2, key + "\\MSI", "FULLVERSION", "[FullVersion][KDK_VERSION]", "Main");
        w.registry("MsiFrom", 2, key + "\\MSI", "FROMVERSIONFULL", "[FROMVERSIONFULL]", "Main");
        if (s.kind == Kind::Runtime) w.registry("MsiMode", 2, key + "\\MSI", "MODE", "[MODE]", "Main");
    }
    if (s.kind == Kind::Runtime || s.kind == Kind::DevKit) {
        // The product's setup programs report operations 4 to 7 of the
        // installation, the last one also as completed.
        const std::pair<const char*, int> posts[] = {
            {"post 4", 4050}, {"post 5", 5050}, {"post 6", 6150}, {"post 7", 6450}, {"post 7 2", 6690}};
        int n = 0;
        for (const auto& [args, seq] : posts) {
            const std::string action = "ReportOperation" + std::to_string(++n);
            w.customAction(action, 2, "KovaHelper", args);
            w.sequence(action, "", seq);
        }
    }
    w.customAction("SetInstallLocation", 51, "ARPINSTALLLOCATION", "[INSTALLDIR]");
    w.sequence("SetInstallLocation", "NOT NO_INSTALLLOCATION", 1450);
    standardSequence(w);
    addSwitches(w, s.alwaysFail, s.alwaysReboot);
    w.binary("KovaHelper", t.helper);
    std::string packageCode = s.productCode;
    packageCode[1] = packageCode[1] == 'F' ? 'E' : 'F';  // differs from the product code
    packageCode[36] = static_cast<char>('0' + (s.productVersion.size() % 10));
    w.finish(is64 ? "x64" : "Intel", packageCode);
}

// Packages that name places outside their folder: the install must refuse them.
void buildHostile(const Tools& t, const std::string& file, const std::string& dirName,
                  const std::string& fileKey, const std::string& fileName, const std::string& code) {
    PackageWriter w(t.out / file);
    w.property("ProductCode", code);
    w.property("ProductName", "Hostile " + file);
    w.property("ProductVersion", "1.0.0.0");
    w.property("Manufacturer", "Tests");
    w.directory("TARGETDIR", "", "SourceDir");
    w.directory("ProgramFiles64Folder", "TARGETDIR", ".");
    w.directory("INSTALLDIR", "ProgramFiles64Folder", dirName);
    w.component("Main", "INSTALLDIR", 256);
    w.file({fileKey, "Main", fileName, bytes("escaped\n")});
    standardSequence(w);
    w.finish("x64", "{AAAAAAAA-0000-4000-8000-" + code.substr(25));
}

std::string q(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 10) {
        fail("usage: msi-fixtures OUTDIR WINDRES64 LD64 WINDRES32 LD32 CPP HELPER [DEPLOY.DLL MSVCR100.DLL]");
    }
    Tools t;
    t.out = argv[1];
    t.windres[0] = argv[2]; t.ld[0] = argv[3]; t.windres[1] = argv[4]; t.ld[1] = argv[5];
    t.cpp = argv[6];
    t.helper = readFile(argv[7]);
    if (argc == 10) {
        t.deployDll = readFile(argv[8]);
        t.msvcrDll = readFile(argv[9]);
    }
    fs::create_directories(t.out);

    const std::string legacyUpgrade64 = "{3E5A9C21-8B47-4D16-A2F3-180000000064}";
    const std::string legacyUpgrade32 = "{3E5A9C21-8B47-4D16-A2F3-180000000032}";
    std::vector<PackageDef> packages = {
        // Legacy scheme; codes from template rows 10, 9, 7 and 12 (templates.txt).
        {"kRuntime8u60x64", "krt-1.8.0_60-x64.msi", Kind::Runtime, 64,
         "{7B1E0A53-4C2D-4F6A-9E8B-D9A6418060F0}", legacyUpgrade64, "Kova 8 Update 60 (64-bit)",
         "8.0.600.27", "1.8.0_60-b27", "1.8.0_60", "krt1.8.0_60", "8,0,600,27", "D", true},
        {"kRuntime8u60x86", "krt-1.8.0_60-x86.msi", Kind::Runtime, 32,
         "{7B1E0A53-4C2D-4F6A-9E8B-D8A3218060F0}", legacyUpgrade32, "Kova 8 Update 60",
         "8.0.600.27", "1.8.0_60-b27", "1.8.0_60", "krt1.8.0_60", "8,0,600,27", "D", true},
        // A later build of the same release, as a machine updated elsewhere has it.
        {"kRuntime8u60b28x86", "krt-1.8.0_60-b28-x86.msi", Kind::Runtime, 32,
         "{7B1E0A53-4C2D-4F6A-9E8B-D8B3218060F0}", legacyUpgrade32, "Kova 8 Update 60",
         "8.0.600.28", "1.8.0_60-b28", "1.8.0_60", "krt1.8.0_60", "8,0,600,28"},
        // The same release installed as a static runtime: not to be reinstalled over.
        {"kStaticRuntime8u60x86", "krt-static-1.8.0_60-x86.msi", Kind::Runtime, 32,
         "{7B1E0A53-4C2D-4F6A-9E8B-EA32180060A1}", legacyUpgrade32, "Kova 8 Update 60",
         "8.0.600.27", "1.8.0_60-b27", "1.8.0_60", "krt1.8.0_60", "8,0,600,27", "S"},
        {"kRuntime8u45x64", "krt-1.8.0_45-x64.msi", Kind::Runtime, 64,
         "{7B1E0A53-4C2D-4F6A-9E8B-D9A6418045F0}", legacyUpgrade64, "Kova 8 Update 45 (64-bit)",
         "8.0.450.15", "1.8.0_45-b15", "1.8.0_45", "krt1.8.0_45", "8,0,450,15"},
        // No FullVersion: the build comes from bin\kova.exe's file version.
        {"kRuntime7u80x86", "krt-1.7.0_80-x86.msi", Kind::Runtime, 32,
         "{7B1E0A53-4C2D-4F6A-9E8B-C60032170801}", legacyUpgrade32, "Kova 7 Update 80",
         "7.0.800.15", "", "1.7.0_80", "krt1.7.0_80", "7,0,800,15"},
        {"kStaticRuntime8u51x64", "krt-static-1.8.0_51-x64.msi", Kind::Runtime, 64,
         "{7B1E0A53-4C2D-4F6A-9E8B-EB64180051A1}", legacyUpgrade64, "Kova 8 Update 51 (64-bit)",
         "8.0.510.16", "1.8.0_51-b16", "1.8.0_51", "krt1.8.0_51", "8,0,510,16", "S"},
        {"kDevKit8u60x64", "kdk-1.8.0_60-x64.msi", Kind::DevKit, 64,
         "{7B1E0A53-4C2D-4F6A-9E8B-B50064180A2B}", "{3E5A9C21-8B47-4D16-A2F3-280000000064}",
         "Kova SE Development Kit 8 Update 60 (64-bit)", "8.0.600.27", "1.8.0_60-b27", "1.8.0_60",
         "kdk1.8.0_60", "8,0,600,27"},
        // Kep223 scheme: upgrade codes from the runtime upgrade template.
        {"kRuntime11x64", "krt-11.0.2-x64.msi", Kind::Runtime, 64,
         "{4D2A7C10-5B3E-4E71-A8D9-110002640009}", "{5C3F81B0-7D4E-4A29-B6C1-0A1F06420011}",
         "Kova 11 (64-bit)", "11.0.2.9", "11.0.2+9", "11.0.2", "krt-11", "11,0,2,9", "D", true},
        {"kRuntime11x86", "krt-11.0.2-x86.msi", Kind::Runtime, 32,
         "{4D2A7C10-5B3E-4E71-A8D9-110002320009}", "{5C3F81B0-7D4E-4A29-B6C1-0A1F03220011}",
         "Kova 11", "11.0.2.9", "11.0.2+9", "11.0.2", "krt-11", "11,0,2,9"},
        {"kRuntime17x64", "krt-17.0.1-x64.msi", Kind::Runtime, 64,
         "{4D2A7C10-5B3E-4E71-A8D9-170001640012}", "{5C3F81B0-7D4E-4A29-B6C1-0A1F06420017}",
         "Kova 17 (64-bit)", "17.0.1.12", "17.0.1+12", "17.0.1", "krt-17", "17,0,1,12"},
        // Auto-update component: three versions under one product code.
        {"kAutoUpdate2100", "aus-2.1.0.0.msi", Kind::AutoUpdate, 32,
         "{9E4B2C71-3A5D-4C8E-B0F2-7A6D5C4B3A21}", "{9E4B2C71-3A5D-4C8E-B0F2-7A6D5C4B3A20}",
         "Kova Auto Updater", "2.1.0.0", "", "", "kaus", "2,1,0,0"},
        {"kAutoUpdate28511", "aus-2.8.51.1.msi", Kind::AutoUpdate, 32,
         "{9E4B2C71-3A5D-4C8E-B0F2-7A6D5C4B3A21}", "{9E4B2C71-3A5D-4C8E-B0F2-7A6D5C4B3A20}",
         "Kova Auto Updater", "2.8.51.1", "", "", "kaus", "2,8,51,1"},
        {"kAutoUpdate286027", "aus-2.8.60.27.msi", Kind::AutoUpdate, 32,
         "{9E4B2C71-3A5D-4C8E-B0F2-7A6D5C4B3A21}", "{9E4B2C71-3A5D-4C8E-B0F2-7A6D5C4B3A20}",
         "Kova Auto Updater", "2.8.60.27", "", "", "kaus", "2,8,60,27", "D", true},
        // One whose package version is not a four-part version.
        {"kAutoUpdateShortVersion", "aus-2.8.msi", Kind::AutoUpdate, 32,
         "{9E4B2C71-3A5D-4C8E-B0F2-7A6D5C4B3A21}", "{9E4B2C71-3A5D-4C8E-B0F2-7A6D5C4B3A20}",
         "Kova Auto Updater", "2.8", "", "", "kaus", "2,8,0,0"},
        // A package that always fails (1603) and one that always asks for a restart (3010).
        {"kFailing", "fail-1603.msi", Kind::Plain, 64, "{0F1E2D3C-4B5A-4968-8776-655443322110}",
         "{0F1E2D3C-4B5A-4968-8776-655443322111}", "Failing Package", "1.0.0.0", "", "",
         "failing", "1,0,0,0", "D", false, true},
        {"kReboot", "reboot-3010.msi", Kind::Plain, 64, "{1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D}",
         "{1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5E}", "Restart Package", "1.0.0.0", "", "",
         "restart", "1,0,0,0", "D", false, false, true},
        {"kPlain", "plain.msi", Kind::Plain, 32, "{2B3C4D5E-6F70-4812-9A3B-4C5D6E7F8091}",
         "{2B3C4D5E-6F70-4812-9A3B-4C5D6E7F8092}", "Plain Package", "1.0.0.0", "", "", "plain",
         "1,0,0,0"},
    };
    for (const PackageDef& s : packages) buildProduct(t, s);

    struct Hostile { const char* id; const char* file; const char* dir; const char* key; const char* name; const char* code; };
    const Hostile hostile[] = {
        {"kHostileDirectory", "hostile-dir.msi", "..|..\\..\\..", "f1", "evil.txt", "{B0000000-0000-4000-8000-000000000001}"},
        {"kHostileFileName", "hostile-file.msi", "hostile", "f1", "..\\..\\..\\evil.txt", "{B0000000-0000-4000-8000-000000000002}"},
        {"kHostileAbsolute", "hostile-abs.msi", "hostile", "f1", "C:\\evil.txt", "{B0000000-0000-4000-8000-000000000003}"},
        {"kHostileCabinet", "hostile-cab.msi", "hostile", "../../../evil.txt", "evil.txt", "{B0000000-0000-4000-8000-000000000004}"},
    };
    for (const Hostile& h : hostile) buildHostile(t, h.file, h.dir, h.key, h.name, h.code);
    writeFile(t.out / "not-a-package.msi", "This is a text file, not a package.\n");

    std::ostringstream header;
    header << "#pragma once\n// Generated by tools/msi-fixtures: the test packages and where they are.\n\n"
              "namespace msi_fixtures {\n\n"
              "struct Package {\n    const char* file;\n    const char* productCode;\n"
              "    const char* upgradeCode;\n    const char* productName;\n"
              "    const char* productVersion;\n    const char* fullVersion;\n    int bits;\n"
              "    const char* folder;  // below Program Files\\Kova\n};\n\n"
              "inline constexpr const char* kDir = " << q(t.out.string()) << ";\n\n";
    for (const PackageDef& s : packages) {
        header << "inline constexpr Package " << s.id << "{" << q(s.file) << ", " << q(s.productCode)
               << ", " << q(s.upgradeCode) << ", " << q(s.productName) << ", "
               << q(s.productVersion) << ", " << q(s.fullVersion) << ", " << s.bits << ", "
               << q(s.folder) << "};\n";
    }
    for (const Hostile& h : hostile) {
        header << "inline constexpr Package " << h.id << "{" << q(h.file) << ", " << q(h.code)
               << ", \"\", \"\", \"1.0.0.0\", \"\", 64, \"hostile\"};\n";
    }
    header << "inline constexpr const char* kNotAPackage = \"not-a-package.msi\";\n"
              "// SHA-256 of the demo packages, \"<hex>  <file>\" lines, in kDir.\n"
              "inline constexpr const char* kDigestsFile = \"digests.txt\";\n\n}  // namespace msi_fixtures\n";
    writeFile(t.out / "msi_fixtures.h.new", header.str());
    std::error_code ec;
    const bool same = fs::exists(t.out / "msi_fixtures.h") &&
                      readFile(t.out / "msi_fixtures.h") == readFile(t.out / "msi_fixtures.h.new");
    if (same) fs::remove(t.out / "msi_fixtures.h.new", ec);
    else fs::rename(t.out / "msi_fixtures.h.new", t.out / "msi_fixtures.h");

    std::string digests;
    for (const PackageDef& s : packages) {
        if (s.demo) digests += sha256Hex(t.out / s.file) + "  " + s.file + "\n";
    }
    writeFile(t.out / "digests.txt", digests);
    return 0;
}
