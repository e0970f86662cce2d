#include "machine/product_store.h"

#include <algorithm>
#include <cstring>

#include "machine/msi_journal.h"
#include "machine/registry_store.h"

namespace machine::msi {

namespace {

const char kProducts[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products";
const char kUpgradeCodes[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes";
const char kUninstall[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string propertiesKey(const std::string& code) {
    return std::string(kProducts) + "\\" + squishGuid(code) + "\\InstallProperties";
}

std::vector<std::uint8_t> sz(const std::string& s) {
    std::vector<std::uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

std::vector<std::uint8_t> dword(std::uint32_t x) {
    std::vector<std::uint8_t> v(4);
    std::memcpy(v.data(), &x, 4);
    return v;
}

std::uint32_t number(const std::string& s) {
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

// Product information properties and the value each is kept in.
struct InfoName {
    const char* property;
    const char* value;
};
const InfoName kInfo[] = {
    {"VersionString", "DisplayVersion"}, {"ProductName", "DisplayName"},
    {"InstalledProductName", "DisplayName"}, {"InstallLocation", "InstallLocation"},
    {"LocalPackage", "LocalPackage"},    {"Publisher", "Publisher"},
    {"InstallDate", "InstallDate"},      {"PackageCode", "PackageCode"},
    {"Language", "Language"},            {"ProductIcon", "ProductIcon"},
    {"InstallSource", "InstallSource"},  {"HelpLink", "HelpLink"},
    {"URLInfoAbout", "URLInfoAbout"},    {"Version", "Version"},
    {"VersionMajor", "VersionMajor"},    {"VersionMinor", "VersionMinor"},
    {"PackageName", "PackageName"},      {"Transforms", "Transforms"},
    {"AssignmentType", "AssignmentType"}, {"UpgradeCode", "UpgradeCode"},
    {"Readme", "Readme"},                {"Comments", "Comments"},
    {"Contact", "Contact"},
};

}  // namespace

bool isBracedGuid(const std::string& t) {
    if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const char c = t[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string squishGuid(const std::string& g) {
    if (!isBracedGuid(g)) return {};
    const std::string h = g.substr(1, 8) + g.substr(10, 4) + g.substr(15, 4) + g.substr(20, 4) +
                          g.substr(25, 12);
    std::string out;
    out.append(h.rbegin() + 24, h.rbegin() + 32);  // first group reversed
    out.append(h.rbegin() + 20, h.rbegin() + 24);
    out.append(h.rbegin() + 16, h.rbegin() + 20);
    for (std::size_t i = 16; i < 32; i += 2) {     // remaining bytes: nibbles swapped
        out += h[i + 1];
        out += h[i];
    }
    return out;
}

std::string unsquishGuid(const std::string& p) {
    if (p.size() != 32) return {};
    std::string h;
    h.append(p.rbegin() + 24, p.rbegin() + 32);
    h.append(p.rbegin() + 20, p.rbegin() + 24);
    h.append(p.rbegin() + 16, p.rbegin() + 20);
    for (std::size_t i = 16; i < 32; i += 2) {
        h += p[i + 1];
        h += p[i];
    }
    const std::string g = "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) +
                          "-" + h.substr(16, 4) + "-" + h.substr(20, 12) + "}";
    return isBracedGuid(g) ? g : std::string();
}

std::optional<std::string> ProductStore::value(const std::string& code, const std::string& name) {
    RegistryStore& reg = machine_.registry();
    RegKey key;
    if (reg.openKey(RegKey::root(Hive::LocalMachine), propertiesKey(code),
                    KEY_READ | KEY_WOW64_64KEY, &key) != 0) {
        return std::nullopt;
    }
    RegValue v;
    if (reg.getValue(key, name, &v) != 0) return std::string();
    if (v.type == REG_DWORD && v.data.size() == 4) {
        std::uint32_t x;
        std::memcpy(&x, v.data.data(), 4);
        return std::to_string(x);
    }
    std::string s(v.data.begin(), v.data.end());
    if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

bool ProductStore::isInstalled(const std::string& code) {
    return isBracedGuid(code) && value(code, "ProductCode").has_value();
}

void ProductStore::registerProduct(Journal& j, const ProductRecord& r) {
    const std::string props = propertiesKey(r.productCode);
    const auto hklm = Hive::LocalMachine;
    const std::uint32_t v64 = KEY_WOW64_64KEY;
    auto put = [&](std::uint32_t view, const std::string& key, const char* name,
                   const std::string& text) {
        if (j.setValue(hklm, view, key, name, REG_SZ, sz(text)) != 0) {
            throw Error("cannot register the product (" + std::string(name) + ")", 1603);
        }
    };
    auto putDword = [&](std::uint32_t view, const std::string& key, const char* name,
                        std::uint32_t x) {
        if (j.setValue(hklm, view, key, name, REG_DWORD, dword(x)) != 0) {
            throw Error("cannot register the product (" + std::string(name) + ")", 1603);
        }
    };
    const std::uint32_t major = number(r.version);
    const auto dot = r.version.find('.');
    const std::uint32_t minor = dot == std::string::npos ? 0 : number(r.version.substr(dot + 1));
    const std::uint32_t packed = (major << 24) | ((minor & 0xFF) << 16);
    for (const auto& [view, key] : {std::pair{v64, props},
                                    std::pair{r.registryView, kUninstall + r.productCode}}) {
        put(view, key, "DisplayName", r.name);
        put(view, key, "DisplayVersion", r.version);
        put(view, key, "Publisher", r.publisher);
        put(view, key, "InstallLocation", r.installLocation);
        put(view, key, "InstallDate", r.installDate);
        put(view, key, "InstallSource", r.installSource);
        put(view, key, "UninstallString", "MsiExec.exe /X" + r.productCode);
        put(view, key, "ModifyPath", "MsiExec.exe /X" + r.productCode);
        putDword(view, key, "WindowsInstaller", 1);
        putDword(view, key, "Version", packed);
        putDword(view, key, "VersionMajor", major);
        putDword(view, key, "VersionMinor", minor);
        putDword(view, key, "Language", number(r.language));
        putDword(view, key, "EstimatedSize", r.estimatedSizeKb);
        if (!r.productIcon.empty()) put(view, key, "DisplayIcon", r.productIcon);
        if (!r.readme.empty()) put(view, key, "Readme", r.readme);
        if (!r.helpLink.empty()) put(view, key, "HelpLink", r.helpLink);
        if (!r.urlInfoAbout.empty()) put(view, key, "URLInfoAbout", r.urlInfoAbout);
        if (!r.comments.empty()) put(view, key, "Comments", r.comments);
        if (!r.contact.empty()) put(view, key, "Contact", r.contact);
    }
    put(v64, props, "ProductCode", r.productCode);
    put(v64, props, "UpgradeCode", r.upgradeCode);
    put(v64, props, "PackageCode", r.packageCode);
    put(v64, props, "LocalPackage", r.localPackage);
    put(v64, props, "ProductIcon", r.productIcon);
    put(v64, props, "AssignmentType", "1");
    put(v64, props, "PackageName", r.installSource.substr(r.installSource.find_last_of('\\') + 1));
    putDword(v64, props, "UninstallView", r.registryView);
    if (isBracedGuid(r.upgradeCode)) {
        put(v64, std::string(kUpgradeCodes) + "\\" + squishGuid(r.upgradeCode),
            squishGuid(r.productCode).c_str(), "");
    }
}

void ProductStore::unregisterProduct(Journal& j, const std::string& code) {
    const auto hklm = Hive::LocalMachine;
    const std::string upgrade = value(code, "UpgradeCode").value_or("");
    const std::uint32_t view = number(value(code, "UninstallView").value_or("0"));
    if (isBracedGuid(upgrade)) {
        const std::string key = std::string(kUpgradeCodes) + "\\" + squishGuid(upgrade);
        j.deleteValue(hklm, KEY_WOW64_64KEY, key, squishGuid(code));
        j.deleteKeyIfEmpty(hklm, KEY_WOW64_64KEY, key);
    }
    if (view != 0) j.deleteTree(hklm, view, kUninstall + code);
    j.deleteTree(hklm, KEY_WOW64_64KEY, std::string(kProducts) + "\\" + squishGuid(code));
}

UINT ProductStore::info(const std::string& code, const std::string& property, std::string& out) {
    out.clear();
    if (!isBracedGuid(code)) return 87;  // ERROR_INVALID_PARAMETER
    const auto it = std::find_if(std::begin(kInfo), std::end(kInfo),
                                 [&](const InfoName& n) { return property == n.property; });
    if (!isInstalled(code)) return kUnknownProduct;
    if (it == std::end(kInfo)) return kUnknownProperty;
    out = value(code, it->value).value_or("");
    return kSuccess;
}

UINT ProductStore::product(unsigned index, std::string& code) {
    RegistryStore& reg = machine_.registry();
    RegKey key;
    std::vector<std::string> names;
    if (reg.openKey(RegKey::root(Hive::LocalMachine), kProducts, KEY_READ | KEY_WOW64_64KEY,
                    &key) == 0) {
        reg.subKeyNames(key, &names);
    }
    std::vector<std::string> codes;
    for (const auto& n : names) {
        if (const std::string g = unsquishGuid(n); !g.empty() && isInstalled(g)) codes.push_back(g);
    }
    if (index >= codes.size()) return kNoMoreItems;
    code = codes[index];
    return kSuccess;
}

UINT ProductStore::related(const std::string& upgradeCode, unsigned index, std::string& code) {
    if (!isBracedGuid(upgradeCode)) return 87;
    RegistryStore& reg = machine_.registry();
    RegKey key;
    std::vector<RegValue> values;
    if (reg.openKey(RegKey::root(Hive::LocalMachine),
                    std::string(kUpgradeCodes) + "\\" + squishGuid(upgradeCode),
                    KEY_READ | KEY_WOW64_64KEY, &key) == 0) {
        reg.values(key, &values);
    }
    std::vector<std::string> codes;
    for (const auto& v : values) {
        if (const std::string g = unsquishGuid(v.name); !g.empty() && isInstalled(g)) {
            codes.push_back(g);
        }
    }
    if (index >= codes.size()) return kNoMoreItems;
    code = codes[index];
    return kSuccess;
}

}  // namespace machine::msi
