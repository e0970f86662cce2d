#include "machine/msi_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "machine/msi_host.h"
#include "machine/msi_journal.h"
#include "machine/msi_package.h"
#include "machine/product_store.h"
#include "machine/registry_store.h"

namespace machine::msi {

namespace fs = std::filesystem;

namespace {

// Cabinets and carried programs are copied out of the package: bound them.
constexpr std::size_t kMaxStream = 512u << 20;
// An exe custom action that ends with IDCANCEL's value cancels the install.
constexpr int kProgramCancelled = 2;
constexpr int kCustomActionContinue = 0x40;


std::string field(const Row& row, std::size_t i) {
    return i < row.size() && row[i] ? *row[i] : std::string();
}

int intField(const Row& row, std::size_t i, int fallback) {
    const std::string s = field(row, i);
    if (s.empty()) return fallback;
    try {
        return std::stoi(s);
    } catch (const std::exception&) {
        return fallback;
    }
}

// The long name of a "short|long" value.
std::string longName(const std::string& value) {
    const auto bar = value.find('|');
    return bar == std::string::npos ? value : value.substr(bar + 1);
}

// The target long name of a DefaultDir value ("target:source"); empty when
// either side names something other than one folder.
std::string targetDirName(const std::string& value) {
    const auto colon = value.find(':');
    const std::string target = longName(value.substr(0, colon));
    if (colon != std::string::npos) {
        const std::string source = longName(value.substr(colon + 1));
        if (source != "." && !safeName(source)) return {};
    }
    return target == "." || safeName(target) ? target : std::string();
}

std::string withSlash(std::string path) {
    if (path.empty() || path.back() != '\\') path += '\\';
    return path;
}

class Failure : public std::runtime_error {
public:
    Failure(UINT code, const std::string& what) : std::runtime_error(what), code_(code) {}
    UINT code() const { return code_; }

private:
    UINT code_;
};

class Run {
public:
    Run(Machine& m, MsiDatabase* pkg, Properties props, Reporter& rep, Journal& j, bool removing)
        : m_(m), pkg_(pkg), props_(std::move(props)), rep_(rep), j_(j), store_(m),
          removing_(removing) {}

    // Walks the sequence; 0, 1602 or 1603 (thrown as Failure).
    void sequence() {
        std::vector<Row> rows;
        pkg_->query("SELECT `Action`, `Condition`, `Sequence` FROM `InstallExecuteSequence`", {},
                    rows);
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            return intField(a, 2, 0) < intField(b, 2, 0);
        });
        for (const Row& row : rows) {
            if (intField(row, 2, 0) <= 0) continue;  // dialogs of the end states
            const std::string action = field(row, 0);
            bool valid = true;
            const bool run = evaluateCondition(field(row, 1), props_, valid);
            if (!valid) {
                rep_.log("Condition of " + action + " does not parse; skipped: " + field(row, 1));
                continue;
            }
            if (!run) {
                rep_.log("Skipping action: " + action + " (condition is false)");
                continue;
            }
            perform(action);
        }
    }

    // What removal leaves behind when the sequence has no removal actions,
    // and the end of every removal.
    void finishRemoval(const std::string& code) {
        removeValues();
        removeFiles();
        removeFolders();
        unregister(code);
    }

    bool reboot = false;
    bool forceReboot = false;

private:
    void perform(const std::string& action) {
        rep_.message(kInstallMessageActionStart, actionStartText(action, actionDescription(action)));
        rep_.log("Action start " + localTime("%H:%M:%S") + ": " + action + ".");
        std::vector<Row> ca;
        pkg_->query("SELECT `Type`, `Source`, `Target` FROM `CustomAction` WHERE `Action` = ?",
                    {action}, ca);
        if (!ca.empty()) {
            customAction(action, ca[0]);
        } else if (action == "CostFinalize") {
            resolveDirectories();
        } else if (action == "CreateFolders") {
            if (!removing_) createFolders();
        } else if (action == "InstallFiles") {
            if (!removing_) installFiles();
        } else if (action == "WriteRegistryValues") {
            if (!removing_) writeRegistry();
        } else if (action == "RemoveRegistryValues") {
            if (removing_) removeValues();
        } else if (action == "RemoveFiles") {
            if (removing_) removeFiles();
        } else if (action == "RemoveFolders") {
            if (removing_) removeFolders();
        } else if (action == "RegisterProduct") {
            if (!removing_) registerProduct();
        } else if (action == "ScheduleReboot") {
            reboot = true;
        } else if (action == "ForceReboot") {
            forceReboot = true;
        } else if (action == "CostInitialize" || action == "FileCost" ||
                   action == "InstallValidate" || action == "InstallInitialize" ||
                   action == "InstallFinalize" || action == "PublishProduct" ||
                   action == "PublishFeatures" || action == "RegisterUser") {
            // Nothing of theirs is kept apart on this machine.
        } else {
            rep_.log("Action " + action + " is not supported here; skipped.");
        }
        rep_.log("Action ended " + localTime("%H:%M:%S") + ": " + action + ". Return value 1.");
    }

    void resolveDirectories() {
        std::vector<Row> rows;
        pkg_->query("SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`", {},
                    rows);
        std::map<std::string, Row> byId;
        for (auto& r : rows) byId[field(r, 0)] = r;
        dirs_.clear();
        for (const auto& [id, row] : byId) resolve(id, byId, 0);
        dirsResolved_ = true;
    }

    std::string resolve(const std::string& id, const std::map<std::string, Row>& byId, int depth) {
        if (auto it = dirs_.find(id); it != dirs_.end()) return it->second;
        if (depth > 64) throw Failure(kInstallFailure, "directory table has a cycle at " + id);
        std::string path;
        const auto given = props_.find(id);
        const auto row = byId.find(id);
        if (given != props_.end() && !given->second.empty()) {
            path = withSlash(given->second);
        } else if (row == byId.end()) {
            throw Failure(kInstallFailure, "unknown directory " + id);
        } else {
            const std::string parent = field(row->second, 1);
            const std::string name = targetDirName(field(row->second, 2));
            if (parent.empty() || parent == id) {
                const auto root = props_.find("ROOTDRIVE");
                path = root != props_.end() && !root->second.empty() ? withSlash(root->second)
                                                                     : "C:\\";
            } else {
                path = resolve(parent, byId, depth + 1);
                if (name.empty()) {
                    throw Failure(kInstallFailure, "directory " + id +
                                                       " has a name that leaves its folder: " +
                                                       field(row->second, 2));
                }
                if (name != ".") path += name + "\\";
            }
        }
        m_.hostPath(path);  // refuses a path outside the machine
        dirs_[id] = path;
        props_[id] = path;
        return path;
    }

    const std::string& dir(const std::string& id) {
        if (!dirsResolved_) resolveDirectories();
        const auto it = dirs_.find(id);
        if (it == dirs_.end()) throw Failure(kInstallFailure, "unknown directory " + id);
        return it->second;
    }

    std::map<std::string, std::string> componentDirs() {
        std::vector<Row> rows;
        pkg_->query("SELECT `Component`, `Directory_`, `Attributes` FROM `Component`", {}, rows);
        std::map<std::string, std::string> out;
        for (const auto& r : rows) {
            out[field(r, 0)] = field(r, 1);
            componentAttributes_[field(r, 0)] = intField(r, 2, 0);
        }
        return out;
    }

    void createFolders() {
        std::vector<Row> rows;
        pkg_->query("SELECT `Directory_` FROM `CreateFolder`", {}, rows);
        for (const auto& r : rows) j_.makeDirs(dir(field(r, 0)));
    }

    std::string filePath(const std::string& key) {
        if (filePaths_.empty()) {
            const auto comps = componentDirs();
            std::vector<Row> rows;
            pkg_->query("SELECT `File`, `Component_`, `FileName` FROM `File`", {}, rows);
            for (const auto& r : rows) {
                const std::string name = longName(field(r, 2));
                if (!safeName(name)) {
                    throw Failure(kInstallFailure, "file " + field(r, 0) +
                                                       " has a name that leaves its folder: " + name);
                }
                const auto c = comps.find(field(r, 1));
                if (c == comps.end()) throw Failure(kInstallFailure, "file without component");
                filePaths_[field(r, 0)] = dir(c->second) + name;
            }
        }
        const auto it = filePaths_.find(key);
        return it != filePaths_.end() ? it->second : std::string();
    }

    void installFiles() {
        filePath("");
        if (filePaths_.empty()) return;
        const fs::path staging = m_.root() / "installer" / "staging";
        std::error_code ec;
        fs::remove_all(staging, ec);
        fs::create_directories(staging, ec);
        std::map<std::string, fs::path> staged;
        std::vector<Row> media;
        pkg_->query("SELECT `Cabinet` FROM `Media`", {}, media);
        unsigned n = 0;
        for (const auto& r : media) {
            std::string cab = field(r, 0);
            if (cab.empty()) continue;
            const fs::path cabFile = staging / ("cabinet-" + std::to_string(++n));
            if (cab[0] == '#') {
                if (!pkg_->saveStream("SELECT `Data` FROM `_Streams` WHERE `Name` = ?",
                                      {cab.substr(1)}, kMaxStream, cabFile)) {
                    throw Failure(kInstallFailure, "cabinet " + cab + " is missing or too large");
                }
            } else {
                if (!safeName(cab)) throw Failure(kInstallFailure, "cabinet name leaves its folder: " + cab);
                const std::string& pkgPath = pkg_->path();
                const std::string beside = pkgPath.substr(0, pkgPath.find_last_of("\\/") + 1) + cab;
                fs::copy_file(m_.hostPath(beside), cabFile, ec);
                if (ec) throw Failure(kInstallFailure, "cabinet " + cab + " not found beside the package");
            }
            std::string error;
            const fs::path out = staging / ("files-" + std::to_string(n));
            fs::create_directories(out, ec);
            if (!extractCabinet(cabFile, out, staged, error)) throw Failure(kInstallFailure, error);
        }
        for (const auto& [key, path] : filePaths_) {
            const auto it = staged.find(key);
            if (it == staged.end()) throw Failure(kInstallFailure, "file " + key + " is not in any cabinet");
            j_.makeDirs(path.substr(0, path.find_last_of('\\') + 1));
            j_.writeFile(path, it->second);
            installedBytes_ += fs::file_size(it->second, ec);
        }
        fs::remove_all(staging, ec);
    }

    std::uint32_t viewOf(const std::string& component) {
        if (componentAttributes_.empty()) componentDirs();
        const bool is64 = (componentAttributes_[component] & 256) != 0;
        return is64 || !m_.is64Bit() ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    }

    std::string fmt(const std::string& text) {
        return formatText(text, props_, [this](const std::string& key) { return filePath(key); });
    }

    void writeRegistry() {
        std::vector<Row> rows;
        pkg_->query("SELECT `Registry`, `Root`, `Key`, `Name`, `Value`, `Component_` FROM `Registry`",
                    {}, rows);
        for (const auto& r : rows) {
            Hive hive;
            switch (intField(r, 1, -2)) {
                case -1: case 2: hive = Hive::LocalMachine; break;
                case 0: hive = Hive::ClassesRoot; break;
                case 1: hive = Hive::CurrentUser; break;
                case 3: hive = Hive::Users; break;
                default: throw Failure(kInstallFailure, "registry row " + field(r, 0) + " has no root");
            }
            const std::string key = fmt(field(r, 2));
            std::string name = r[3] ? fmt(*r[3]) : std::string();
            const bool hasValue = r.size() > 4 && r[4].has_value();
            if (!hasValue && (name == "+" || name == "-" || name == "*")) name.clear();
            const std::string value = hasValue ? fmt(*r[4]) : std::string();
            std::uint32_t type = REG_SZ;
            std::vector<std::uint8_t> data;
            if (value.size() > 1 && value[0] == '#' && value[1] == '%') {
                type = REG_EXPAND_SZ;
                data.assign(value.begin() + 2, value.end());
                data.push_back(0);
            } else if (value.size() > 1 && value[0] == '#' && value[1] != '#' && value[1] != 'x') {
                type = REG_DWORD;
                const std::int32_t v = static_cast<std::int32_t>(std::strtol(value.c_str() + 1, nullptr, 10));
                data.resize(4);
                std::memcpy(data.data(), &v, 4);
            } else {
                const std::string text = value.rfind("##", 0) == 0 ? value.substr(1) : value;
                data.assign(text.begin(), text.end());
                data.push_back(0);
            }
            if (const long rc = j_.setValue(hive, viewOf(field(r, 5)), key, name, type, data); rc != 0) {
                throw Failure(kInstallFailure, "cannot write registry row " + field(r, 0) +
                                                   " (error " + std::to_string(rc) + ")");
            }
        }
    }

    void registerProduct() {
        const std::string code = props_["ProductCode"];
        std::random_device rd;
        std::string cached;
        do {
            char name[16];
            std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(rd()));
            cached = m_.windowsDir() + "\\Installer\\" + name + ".msi";
        } while (fs::exists(m_.hostPath(cached)));
        j_.makeDirs(m_.windowsDir() + "\\Installer\\");
        j_.writeFile(cached, m_.hostPath(pkg_->path()));
        ProductRecord r;
        r.productCode = code;
        r.upgradeCode = props_["UpgradeCode"];
        r.packageCode = pkg_->summaryString(9);
        r.name = props_["ProductName"];
        r.version = props_["ProductVersion"];
        r.publisher = props_["Manufacturer"];
        r.language = props_["ProductLanguage"];
        r.installLocation = props_["ARPINSTALLLOCATION"];
        r.localPackage = cached;
        r.installSource = pkg_->path().substr(0, pkg_->path().find_last_of('\\') + 1);
        r.installDate = localTime("%Y%m%d");
        if (!props_["ARPPRODUCTICON"].empty()) {
            r.productIcon = m_.windowsDir() + "\\Installer\\" + code + "\\" + props_["ARPPRODUCTICON"];
        }
        r.readme = props_["ARPREADME"];
        r.helpLink = props_["ARPHELPLINK"];
        r.urlInfoAbout = props_["ARPURLINFOABOUT"];
        r.comments = props_["ARPCOMMENTS"];
        r.contact = props_["ARPCONTACT"];
        r.estimatedSizeKb = static_cast<std::uint32_t>(installedBytes_ / 1024);
        const bool package64 = pkg_->summaryString(7).rfind("x64", 0) == 0 ||
                               pkg_->summaryString(7).rfind("Intel64", 0) == 0;
        r.registryView = package64 || !m_.is64Bit() ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
        try {
            store_.registerProduct(j_, r);
        } catch (const Error& e) {
            throw Failure(kInstallFailure, e.what());
        }
        registered_ = true;
    }

    void loadManifest(const std::string& code) {
        if (manifestLoaded_) return;
        manifestLoaded_ = true;
        std::error_code ec;
        const fs::path file = m_.hostPath(m_.windowsDir() + "\\Installer\\" + code + "\\manifest");
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        manifest_ = decodeManifest(text.str());
    }

    void removeValues() {
        loadManifest(props_["ProductCode"]);
        for (auto it = manifest_.rbegin(); it != manifest_.rend(); ++it) {
            if (it->kind == ManifestEntry::Value) j_.deleteValue(it->hive, it->view, it->path, it->name);
        }
        for (auto it = manifest_.rbegin(); it != manifest_.rend(); ++it) {
            if (it->kind == ManifestEntry::Key) j_.deleteKeyIfEmpty(it->hive, it->view, it->path);
        }
    }
    void removeFiles() {
        loadManifest(props_["ProductCode"]);
        for (auto it = manifest_.rbegin(); it != manifest_.rend(); ++it) {
            if (it->kind == ManifestEntry::File) j_.removeFile(it->path);
        }
    }
    void removeFolders() {
        loadManifest(props_["ProductCode"]);
        for (auto it = manifest_.rbegin(); it != manifest_.rend(); ++it) {
            if (it->kind == ManifestEntry::Dir) j_.removeDirIfEmpty(it->path);
        }
    }
    void unregister(const std::string& code) {
        std::string cached;
        store_.info(code, "LocalPackage", cached);
        store_.unregisterProduct(j_, code);
        const std::string folder = m_.windowsDir() + "\\Installer\\" + code;
        j_.removeFile(folder + "\\manifest");
        j_.removeDirIfEmpty(folder);
        if (!cached.empty()) j_.removeFile(cached);
    }

    void customAction(const std::string& action, const Row& row) {
        const int type = intField(row, 0, 0);
        const std::string source = field(row, 1);
        const std::string target = fmt(field(row, 2));
        switch (type & 0x3F) {
            case 51:
                props_[source] = target;
                rep_.log("PROPERTY CHANGE: Modifying " + source + " property.");
                return;
            case 19:
                rep_.message(kInstallMessageError, target);
                throw Failure(kInstallFailure, "custom action " + action + " ended the install: " + target);
            case 2: case 18: case 34: case 50:
                runExe(action, type, source, target);
                return;
            default:
                rep_.log("Custom action " + action + " of type " + std::to_string(type) +
                         " is not supported here; skipped.");
        }
    }

    void runExe(const std::string& action, int type, const std::string& source,
                const std::string& target) {
        std::vector<std::string> args = splitArguments(target);
        fs::path program;
        fs::path workDir;
        fs::path temporary;
        std::error_code ec;
        switch (type & 0x3F) {
            case 2: {
                if (!safeName(source)) throw Failure(kInstallFailure, "bad binary name " + source);
                const fs::path dir = m_.root() / "installer" / "tmp";
                fs::create_directories(dir, ec);
                temporary = program = dir / (source + "-" + std::to_string(::getpid()));
                if (!pkg_->saveStream("SELECT `Data` FROM `Binary` WHERE `Name` = ?", {source},
                                      kMaxStream, program)) {
                    fs::remove(program, ec);
                    throw Failure(kInstallFailure, "custom action " + action + ": no binary " + source);
                }
                ::chmod(program.c_str(), 0700);
                break;
            }
            case 18: program = m_.hostPath(filePath(source)); break;
            case 50: program = m_.hostPath(props_[source]); break;
            case 34:
                workDir = m_.hostPath(dir(source));
                if (args.empty()) throw Failure(kInstallFailure, "custom action " + action + ": no program");
                program = m_.hostPath(args[0]);
                args.erase(args.begin());
                break;
        }
        args.insert(args.begin(), program.filename().string());
        std::string error;
        const int rc = runProgram(program, args, workDir, m_.root(), error);
        if (!temporary.empty()) fs::remove(temporary, ec);
        rep_.log("Custom action " + action + " returned " + std::to_string(rc) +
                 (error.empty() ? "" : " (" + error + ")"));
        if (rc == 0 || (type & kCustomActionContinue) != 0) return;
        if (rc == kProgramCancelled) throw Failure(kUserExit, "custom action " + action + " cancelled the install");
        throw Failure(kInstallFailure, "custom action " + action + " failed");
    }

    Machine& m_;
    MsiDatabase* pkg_;

public:
    Properties props_;

private:
    Reporter& rep_;
    Journal& j_;
    ProductStore store_;
    bool removing_;
    bool dirsResolved_ = false;
    bool manifestLoaded_ = false;
    bool registered_ = false;
    std::uint64_t installedBytes_ = 0;
    std::map<std::string, std::string> dirs_;
    std::map<std::string, std::string> filePaths_;
    std::map<std::string, int> componentAttributes_;
    std::vector<ManifestEntry> manifest_;

public:
    bool registered() const { return registered_; }
};

Properties packageProperties(MsiDatabase& pkg) {
    Properties p;
    std::vector<Row> rows;
    pkg.query("SELECT `Property`, `Value` FROM `Property`", {}, rows);
    for (const auto& r : rows) p[field(r, 0)] = field(r, 1);
    return p;
}

// Holds the lock and a fresh journal; undoes what a killed run left.
struct Session {
    std::unique_ptr<InstallLock> lock;
    std::unique_ptr<Journal> journal;
    bool start(Machine& m, Reporter& rep) {
        lock = InstallLock::tryAcquire(m);
        if (!lock) return false;
        if (Journal::recover(m)) rep.log("Rolled back an install that did not finish.");
        journal = std::make_unique<Journal>(m);
        return true;
    }
};

UINT finish(Run& run, Journal& journal, Reporter& rep, const std::string& what) {
    journal.commit();
    rep.log(what + " completed successfully.");
    if (run.forceReboot) {
        const bool suppressed = run.props_["REBOOT"] == "ReallySuppress" || run.props_["REBOOT"] == "R";
        return suppressed ? kRebootRequired : kRebootInitiated;
    }
    return run.reboot ? kRebootRequired : kSuccess;
}

}  // namespace

UINT runInstall(Machine& m, const std::string& packagePath, const std::string& commandLine,
                Reporter& rep) {
    std::unique_ptr<MsiDatabase> pkg;
    if (const UINT rc = MsiDatabase::open(packagePath, pkg); rc != kSuccess) {
        rep.log("Cannot open package " + packagePath + " (" + std::to_string(rc) + ")");
        return rc;
    }
    Properties given;
    if (!parseCommandLine(commandLine, given)) {
        rep.log("The command line is not valid: " + commandLine);
        return 1639;
    }
    Properties props = machineProperties(m);
    for (const auto& [k, v] : packageProperties(*pkg)) props[k] = v;
    for (const auto& [k, v] : given) props[k] = v;
    const std::string code = props["ProductCode"];
    if (!isBracedGuid(code)) {
        rep.log("The package has no valid ProductCode");
        return kPackageInvalid;
    }
    const std::string platform = pkg->summaryString(7);
    if ((platform.rfind("x64", 0) == 0 || platform.rfind("Intel64", 0) == 0) && !m.is64Bit()) {
        return 1633;  // ERROR_INSTALL_PLATFORM_UNSUPPORTED
    }
    Session session;
    if (!session.start(m, rep)) return kAlreadyRunning;
    ProductStore store(m);
    if (store.isInstalled(code)) {
        if (props["REMOVE"] == "ALL") {
            // The journal goes before the lock, so nobody else's is touched.
            session.journal.reset();
            session.lock.reset();
            return runRemove(m, code, commandLine, rep);
        }
        rep.log("Product " + code + " is already installed.");
        return kProductVersion;
    }
    rep.log("Installing " + packagePath + " (" + code + ")");
    Run run(m, pkg.get(), std::move(props), rep, *session.journal, false);
    try {
        run.sequence();
        if (!run.registered()) throw Failure(kInstallFailure, "the package never registered its product");
        // What this install added, so that its removal takes exactly that away.
        const std::string folder = m.windowsDir() + "\\Installer\\" + code;
        session.journal->makeDirs(folder);
        const std::string manifest = encodeManifest(session.journal->added());
        session.journal->writeFile(folder + "\\manifest", manifest);
    } catch (const Failure& f) {
        rep.log(std::string("Installation failed: ") + f.what());
        session.journal->rollback();
        return f.code();
    } catch (const std::exception& e) {
        rep.log(std::string("Installation failed: ") + e.what());
        session.journal->rollback();
        return kInstallFailure;
    }
    return finish(run, *session.journal, rep, "Installation of " + code);
}

UINT runRemove(Machine& m, const std::string& code, const std::string& commandLine, Reporter& rep) {
    Properties given;
    if (!parseCommandLine(commandLine, given)) return 1639;
    Session session;
    if (!session.start(m, rep)) return kAlreadyRunning;
    ProductStore store(m);
    if (!store.isInstalled(code)) return kUnknownProduct;
    std::string cached;
    store.info(code, "LocalPackage", cached);
    std::unique_ptr<MsiDatabase> pkg;
    Properties props = machineProperties(m);
    if (MsiDatabase::open(cached, pkg) == kSuccess) {
        for (const auto& [k, v] : packageProperties(*pkg)) props[k] = v;
    } else {
        rep.log("The cached package of " + code + " is missing; removing what the install recorded.");
    }
    for (const auto& [k, v] : given) props[k] = v;
    props["REMOVE"] = "ALL";
    props["Installed"] = "1";
    props["ProductCode"] = code;
    rep.log("Removing " + code);
    Run run(m, pkg.get(), std::move(props), rep, *session.journal, true);
    try {
        if (pkg) run.sequence();
        run.finishRemoval(code);
    } catch (const Failure& f) {
        rep.log(std::string("Removal failed: ") + f.what());
        session.journal->rollback();
        return f.code();
    } catch (const std::exception& e) {
        rep.log(std::string("Removal failed: ") + e.what());
        session.journal->rollback();
        return kInstallFailure;
    }
    return finish(run, *session.journal, rep, "Removal of " + code);
}

}  // namespace machine::msi
