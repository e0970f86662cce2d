#pragma once
// One open registry key, with the Windows registry's semantics over the
// machine's registry. Failing calls throw SysError with the Win32 code;
// wrong types and sizes throw std::runtime_error; both through KdsError.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include <vector>

#include "machine/registry_store.h"
#include "machine/winreg.h"

class Registry {
public:
    enum Mode { Read, Write };

    struct Value {
        std::uint32_t type = REG_NONE;
        std::vector<std::uint8_t> data;
    };

    // The predefined roots (not owned); `view` is 0, KEY_WOW64_32KEY or
    // KEY_WOW64_64KEY and is added to every access made through the key.
    static Registry classesRoot(std::uint32_t view = 0);
    static Registry currentUser(std::uint32_t view = 0);
    static Registry localMachine(std::uint32_t view = 0);
    static Registry users(std::uint32_t view = 0);

    // Opens `subkey` below `parent` with KEY_READ, plus KEY_WRITE for Write,
    // in the parent's view. Throws SysError "open key".
    static Registry open(const Registry& parent, std::string_view subkey, Mode mode = Read);
    // Opens or creates `subkey` for writing. Throws SysError "create key".
    static Registry create(const Registry& parent, std::string_view subkey);
    // Whether `subkey` can be opened for reading; never throws.
    static bool keyExists(const Registry& parent, std::string_view subkey) noexcept;

    Registry(const Registry&) = default;
    Registry& operator=(const Registry&) = default;
    Registry(Registry&&) noexcept = default;
    Registry& operator=(Registry&&) noexcept = default;
    ~Registry() = default;

    // Value names may carry a subkey part, "sub\key\Name" (or with "/"):
    // the value Name of the subkey sub\key is meant; "." is no subkey.
    Value getValue(std::string_view name) const;
    std::uint32_t getDword(std::string_view name) const;
    std::uint64_t getQword(std::string_view name) const;
    // REG_SZ or REG_EXPAND_SZ, cut at the returned size and at the first
    // NUL; the text need not carry a terminator.
    std::string getString(std::string_view name) const;
    std::string getString(std::string_view name, const std::string& fallback) const noexcept;
    std::vector<std::string> getMultiString(std::string_view name) const;
    std::vector<std::uint8_t> getBinary(std::string_view name) const;
    bool exists(std::string_view name, std::uint32_t* type = nullptr) const noexcept;

    void setDword(std::string_view name, std::uint32_t value) const;
    void setQword(std::string_view name, std::uint64_t value) const;
    void setString(std::string_view name, std::string_view value, bool expand = false) const;
    void setMultiString(std::string_view name, const std::vector<std::string>& value) const;
    void setBinary(std::string_view name, const std::vector<std::uint8_t>& value) const;
    void setValue(std::string_view name, std::uint32_t type, const void* data,
                  std::uint32_t size) const;
    void deleteValue(std::string_view name) const;

    std::vector<std::string> getSubkeyNames() const;
    std::vector<std::string> getValueNames() const;
    // Deletes a subkey; with `recursive` its whole tree, otherwise only an
    // empty key (a key with subkeys gives access denied, 5).
    void deleteSubkey(std::string_view subkey, bool recursive = false) const;

    const std::string& path() const noexcept { return path_; }
    std::uint32_t view() const noexcept { return key_.view; }
    bool owned() const noexcept { return owned_; }
    const machine::RegKey& key() const noexcept { return key_; }

    // "REG_SZ", ...; "Unknown" for any other type.
    static const char* typeName(std::uint32_t type) noexcept;

private:
    Registry(machine::RegKey key, bool owned);
    static Registry predefined(machine::Hive hive, std::uint32_t view);
    // The key that holds `name`'s value and the bare value name.
    Registry valueOwner(std::string_view name, std::string* valueName, Mode mode) const;

    machine::RegKey key_;
    bool owned_ = false;
    std::string path_;
};
