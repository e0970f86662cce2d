#include "base/registry.h"

#include <cstring>
#include <sstream>

#include "base/errors.h"
#include "base/logger.h"
#include "machine/machine.h"

namespace {

machine::RegistryStore& store() { return machine::Machine::current().registry(); }

// "<operation> (<key path>\<value>) error[: <reason>]"
std::string message(std::string_view operation, const std::string& path, std::string_view name,
                    std::string_view reason = {}) {
    std::string m(operation);
    m += " (";
    m += path;
    if (!name.empty()) {
        m += '\\';
        m += name;
    }
    m += ") error";
    if (!reason.empty()) {
        m += ": ";
        m += reason;
    }
    return m;
}

// Thrown at the operation's own place; the machine's registry stands in for
// the system library whose messages describe the code.
[[noreturn]] void throwSys(std::string_view operation, const std::string& path,
                           std::string_view name, long code,
                           const SourceLocation& where = SourceLocation::caller()) {
    throw KdsError<SysError>(
        SysError(message(operation, path, name), static_cast<unsigned long>(code), "System error",
                 reinterpret_cast<const void*>(&store)),
        where);
}

[[noreturn]] void throwLogic(std::string_view operation, const std::string& path,
                             std::string_view name, std::string_view reason,
                             const SourceLocation& where = SourceLocation::caller()) {
    throw KdsError<std::runtime_error>(message(operation, path, name, reason), where);
}

std::string hexOf(const std::vector<std::uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace

Registry::Registry(machine::RegKey key, bool owned)
    : key_(std::move(key)), owned_(owned), path_(key_.fullName()) {}

Registry Registry::predefined(machine::Hive hive, std::uint32_t view) {
    machine::RegKey k = machine::RegKey::root(hive);
    k.view = view & KEY_WOW64_RES;
    return Registry(std::move(k), false);
}

Registry Registry::classesRoot(std::uint32_t view) {
    return predefined(machine::Hive::ClassesRoot, view);
}
Registry Registry::currentUser(std::uint32_t view) {
    return predefined(machine::Hive::CurrentUser, view);
}
Registry Registry::localMachine(std::uint32_t view) {
    return predefined(machine::Hive::LocalMachine, view);
}
Registry Registry::users(std::uint32_t view) { return predefined(machine::Hive::Users, view); }

Registry Registry::open(const Registry& parent, std::string_view subkey, Mode mode) {
    machine::RegKey out;
    const std::uint32_t access = KEY_READ | (mode == Write ? KEY_WRITE : 0) | parent.key_.view;
    if (long rc = store().openKey(parent.key_, subkey, access, &out); rc != 0) {
        throwSys("open key", parent.path_, subkey, rc);
    }
    return Registry(std::move(out), true);
}

Registry Registry::create(const Registry& parent, std::string_view subkey) {
    machine::RegKey out;
    bool created = false;
    const std::uint32_t access = KEY_READ | KEY_WRITE | parent.key_.view;
    if (long rc = store().createKey(parent.key_, subkey, access, &out, &created); rc != 0) {
        throwSys("create key", parent.path_, subkey, rc);
    }
    Registry r(std::move(out), true);
    if (created) {
        KDS_TRACE("Created [" << r.path_ << "] key");
    }
    return r;
}

bool Registry::keyExists(const Registry& parent, std::string_view subkey) noexcept {
    try {
        machine::RegKey out;
        return store().openKey(parent.key_, subkey, KEY_READ | parent.key_.view, &out) == 0;
    } catch (...) {
        return false;
    }
}

Registry Registry::valueOwner(std::string_view name, std::string* valueName, Mode mode) const {
    const auto sep = name.find_last_of("\\/");
    if (sep == std::string_view::npos) {
        *valueName = std::string(name);
        return *this;
    }
    *valueName = std::string(name.substr(sep + 1));
    std::string folder(name.substr(0, sep));
    for (char& c : folder) {
        if (c == '/') c = '\\';
    }
    if (folder.empty() || folder == ".") {
        return *this;
    }
    return open(*this, folder, mode);
}

Registry::Value Registry::getValue(std::string_view name) const {
    std::string valueName;
    const Registry owner = valueOwner(name, &valueName, Read);
    // Size first, then read; a value that grew in between is read again.
    std::uint32_t size = 0;
    std::uint32_t type = 0;
    long rc = store().queryValue(owner.key_, valueName, &type, nullptr, &size);
    Value v;
    while (rc == 0) {
        v.data.resize(size);
        std::uint32_t got = size;
        rc = store().queryValue(owner.key_, valueName, &type, v.data.data(), &got);
        if (rc == static_cast<long>(winerr::MoreData)) {
            size = got;
            rc = 0;
            continue;
        }
        if (rc == 0) {
            v.data.resize(got);
            v.type = type;
            return v;
        }
    }
    throwSys("query value", owner.path_, valueName, rc);
}

std::uint32_t Registry::getDword(std::string_view name) const {
    const Value v = getValue(name);
    if (v.type != REG_DWORD) throwLogic("query dword value", path_, name, "wrong type");
    if (v.data.size() != 4) throwLogic("query dword value", path_, name, "wrong size");
    std::uint32_t out;
    std::memcpy(&out, v.data.data(), 4);
    return out;
}

std::uint64_t Registry::getQword(std::string_view name) const {
    const Value v = getValue(name);
    if (v.type != REG_QWORD) throwLogic("query qword value", path_, name, "wrong type");
    if (v.data.size() != 8) throwLogic("query qword value", path_, name, "wrong size");
    std::uint64_t out;
    std::memcpy(&out, v.data.data(), 8);
    return out;
}

std::string Registry::getString(std::string_view name) const {
    const Value v = getValue(name);
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) {
        throwLogic("query string value", path_, name, "wrong type");
    }
    // The stored size counts: a text may lack its terminator or carry NULs
    // of its own, and only the terminator is not part of the text.
    std::string s(v.data.begin(), v.data.end());
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::string Registry::getString(std::string_view name, const std::string& fallback) const noexcept {
    try {
        return getString(name);
    } catch (...) {
        return fallback;
    }
}

std::vector<std::string> Registry::getMultiString(std::string_view name) const {
    const Value v = getValue(name);
    if (v.type != REG_MULTI_SZ) throwLogic("query multi-string value", path_, name, "wrong type");
    std::vector<std::string> out;
    std::string cur;
    for (std::uint8_t b : v.data) {
        if (b == 0) {
            if (cur.empty()) break;
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += static_cast<char>(b);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::vector<std::uint8_t> Registry::getBinary(std::string_view name) const {
    Value v = getValue(name);
    if (v.type != REG_BINARY) throwLogic("query binary value", path_, name, "wrong type");
    return std::move(v.data);
}

bool Registry::exists(std::string_view name, std::uint32_t* type) const noexcept {
    try {
        std::string valueName;
        const Registry owner = valueOwner(name, &valueName, Read);
        std::uint32_t t = 0;
        std::uint32_t size = 0;
        if (store().queryValue(owner.key_, valueName, &t, nullptr, &size) != 0) return false;
        if (type) *type = t;
        return true;
    } catch (...) {
        return false;
    }
}

void Registry::setValue(std::string_view name, std::uint32_t type, const void* data,
                        std::uint32_t size) const {
    std::string valueName;
    const Registry owner = valueOwner(name, &valueName, Write);
    if (long rc = store().setValue(owner.key_, valueName, type, data, size); rc != 0) {
        throwSys("set value", owner.path_, valueName, rc);
    }
}

void Registry::setDword(std::string_view name, std::uint32_t value) const {
    std::string valueName;
    const Registry owner = valueOwner(name, &valueName, Write);
    if (long rc = store().setValue(owner.key_, valueName, REG_DWORD, &value, 4); rc != 0) {
        throwSys("set dword value", owner.path_, valueName, rc);
    }
    KDS_TRACE("Set [" << owner.path_ << "\\" << valueName << "]=" << value);
}

void Registry::setQword(std::string_view name, std::uint64_t value) const {
    std::string valueName;
    const Registry owner = valueOwner(name, &valueName, Write);
    if (long rc = store().setValue(owner.key_, valueName, REG_QWORD, &value, 8); rc != 0) {
        throwSys("set qword value", owner.path_, valueName, rc);
    }
    KDS_TRACE("Set [" << owner.path_ << "\\" << valueName << "]=" << value);
}

void Registry::setString(std::string_view name, std::string_view value, bool expand) const {
    std::string valueName;
    const Registry owner = valueOwner(name, &valueName, Write);
    std::string data(value);
    data += '\0';
    if (long rc = store().setValue(owner.key_, valueName, expand ? REG_EXPAND_SZ : REG_SZ,
                                   data.data(), static_cast<std::uint32_t>(data.size()));
        rc != 0) {
        throwSys("set string value", owner.path_, valueName, rc);
    }
    KDS_TRACE("Set [" << owner.path_ << "\\" << valueName << "]=" << value);
}

void Registry::setMultiString(std::string_view name, const std::vector<std::string>& value) const {
    std::string valueName;
    const Registry owner = valueOwner(name, &valueName, Write);
    std::string data;
    for (const auto& s : value) {
        data += s;
        data += '\0';
    }
    data += '\0';
    if (long rc = store().setValue(owner.key_, valueName, REG_MULTI_SZ, data.data(),
                                   static_cast<std::uint32_t>(data.size()));
        rc != 0) {
        throwSys("set multi-string value", owner.path_, valueName, rc);
    }
    KDS_TRACE("Set [" << owner.path_ << "\\" << valueName << "]=(" << value.size()
                      << " strings)");
}

void Registry::setBinary(std::string_view name, const std::vector<std::uint8_t>& value) const {
    std::string valueName;
    const Registry owner = valueOwner(name, &valueName, Write);
    if (long rc = store().setValue(owner.key_, valueName, REG_BINARY, value.data(),
                                   static_cast<std::uint32_t>(value.size()));
        rc != 0) {
        throwSys("set binary value", owner.path_, valueName, rc);
    }
    if (Logger::instance().threshold() <= LogLevel::Trace) {
        const std::string hex = hexOf(value);
        if (hex.size() > 1024) {
            KDS_TRACE("Set [" << owner.path_ << "\\" << valueName << "]=[" << hex.substr(0, 1024)
                              << "...]; length=" << hex.size());
        } else {
            KDS_TRACE("Set [" << owner.path_ << "\\" << valueName << "]=[" << hex << "]");
        }
    }
}

void Registry::deleteValue(std::string_view name) const {
    std::string valueName;
    const Registry owner = valueOwner(name, &valueName, Write);
    if (long rc = store().deleteValue(owner.key_, valueName); rc != 0) {
        throwSys("delete value", owner.path_, valueName, rc);
    }
    KDS_TRACE("Deleted [" << owner.path_ << "\\" << valueName << "] value");
}

std::vector<std::string> Registry::getSubkeyNames() const {
    // The names RegEnumKeyEx would give from index 0 up, read in one call.
    std::vector<std::string> names;
    if (long rc = store().subKeyNames(key_, &names); rc != 0) {
        throwSys("enum subkeys", path_, "index 0", rc);
    }
    return names;
}

std::vector<std::string> Registry::getValueNames() const {
    std::vector<machine::RegValue> values;
    if (long rc = store().values(key_, &values); rc != 0) {
        throwSys("enum values", path_, "", rc);
    }
    std::vector<std::string> names;
    for (auto& v : values) names.push_back(std::move(v.name));
    return names;
}

void Registry::deleteSubkey(std::string_view subkey, bool recursive) const {
    const long rc = recursive ? store().deleteTree(key_, subkey, key_.view)
                              : store().deleteKey(key_, subkey, key_.view);
    if (rc != 0) {
        throwSys(recursive ? "delete key tree" : "delete key", path_, subkey, rc);
    }
    KDS_TRACE("Deleted [" << path_ << "\\" << subkey << "] key");
}

const char* Registry::typeName(std::uint32_t type) noexcept {
    switch (type) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
        case REG_LINK: return "REG_LINK";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_RESOURCE_LIST: return "REG_RESOURCE_LIST";
        case REG_FULL_RESOURCE_DESCRIPTOR: return "REG_FULL_RESOURCE_DESCRIPTOR";
        case REG_RESOURCE_REQUIREMENTS_LIST: return "REG_RESOURCE_REQUIREMENTS_LIST";
        case REG_QWORD: return "REG_QWORD";
        default: return "Unknown";
    }
}
