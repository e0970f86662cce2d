#include "products/kova_environment.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "base/errors.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/sysinfo.h"
#include "base/tstrings.h"
#include "config/settings_api.h"
#include "config/settings_exception.h"
#include "msi/database.h"
#include "products/installed_kova_tracker.h"
#include "products/zip_reader.h"

namespace {

constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

class DefaultUninstaller : public ProductUninstaller {
public:
    void removeProduct(msi::ActionData& data) override { msi::uninstallProduct(data); }
};

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

std::string withoutTrailingSeparators(std::string path) {
    while (!path.empty() && isSeparator(path.back())) path.pop_back();
    return path;
}

// Joins with exactly one backslash; an empty part gives the other one.
std::string joinPath(std::string_view left, std::string_view right) {
    if (left.empty()) return std::string(right);
    if (right.empty()) return std::string(left);
    if (isSeparator(left.back())) left.remove_suffix(1);
    if (isSeparator(right.front())) right.remove_prefix(1);
    return std::string(left) + "\\" + std::string(right);
}

bool isAbsolute(std::string_view path) {
    if (!path.empty() && isSeparator(path.front())) return true;
    return path.size() > 2 && path[1] == ':' && isSeparator(path[2]);
}

bool isFile(const std::string& path) {
    return FileUtils::fileExists(path) && !FileUtils::directoryExists(path);
}

// One product's detection: the cached package and the uninstall key are
// opened at most once and closed when it ends.
class ProductDetection {
public:
    explicit ProductDetection(TrackedProduct tracked) : t_(std::move(tracked)) {}

    InstalledKova run() {
        if (t_.type == -100) t_.type = detectType(t_.productCode);
        if (t_.bits == 0) t_.bits = detectBits(t_.productCode);
        const std::string home = withoutTrailingSeparators(detectHomeDir());
        int mode = kModeNone;
        if (t_.type == 0 || t_.type == 1) {
            if (!home.empty()) t_.version = adjustVersion(home);
            if (t_.version.countComponents() < 6) t_.version = detectFullVersion(home);
            if (t_.type == 0) mode = detectKrtMode();
        }
        if (t_.bits != 32 && t_.bits != 64) {
            KDS_THROW(std::runtime_error, "Unknown bits value: " + std::to_string(t_.bits));
        }
        InstalledKova record;
        record.type = t_.type;
        record.bits = t_.bits;
        record.version = t_.version;
        record.mode = mode;
        record.productCode = Guid(t_.productCode);
        record.home = home;
        record.uninstaller = t_.uninstaller;
        // Built whatever the log threshold: a version that is still not
        // known fails here and leaves the product out.
        const std::string line =
            "InstalledKova(" + t_.version.toString() + "|" +
            (t_.version.countComponents() == 6 ? t_.version.text()
                                               : std::string("Full version unknown")) +
            "|" + installedKovaTypeName(t_.type) + "|" + std::to_string(t_.bits) + "bit" + "|" +
            home + "|" + t_.productCode + "|" + std::to_string(mode) + ")";
        KDS_TRACE(line);
        return record;
    }

    static int detectType(const std::string& code) {
        KDS_TRACE("Detect type of " << code << " Kova installation");
        const std::string name = msi::getProductInfo(code, "ProductName");
        return name.find("Kova SE Development Kit") != std::string::npos ? 1 : 0;
    }

    static int detectBits(const std::string& code) {
        KDS_TRACE("Detect arch of " << code << " Kova installation");
        return getRegKey(code).view() == KEY_WOW64_64KEY ? 64 : 32;
    }

    static Registry getRegKey(const std::string& code) {
        const std::string key = kUninstallKey + code;
        const bool in32 = Registry::keyExists(Registry::localMachine(KEY_WOW64_32KEY), key);
        const bool in64 = SysInfo::arch() == "amd64" &&
                          Registry::keyExists(Registry::localMachine(KEY_WOW64_64KEY), key);
        std::uint32_t view = KEY_WOW64_32KEY;
        if (in64) {
            if (in32) {
                KDS_WARNING("Registry key [" << key
                                             << "] exists in both 32bit and 64bit HKLM "
                                                "registry hives. Use from 64bit hive.");
            }
            view = KEY_WOW64_64KEY;
        } else if (!in32) {
            KDS_THROW(std::runtime_error,
                      "Registry key '" + key + "' not found in none of HKLM hives");
        }
        return Registry::open(Registry::localMachine(view), key);
    }

private:
    const Registry& uninstallKey() {
        if (!uninstallKey_) uninstallKey_.emplace(getRegKey(t_.productCode));
        return *uninstallKey_;
    }

    std::string getMsiProperty(const std::string& name) {
        try {
            if (!package_) package_.emplace(Guid(t_.productCode));
            return package_->getProperty(name);
        }
        KDS_CATCH_ALL_AND_LOG
        return {};
    }

    std::string productRegistryValue(const std::string& name) const {
        if (t_.type != 0 && t_.type != 1) {
            KDS_THROW(std::runtime_error,
                      "Unknown Kova installation type: " + std::to_string(t_.type));
        }
        const std::string path = Bundle{t_.type, t_.bits, t_.version}.registryKey() + "\\" + name;
        return getRootKey(t_.bits).getString(path, std::string());
    }

    std::string detectHomeDir() {
        const std::string& code = t_.productCode;
        KDS_TRACE("Find home dir of " << code << " Kova installation");
        std::string value = msi::getProductInfoOrEmpty(code, "InstallLocation");
        if (!value.empty()) return value;
        KDS_WARNING("Unexpected empty value of ["
                    << "InstallLocation"
                    << "] product property of " << code
                    << " Kova installation. Fall back to heuristic "
                       "home directory detection.");
        KDS_TRACE("Try home directory from ["
                  << "ProductIcon"
                  << "] product property of " << code << " Kova installation.");
        value = msi::getProductInfoOrEmpty(code, "ProductIcon");
        if (value.empty()) {
            KDS_TRACE("Try home directory from ["
                      << "DisplayIcon"
                      << "] registry value of " << code << " Kova installation.");
            value = uninstallKey().getString("DisplayIcon", std::string());
        }
        if (!value.empty()) {
            if (std::string home = KovaEnvironment::homeDirFromPath(value, t_.type);
                !home.empty()) {
                return home;
            }
        }
        KDS_TRACE("Try home directory from ["
                  << "Readme"
                  << "] registry value of " << code << " Kova installation.");
        value = uninstallKey().getString("Readme", std::string());
        if (!value.empty()) {
            if (std::string home = KovaEnvironment::homeDirFromPath(value, t_.type);
                !home.empty()) {
                return home;
            }
        }
        KDS_TRACE("Try home directory from ["
                  << "KovaHome"
                  << "] registry value of " << code << " Kova installation.");
        return productRegistryValue("KovaHome");
    }

    KovaVersion adjustVersion(const std::string& home) {
        if (t_.type == 1) return t_.version;
        try {
            const std::string archive = joinPath(home, "lib\\rt.kar");
            if (!FileUtils::fileExists(archive)) return t_.version;
            ZipFile zip(archive);
            const std::string manifest = zip.extractEntryAsUtf8String("META-INF/MANIFEST.MF");
            const KovaVersion found(readImplementationVersion(manifest));
            if (found.release() == t_.version.release()) return t_.version;
            KDS_INFO(" Detected version mapping from " << t_.version.text() << " to "
                                                       << found.text() << " in " << t_.productCode
                                                       << " Kova installation.");
            return found;
        }
        KDS_CATCH_ALL_AND_LOG
        return t_.version;
    }

    static std::string readImplementationVersion(const std::string& manifest) {
        const settings::settings_api& api = settings::getSettingsApi();
        struct Context {
            const settings::settings_api& api;
            settings::ContextHandle handle;
            ~Context() {
                if (handle != nullptr) api.destroyContext(handle);
            }
        } context{api, api.createContext()};
        if (context.handle == nullptr) throw settings::Exception(settings::status::Unexpected);
        int rc = api.parseString(context.handle, manifest.c_str(), nullptr, nullptr, true, false);
        if (rc != settings::status::Ok) throw settings::Exception(rc);
        const char* value = nullptr;
        rc = api.getString(context.handle, "Implementation-Version", &value);
        if (rc != settings::status::Ok) throw settings::Exception(rc);
        return value != nullptr ? std::string(value) : std::string();
    }

    KovaVersion detectFullVersion(const std::string& home) {
        KDS_TRACE("Detect full version of " << t_.productCode << " Kova installation");
        const KovaVersion m = detectFullVersionFromMsi();
        if (m.countComponents() > t_.version.countComponents()) return m;
        const KovaVersion h = detectFullVersionFromHomeDir(home);
        return h.countComponents() > t_.version.countComponents() ? h : t_.version;
    }

    KovaVersion detectFullVersionFromMsi() {
        KDS_TRACE("detectFullVersionFromMsi(" << t_.productCode << ")");
        try {
            std::string name = "FullVersion";
            std::string value = getMsiProperty(name);
            if (value.empty()) {
                name = "KDK_VERSION";
                value = getMsiProperty(name);
            }
            if (value.empty()) return t_.version;
            const KovaVersion v(value);
            if (v.countComponents() <= t_.version.countComponents()) return t_.version;
            if (!t_.version.text().empty() && !sameFamily(v)) {
                KDS_WARNING(t_.productCode << ": "
                                           << "Given version is [" << t_.version.text() << "]; "
                                           << "Value of \"" << name << "\" MSI property is ["
                                           << value << "]. Should have the same family.");
            }
            return v;
        }
        KDS_CATCH_ALL_AND_LOG
        return t_.version;
    }

    // Families compare by scheme tag and major, for the two schemes that
    // have them.
    bool sameFamily(const KovaVersion& v) const {
        const auto family = [](const KovaVersion& x) {
            if (x.tag() != KovaVersionDetails::kLegacyTag &&
                x.tag() != KovaVersionDetails::kKep223Tag) {
                KovaVersion::throwUnrecognizedVersionType();
            }
            return x.truncated(2);
        };
        return family(v) == family(t_.version);
    }

    KovaVersion detectFullVersionFromHomeDir(const std::string& home) {
        KDS_TRACE("detectFullVersionFromHomeDir(" << t_.productCode << ", " << home << ")");
        if (home.empty()) return t_.version;
        try {
            const std::string exe = joinPath(home, "bin\\kova.exe");
            const FileUtils::Version fv = FileUtils::getFileVersion(exe);
            const LegacyVersion legacy(t_.version);
            if (fv.major == legacy.component(1) && fv.minor == legacy.component(2)) {
                return KovaVersion(legacy.toString() + "-b" + std::to_string(fv.revision));
            }
            KDS_WARNING(t_.productCode << ": "
                                       << "Given version is [" << t_.version.text() << "]; "
                                       << "Value of file version extracted from " << exe << " is ["
                                       << fv.major << "." << fv.minor << "." << fv.build << "."
                                       << fv.revision
                                       << "]. Unexpected components in file version.");
        }
        KDS_CATCH_ALL_AND_LOG
        return t_.version;
    }

    int detectKrtMode() {
        KDS_TRACE("Detect mode of " << t_.productCode << " Kova installation");
        try {
            if (tstrings::equalsIgnoreCase(productRegistryValue("MSI\\MODE"), "S")) {
                return kModeStatic;
            }
        }
        KDS_CATCH_ALL_AND_LOG
        return kModeOrdinary;
    }

    TrackedProduct t_;
    std::optional<msi::Database> package_;
    std::optional<Registry> uninstallKey_;
};

bool passes(int filter, const TrackedProduct& t) {
    const int typeBit = t.type >= 0 && t.type <= 2 ? (1 << t.type) : 0;
    const int bitsBit = t.bits == 32 ? kova_filter::Bits32 : t.bits == 64 ? kova_filter::Bits64 : 0;
    return (filter & typeBit) != 0 && (filter & bitsBit) != 0;
}

InstalledKova getInstalledKova(const TrackedProduct& tracked) {
    return ProductDetection(tracked).run();
}

}  // namespace

ProductUninstaller& defaultUninstaller() {
    static DefaultUninstaller instance;
    return instance;
}

int toFilterFlags(int bits) {
    if (bits == 32) return kova_filter::Bits32;
    if (bits == 64) return kova_filter::Bits64;
    KDS_THROW(std::runtime_error, "unexpected arch: " + std::to_string(bits));
}

std::vector<InstalledKova> KovaEnvironment::detect(int filter) {
    KDS_TRACE_FUNCTION();
    std::vector<InstalledKova> found;
    const std::unique_ptr<InstalledKovaTracker> tracker = makeInstalledKovaTracker();
    while (TrackedProduct* product = tracker->next()) {
        try {
            TrackedProduct t = *product;
            if (t.uninstaller == nullptr) t.uninstaller = &defaultUninstaller();
            KDS_TRACE("Installed Kova detected:"
                      << " version=" << t.version.text() << "; arch=" << t.bits
                      << "; productCode=" << t.productCode << "; type=" << t.type);
            if (t.type == -100) t.type = ProductDetection::detectType(t.productCode);
            if (t.bits == 0) t.bits = ProductDetection::detectBits(t.productCode);
            if (passes(filter, t)) found.push_back(getInstalledKova(t));
        }
        KDS_CATCH_ALL_AND_LOG
    }
    return found;
}

std::vector<InstalledKova> KovaEnvironment::detectRuntimes(int bits) {
    return detect(toFilterFlags(bits) | kova_filter::Runtimes);
}

InstalledKova KovaEnvironment::fromMsi(const std::string& packagePath) {
    KDS_TRACE_FUNCTION();
    const Guid wanted(msi::Database(packagePath).getProperty("ProductCode"));
    const std::unique_ptr<InstalledKovaTracker> tracker = makeInstalledKovaTracker();
    while (TrackedProduct* product = tracker->next()) {
        if (Guid(product->productCode) == wanted) {
            return getInstalledKova(*product);
        }
    }
    KDS_THROW(std::runtime_error,
              "No matching Kova found for " + wanted.toString() + " Product Code");
}

std::string KovaEnvironment::homeDirFromPath(std::string_view path, int type) {
    if (type == -100 || !isAbsolute(path)) return {};
    std::string current(path);
    for (;;) {
        current = withoutTrailingSeparators(current);
        if (isProductHome(current, type)) return current;
        const std::size_t sep = current.find_last_of("\\/");
        current = sep == std::string::npos ? std::string(".\\") : current.substr(0, sep + 1);
        if (current == ".\\" || current == "./") return {};
    }
}

bool KovaEnvironment::isProductHome(const std::string& dir, int type) {
    if (type == 0) return isFile(joinPath(dir, "bin\\kova.exe"));
    if (type == 1) {
        return isFile(joinPath(dir, "bin\\kova.exe")) && isFile(joinPath(dir, "bin\\kovac.exe"));
    }
    return false;
}
