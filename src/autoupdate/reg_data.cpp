#include "autoupdate/reg_data.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/logger.h"
#include "machine/data_protection.h"
#include "machine/machine.h"

namespace au {

namespace {

using machine::DataProtection;

struct Location {
    bool currentUser;
    const char* key;
};

constexpr Location kLocations[location::Count] = {
    {false, "SOFTWARE\\KovaSoft\\Kova Update\\Policy"},
    {false, "SOFTWARE\\KovaSoft\\Kova Update\\Policy\\kucheck"},
    {true, "SOFTWARE\\KovaSoft\\Kova Update\\Policy"},
    {false, "SOFTWARE\\KovaSoft"},
};

const Location& locationOf(std::uint32_t location) {
    if (location >= location::Count) {
        KDS_THROW(std::logic_error, "unknown reg location");
    }
    return kLocations[location];
}

[[noreturn]] void conversionFailed(const char* what, unsigned long code) {
    KDS_THROW(std::runtime_error, std::string(what) + " failed, sysError=" + std::to_string(code));
}

std::vector<std::uint8_t> bytesOf(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<std::uint8_t> encrypt(std::uint32_t value, DataProtection::Scope scope) {
    std::vector<std::uint8_t> plain = bytesOf(value);
    try {
        std::vector<std::uint8_t> blob =
            DataProtection(machine::Machine::current()).protect(plain, scope);
        OPENSSL_cleanse(plain.data(), plain.size());
        return blob;
    } catch (const machine::Error& e) {
        OPENSSL_cleanse(plain.data(), plain.size());
        conversionFailed("encryption", e.code());
    }
}

std::uint32_t decrypt(const std::vector<std::uint8_t>& blob) {
    std::vector<std::uint8_t> plain;
    try {
        plain = DataProtection(machine::Machine::current()).unprotect(blob);
    } catch (const machine::Error& e) {
        conversionFailed("decryption", e.code());
    }
    const bool rightSize = plain.size() == 4;
    std::uint32_t value = 0;
    if (rightSize) {
        value = static_cast<std::uint32_t>(plain[0]) | static_cast<std::uint32_t>(plain[1]) << 8 |
                static_cast<std::uint32_t>(plain[2]) << 16 |
                static_cast<std::uint32_t>(plain[3]) << 24;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!rightSize) {
        KDS_THROW(std::runtime_error, "decrypted data has wrong size");
    }
    return value;
}

std::string binary2string(const std::vector<std::uint8_t>& blob) {
    if (blob.empty()) return {};
    std::size_t size = 0;
    if (const unsigned long rc =
            machine::binaryToBase64(blob.data(), blob.size(), nullptr, &size)) {
        conversionFailed("binary2string (phase1)", rc);
    }
    std::string text(size, '\0');
    if (const unsigned long rc =
            machine::binaryToBase64(blob.data(), blob.size(), text.data(), &size)) {
        conversionFailed("binary2string (phase2)", rc);
    }
    text.resize(size);
    return text;
}

std::vector<std::uint8_t> string2binary(const std::string& text) {
    if (text.empty()) return {};
    std::size_t size = 0;
    if (const unsigned long rc =
            machine::base64ToBinary(text.data(), text.size(), nullptr, &size)) {
        conversionFailed("string2binary (phase1)", rc);
    }
    std::vector<std::uint8_t> blob(size);
    if (const unsigned long rc =
            machine::base64ToBinary(text.data(), text.size(), blob.data(), &size)) {
        conversionFailed("string2binary (phase2)", rc);
    }
    blob.resize(size);
    return blob;
}

}  // namespace

const char* locationRootName(std::uint32_t location) {
    return locationOf(location).currentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

const char* locationKey(std::uint32_t location) { return locationOf(location).key; }

SettingDescriptor RegData::effective(const SettingDescriptor& descriptor) const noexcept {
    SettingDescriptor d = descriptor;
    if (currentLayout_ == 0) {
        // Older components keep everything plain, one key up.
        if (d.location == location::PolicyKucheck) d.location = location::Policy;
        if (d.encryptionType == encryption::MachineBase64) d.encryptionType = encryption::None;
    }
    return d;
}

const Registry& RegData::key(std::uint32_t location, Registry::Mode mode) {
    const Location& where = locationOf(location);
    std::optional<Registry>& slot = keys_[2 * location + (mode == Registry::Write ? 1 : 0)];
    if (!slot) {
        const Registry root = where.currentUser ? Registry::currentUser(KEY_WOW64_32KEY)
                                                : Registry::localMachine(KEY_WOW64_32KEY);
        slot = Registry::open(root, where.key, mode);
    }
    return *slot;
}

std::uint32_t RegData::getValue(const SettingDescriptor& descriptor) {
    try {
        const SettingDescriptor d = effective(descriptor);
        const Registry& k = key(d.location, Registry::Read);
        switch (d.encryptionType) {
            case encryption::None: return k.getDword(d.valueName);
            case encryption::User: return decrypt(k.getBinary(d.valueName));
            case encryption::MachineBase64: return decrypt(string2binary(k.getString(d.valueName)));
            default: KDS_THROW(std::logic_error, "unknown encryptionType");
        }
    } catch (const std::exception& e) {
        KDS_ERROR("getValue(DWORD) failed: " << e.what());
        throw;
    }
}

void RegData::setValue(const SettingDescriptor& descriptor, std::uint32_t value) {
    try {
        const SettingDescriptor d = effective(descriptor);
        const Registry& k = key(d.location, Registry::Write);
        switch (d.encryptionType) {
            case encryption::None: k.setDword(d.valueName, value); break;
            case encryption::User:
                k.setBinary(d.valueName, encrypt(value, DataProtection::Scope::User));
                break;
            case encryption::MachineBase64:
                k.setString(d.valueName,
                            binary2string(encrypt(value, DataProtection::Scope::LocalMachine)));
                break;
            default: KDS_THROW(std::logic_error, "unknown encryptionType");
        }
    } catch (const std::exception& e) {
        KDS_ERROR("setValue(DWORD) failed: " << e.what());
        throw;
    }
}

}  // namespace au
