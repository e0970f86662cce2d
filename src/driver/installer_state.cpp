#include "driver/installer_state.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/sysinfo.h"
#include "config/run_state.h"
#include "machine/machine.h"
#include "machine/registry_store.h"
#include "products/kova_version.h"

using namespace installer_state;

namespace {

machine::RegistryStore& store() { return machine::Machine::current().registry(); }

// An open key of the machine's registry, for the calls here that speak in
// result codes rather than exceptions.
class Key {
public:
    long open(machine::Hive hive, std::string_view path, std::uint32_t access) {
        code_ = store().openKey(machine::RegKey::root(hive), path, access, &key_);
        return code_;
    }
    long create(machine::Hive hive, std::string_view path, std::uint32_t access) {
        code_ = store().createKey(machine::RegKey::root(hive), path, access, &key_);
        return code_;
    }
    bool isOpen() const { return code_ == 0; }
    const machine::RegKey& get() const { return key_; }

    long queryString(std::string_view name, std::uint32_t maxBytes, std::string* value) const {
        std::vector<char> data(maxBytes);
        std::uint32_t size = maxBytes;
        std::uint32_t type = 0;
        const long rc = store().queryValue(key_, name, &type, data.data(), &size);
        if (rc != 0) return rc;
        // Terminated from the returned size; a stored terminator is not text.
        std::string text(data.data(), size);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        *value = text.substr(0, text.find('\0'));
        return 0;
    }
    long queryDword(std::string_view name, std::uint32_t* value) const {
        std::uint32_t size = sizeof *value;
        std::uint32_t type = 0;
        return store().queryValue(key_, name, &type, value, &size);
    }
    long setString(std::string_view name, std::string_view text) const {
        return store().setValue(key_, name, REG_SZ, text.data(), static_cast<std::uint32_t>(text.size()));
    }
    long setDword(std::string_view name, std::uint32_t value) const {
        return store().setValue(key_, name, REG_DWORD, &value, sizeof value);
    }
    long deleteValue(std::string_view name) const { return store().deleteValue(key_, name); }

private:
    machine::RegKey key_;
    long code_ = 2;
};

// The registry functions' error records. The machine's registry sets no
// separate thread error, so the call's own code stands for it.
std::string errorRecord(const char* head, std::string_view name, long result) {
    return std::string(head) + "(" + std::string(name) + "): Error:" + std::to_string(result) +
           ", ErrorCode:" + std::to_string(result) + "\n";
}

// "%l <result> Error Code: %d" records: the number is printed in both places.
std::string metricsRecord(const char* head, long result) {
    return std::string(head) + std::to_string(result) + " Error Code: " + std::to_string(result) + "\n";
}

bool sameVersion(std::string_view a, std::string_view b) {
    try {
        return KovaVersion(std::string(a)) == KovaVersion(std::string(b));
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return false;
    }
}

bool isNewer(std::string_view candidate, std::string_view than) {
    try {
        return KovaVersion(std::string(than)) < KovaVersion(std::string(candidate));
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return false;
    }
}

constexpr const char* kUpdateCheckValues[] = {
    "LocalFileName", "InstallOptions", "UpdateDescription", "UpdateTitle1", "UpdateTitle2",
    "UpdateMoreInfoUrl", "BalloonTitle", "BalloonTip", "DlgCaption", "MoreInfoTxt", "PreDownld",
    "UrlInfo", "NumTries", "LastUDCheckTime", "VersionXmlChecksum", "VersionXmlURL", "Country"};

bool isFileNameChar(char c) {
    return static_cast<unsigned char>(c) >= 0x20 && std::strchr("<>:\"/\\|?*", c) == nullptr;
}

// The cached copy of the update checker's version document for `url`: a
// name inside the temporary folder, never a path the value could steer.
std::string cachedVersionDocument(const std::string& url) {
    const std::string temp = FileUtils::getTempPath();
    std::string name;
    bool split = false;
    const auto scheme = url.find("://");
    if (scheme != std::string::npos && scheme > 0) {
        const auto pathStart = url.find('/', scheme + 3);
        if (pathStart != std::string::npos && pathStart > scheme + 3) {
            split = true;
            std::string path = url.substr(pathStart);
            const auto hash = path.find('#');
            if (hash != std::string::npos) path.erase(hash);
            // Either separator ends a component: a "\" would be one on disk.
            const auto last = path.find_last_of("/\\");
            name = path.substr(last + 1);
        }
    }
    std::string ext;
    if (split) {
        const auto dot = name.rfind('.');
        if (dot != std::string::npos) ext = name.substr(dot);
    }
    const bool plainName = split && !name.empty() && name != "." && name != ".." &&
                           std::all_of(name.begin(), name.end(), isFileNameChar);
    if (plainName) {
        return temp + name;
    }
    if (!std::all_of(ext.begin(), ext.end(), isFileNameChar)) ext.clear();
    std::uint32_t h = 0;
    for (char c : url) {
        if (c == ' ' || c == '\t') continue;
        h = h * 31u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", h);
    return temp + "kupdate_" + hex + ext;
}

}  // namespace

std::string installer_state::releaseMsiKey() {
    return std::string("SOFTWARE\\KovaSoft\\Kova Runtime Environment\\") + productFacts().version + "\\MSI";
}

bool readPolicyValue(std::uint32_t maxBytes, std::string* value, std::string_view name,
                     const machine::RegKey* key) {
    Key own;
    machine::RegKey target;
    if (key == nullptr) {
        if (own.open(machine::Hive::LocalMachine, kPolicyKey, KEY_READ) != 0) return false;
        target = own.get();
    } else {
        target = *key;
    }
    std::vector<char> data(maxBytes);
    std::uint32_t size = maxBytes;
    std::uint32_t type = 0;
    const long rc = store().queryValue(target, name, &type, data.data(), &size);
    if (rc == 0) {
        std::string text(data.data(), size);
        *value = text.substr(0, text.find('\0'));
        return true;
    }
    if (rc != winerr::FileNotFound) {
        logit(errorRecord("RegQueryValueEx", name, rc));
    }
    return false;
}

bool writePolicyValue(std::optional<std::string_view> text, std::string_view name) {
    Key key;
    if (text) {
        if (key.create(machine::Hive::LocalMachine, kPolicyKey, KEY_ALL_ACCESS) != 0) return false;
        return key.setString(name, *text) == 0;
    }
    if (key.open(machine::Hive::LocalMachine, kPolicyKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE) != 0) {
        return false;
    }
    return key.deleteValue(name) == 0;
}

void SetKovaSoftKey(std::string_view text, std::string_view name) {
    try {
        const Registry key = Registry::create(Registry::localMachine(), kKovaSoftKey);
        if (!text.empty()) {
            key.setString(name, text);
        } else if (key.exists(name)) {
            // Clearing a value that is not there is no failure.
            key.deleteValue(name);
        }
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
    }
}

bool readKovaSoftValue(std::string_view name, std::string* out) {
    try {
        const Registry key = Registry::open(Registry::localMachine(), kKovaSoftKey);
        if (!key.exists(name)) return false;
        *out = key.getString(name);
        return !out->empty();
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
    }
    return false;
}

void appendInstallStatus(std::string_view text) {
    if (text.empty()) {
        SetKovaSoftKey("", "InstallStatus");
        return;
    }
    std::string current;
    if (readKovaSoftValue("InstallStatus", &current) && current.size() < 128) {
        SetKovaSoftKey(current + std::string(text), "InstallStatus");
    } else {
        SetKovaSoftKey(text, "InstallStatus");
    }
}

int ClearMSIStatus() {
    Key key;
    const long rc = key.open(machine::Hive::LocalMachine, kKovaSoftKey, KEY_ALL_ACCESS);
    if (rc == winerr::FileNotFound) {
        logit("Could not find HKEY_LOCAL_MACHINE, SOFTWARE\\KovaSoft registry key.");
        return 0;
    }
    if (rc != 0) {
        logit("Could not open HKEY_LOCAL_MACHINE, SOFTWARE\\KovaSoft registry key.");
        return static_cast<int>(rc);
    }
    auto clear = [&](const char* name, const char* failure) -> long {
        std::uint32_t value = 0;
        const long q = key.queryDword(name, &value);
        if (q == 0 || q == winerr::MoreData) {
            const long d = key.deleteValue(name);
            if (d != 0) logit(failure);
            return d;
        }
        return q == winerr::FileNotFound ? 0 : q;
    };
    const long first = clear("MSIStatusError", "Could not delete MSIStatusError registry value.");
    const long second = clear("MSIStatusExtendedError", "Could not delete MSIStatusExtendedError registry value.");
    // Closing a key of the machine's registry cannot fail.
    return static_cast<int>(first != 0 ? first : second);
}

int GetMSIStatus(std::uint32_t* error, std::uint32_t* extendedError) {
    Key key;
    const long rc = key.open(machine::Hive::LocalMachine, kKovaSoftKey, KEY_READ);
    if (rc != 0) {
        logit("Could not open the registry key.");
        return static_cast<int>(rc);
    }
    const long first = key.queryDword("MSIStatusError", error);
    if (first != 0) logit("Could not get MSIStatusError registry value.");
    const long second = key.queryDword("MSIStatusExtendedError", extendedError);
    if (second != 0) logit("Could not get MSIStatusExtendedError registry value.");
    return static_cast<int>(first != 0 ? first : second);
}

bool QueryCurMSIValue(std::uint32_t maxBytes, std::string* value) {
    Key key;
    if (key.open(machine::Hive::LocalMachine, releaseMsiKey(), KEY_READ) != 0) {
        logit("-- QueryCurMSIValue: Open failed.");
        return false;
    }
    if (key.queryString("FROMVERSIONFULL", maxBytes, value) != 0) {
        logit("-- QueryCurMSIValue: Query failed.");
        return false;
    }
    return true;
}

long GetKrtMetrics(const machine::RegKey* key, std::string_view name, void* buffer, std::uint32_t* size) {
    Key own;
    machine::RegKey target;
    if (key == nullptr) {
        const long rc = own.open(machine::Hive::LocalMachine, kMetricsKey, KEY_READ);
        if (rc != 0) {
            logit(errorRecord("GetKrtMetrics() - RegOpenKeyEx", name, rc));
            return rc;
        }
        target = own.get();
    } else {
        target = *key;
    }
    std::uint32_t type = 0;
    const long rc = store().queryValue(target, name, &type, buffer, size);
    if (rc != 0 && rc != winerr::FileNotFound) {
        logit(errorRecord("GetKrtMetrics() - RegQueryValueEx", name, rc));
    }
    return rc;
}

long GetUpdatedKrtMetrics(int installResult, std::string_view version, std::string* machineCounted,
                          std::string* updateCount, std::string* installAttempts) {
    *machineCounted = "XX";
    *updateCount = "XX";
    *installAttempts = "XX";
    const bool success = installResult == 0;
    Key key;
    const long created = key.create(machine::Hive::LocalMachine, kMetricsKey,
                                    KEY_READ | KEY_WRITE | KEY_WOW64_32KEY);
    if (created != 0) {
        logit(metricsRecord("GetUpdatedKrtMetrics() - RegCreateKeyEx failed: ", created));
        return created;
    }

    std::uint32_t machineCount = 0;
    const long mc = key.queryDword("MachineCount", &machineCount);
    if (mc == winerr::FileNotFound) {
        if (!success) {
            *machineCounted = "ZZ";
            logit("GetUpdatedKrtMetrics() - MachineCount registry value does not exist and will not be "
                  "created  because install was not successful. Error: " +
                  std::to_string(mc) + "\n");
        } else {
            const long w = key.setDword("MachineCount", 1);
            if (w != 0) {
                logit(metricsRecord("GetUpdatedKrtMetrics() - RegSetValue for MachineCount failed: ", w));
            } else {
                logit("GetUpdatedKrtMetrics() - MachineCount registry value created\n");
            }
            *machineCounted = "false";
        }
    } else if (mc == 0) {
        logit("GetUpdatedKrtMetrics() - MachineCount registry value exists\n");
        *machineCounted = success ? "true" : "YY";
    } else {
        logit(metricsRecord("GetUpdatedKrtMetrics() - RegQueryValueEx for MachineCount failed: ", mc));
    }

    std::uint32_t attempts = 1;
    std::uint32_t stored = 0;
    std::uint32_t size = sizeof stored;
    if (GetKrtMetrics(&key.get(), "InstallAttempts", &stored, &size) == 0) {
        std::string lastVersion;
        if (key.queryString("NewKrtVersion", 128, &lastVersion) == 0 && sameVersion(lastVersion, version)) {
            attempts = stored + 1;
        }
    }

    std::int64_t updates = -1;
    std::uint32_t storedUpdates = 0;
    size = sizeof storedUpdates;
    if (GetKrtMetrics(&key.get(), "UpdateCount", &storedUpdates, &size) == 0) {
        updates = storedUpdates;
    }

    if (success) {
        std::string installed;
        const bool known = key.queryString("KrtVersion", 128, &installed) == 0;
        if (!known || isNewer(version, installed)) {
            updates = updates < 0 ? 1 : updates + 1;
            long w = key.setString("KrtVersion", version);
            if (w != 0) logit(metricsRecord("GetUpdatedKrtMetrics() - RegSetValueEx failed for KrtVersion: ", w));
            w = key.setDword("UpdateCount", static_cast<std::uint32_t>(updates));
            if (w != 0) logit(metricsRecord("GetUpdatedKrtMetrics() - RegSetValueEx failed for UpdateCount: ", w));
        }
        key.deleteValue("InstallAttempts");
        key.deleteValue("NewKrtVersion");
    } else if (installResult == -128) {
        key.deleteValue("InstallAttempts");
        key.deleteValue("NewKrtVersion");
    } else {
        long w = key.setDword("InstallAttempts", attempts);
        if (w != 0) logit(metricsRecord("GetUpdatedKrtMetrics() - RegSetValueEx failed for InstallAttempts: ", w));
        w = key.setString("NewKrtVersion", version);
        if (w != 0) logit(metricsRecord("GetUpdatedKrtMetrics() - RegSetValueEx failed for NewKrtVersion: ", w));
    }
    if (updates < 0) updates = 0;
    *updateCount = std::to_string(updates);
    *installAttempts = std::to_string(attempts);
    logit("GetUpdatedKrtMetrics() - MachineCounted: " + *machineCounted + ", InstallAttempts: " +
          *installAttempts + ", UpdateCount: " + *updateCount + "\n");
    return 0;
}

void ensureVisitorId() {
    std::string current;
    if (readPolicyValue(32, &current, "VisitorId") && current.size() > 15) {
        return;
    }
    // 64 random bits in the shape of the clock-made ids: two halves of eight
    // hexadecimal digits. The clock would give machines set up together the
    // same id.
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        KDS_WARNING("no random source for the visitor id");
        return;
    }
    char text[24];
    std::snprintf(text, sizeof text, "%08x-%08x", static_cast<unsigned>(bits >> 32),
                  static_cast<unsigned>(bits & 0xFFFFFFFFu));
    writePolicyValue(std::string_view(text), "VisitorId");
}

namespace {

int readOfferedCount(bool take) {
    Key key;
    if (key.create(machine::Hive::LocalMachine, kMetricsKey, KEY_ALL_ACCESS) != 0) return 0;
    std::uint32_t value = 0;
    const long rc = key.queryDword("OfferedSPCnt", &value);
    if (rc == winerr::FileNotFound) return -1;
    if (rc != 0) return -2;
    if (take) key.deleteValue("OfferedSPCnt");
    return static_cast<int>(value);
}

}  // namespace

int takeOfferedSponsorCount() { return readOfferedCount(true); }
int peekOfferedSponsorCount() { return readOfferedCount(false); }

void clearUpdateCheckState() {
    std::string localFile;
    if (readPolicyValue(1024, &localFile, "LocalFileName") && !localFile.empty()) {
        try {
            FileUtils::deleteFile(localFile);
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
        }
    }
    Key userPolicy;
    if (userPolicy.open(machine::Hive::CurrentUser, kPolicyKey, KEY_READ) == 0) {
        std::string url;
        if (readPolicyValue(2048, &url, "VersionXmlURL", &userPolicy.get())) {
            const std::string cached = cachedVersionDocument(url);
            if (FileUtils::fileExists(cached)) {
                try {
                    FileUtils::deleteFile(cached);
                } catch (const std::exception& e) {
                    KDS_LOG_CAUGHT(e);
                }
            }
        }
    }
    Key policy;
    if (policy.open(machine::Hive::LocalMachine, kPolicyKey, KEY_ALL_ACCESS) == 0) {
        for (const char* name : kUpdateCheckValues) policy.deleteValue(name);
        const auto& os = SysInfo::osVersion();
        if ((os.major == 5 && os.minor == 1) || os.major == 6) policy.deleteValue("TransferJobID");
        policy.deleteValue("PreDownldStatus");
    }
    const machine::RegKey users = machine::RegKey::root(machine::Hive::Users);
    std::string sid;
    for (std::uint32_t i = 0; store().enumKey(users, i, &sid) == 0; ++i) {
        machine::RegKey userKey;
        if (store().openKey(users, sid + "\\" + kPolicyKey, KEY_ALL_ACCESS, &userKey) == 0) {
            store().deleteValue(userKey, "VersionXmlURL");
        }
    }
}

void createSilentMarker() {
    Key key;
    key.create(machine::Hive::LocalMachine, kSilentInstallKey, KEY_READ | KEY_WRITE);
}

void removeSilentMarker() {
    Key key;
    if (key.open(machine::Hive::LocalMachine, kSilentInstallKey, KEY_READ) == 0) {
        machine::RegKey parent;
        if (store().openKey(machine::RegKey::root(machine::Hive::LocalMachine), kKovaSoftKey, KEY_ALL_ACCESS,
                            &parent) == 0) {
            store().deleteKey(parent, "SilentInstall");
        }
    }
}

void ensureSchedulerRunEntry() {
    Key run;
    if (run.create(machine::Hive::LocalMachine, kRunKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY) != 0) {
        return;
    }
    std::uint32_t type = 0, size = 0;
    if (store().queryValue(run.get(), kRunValue, &type, nullptr, &size) == 0) {
        return;
    }
    try {
        const int csidl = SysInfo::isWow64() || machine::Machine::current().is64Bit()
                              ? CSIDL_PROGRAM_FILES_COMMONX86
                              : CSIDL_PROGRAM_FILES_COMMON;
        const std::string program =
            FileUtils::join(SysInfo::SHGetFolderPathAdapter(csidl, false), "Kova\\Kova Update\\kusched.exe");
        // Quoted: the path has blanks, and an unquoted one would let
        // "C:\Program.exe" run in its place.
        run.setString(kRunValue, "\"" + program + "\"");
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
}

std::string defaultInstallDir() {
    const std::uint32_t view = productFacts().bitness == 64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    Key key;
    std::string base;
    if (key.open(machine::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", KEY_READ | view) == 0) {
        key.queryString("ProgramFilesDir", 1024, &base);
    }
    return base + "\\Kova\\" + productFacts().prefix() + productFacts().version;
}
