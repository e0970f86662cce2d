#pragma once
// The machine's registry: hives kept in SQLite databases under the machine
// root, reached with the semantics of the Win32 registry functions. Every
// call is one transaction and returns a Win32 result code.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/winreg.h"

namespace machine {

enum class Hive { ClassesRoot, CurrentUser, LocalMachine, Users };

// "HKEY_LOCAL_MACHINE" ...; parseHive accepts those and HKLM, HKCU, HKCR,
// HKU in any case.
const char* hiveName(Hive hive) noexcept;
const char* hiveShortName(Hive hive) noexcept;
bool parseHive(std::string_view text, Hive* hive) noexcept;

// Whether this program is a 32-bit one. The installer is, by build setting,
// whatever the host's word size; tools may say otherwise.
bool processIs32Bit() noexcept;
void setProcessIs32Bit(bool is32) noexcept;

// One open key. Copyable; holds no database resources. A key removed after
// it was opened answers ERROR_KEY_DELETED.
struct RegKey {
    Hive hive = Hive::LocalMachine;
    std::string path;           // as the caller named it, below the hive
    std::uint32_t access = KEY_ALL_ACCESS;
    std::uint32_t view = 0;     // 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY
    // Storage locations: [0] the user's part (HKCU, HKU, HKCR's user
    // classes), [1] the machine's part (HKLM, HKCR's machine classes); id 0
    // when the key has no part there.
    std::int64_t ids[2] = {0, 0};

    static RegKey root(Hive hive) noexcept;
    bool isRoot() const noexcept { return path.empty(); }
    std::string fullName() const;  // "HKEY_LOCAL_MACHINE\SOFTWARE\..."
};

struct RegValue {
    std::string name;
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
};

struct RegKeyInfo {
    std::uint32_t subKeys = 0;
    std::uint32_t maxSubKeyLen = 0;
    std::uint32_t values = 0;
    std::uint32_t maxValueNameLen = 0;
    std::uint32_t maxValueLen = 0;
};

// Limits Windows applies.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxKeyDepth = 512;
inline constexpr std::size_t kMaxValueNameLength = 16383;
// Ours: values are settings, not files.
inline constexpr std::size_t kMaxValueDataSize = 4u << 20;

class RegistryStore {
public:
    // Opens (creating when missing) the hive databases in `dir`. `machine64`
    // says whether the machine redirects a 32-bit view; `userSid` names the
    // current user's hive below HKU.
    RegistryStore(const std::filesystem::path& dir, bool machine64, std::string userSid);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    void setUserSid(std::string sid);
    void setMachine64(bool machine64);
    const std::string& userSid() const noexcept { return userSid_; }
    bool machine64() const noexcept { return machine64_; }

    // RegOpenKeyEx: 2 when the key is missing; 1009 (never 2) when the hive
    // is damaged; 1010 for a path deeper than kMaxKeyDepth.
    long openKey(const RegKey& parent, std::string_view subKey, std::uint32_t access, RegKey* out);
    // RegCreateKeyEx: creates every missing level; *created tells whether
    // the last level is new.
    long createKey(const RegKey& parent, std::string_view subKey, std::uint32_t access,
                   RegKey* out, bool* created = nullptr);
    // RegQueryValueEx: with a null `data` only *type and *size are set; a
    // buffer smaller than the value gives 234 with *size set to the need.
    long queryValue(const RegKey& key, std::string_view name, std::uint32_t* type, void* data,
                    std::uint32_t* size);
    // Convenience: the whole value.
    long getValue(const RegKey& key, std::string_view name, RegValue* out);
    // RegSetValueEx: the bytes are kept exactly as given.
    long setValue(const RegKey& key, std::string_view name, std::uint32_t type, const void* data,
                  std::uint32_t size);
    long deleteValue(const RegKey& key, std::string_view name);
    // RegDeleteKeyEx: 5 when the key has subkeys or is a hive's root.
    long deleteKey(const RegKey& parent, std::string_view subKey, std::uint32_t view = 0);
    // RegDeleteTree: the key, its values and every subkey.
    long deleteTree(const RegKey& parent, std::string_view subKey, std::uint32_t view = 0);
    // RegEnumKeyEx / RegEnumValue in case-insensitive name order; 259 past
    // the end; 234 when *nameSize (characters, with terminator) is short.
    long enumKey(const RegKey& key, std::uint32_t index, std::string* name);
    long enumValue(const RegKey& key, std::uint32_t index, RegValue* out);
    long queryInfo(const RegKey& key, RegKeyInfo* info);

    // Every subkey name / value, sorted; for tools.
    long subKeyNames(const RegKey& key, std::vector<std::string>* names);
    long values(const RegKey& key, std::vector<RegValue>* values);

private:
    struct Db;
    struct Location;
    long resolve(const RegKey& parent, std::string_view subKey, std::uint32_t access,
                 bool create, RegKey* out, bool* created);
    std::vector<Location> locations(const RegKey& key);
    std::vector<std::pair<Db*, std::int64_t>> targets(const RegKey& key, long* err);

    std::mutex mutex_;
    bool machine64_;
    std::string userSid_;
    std::unique_ptr<Db> users_;
    std::unique_ptr<Db> local_;
};

}  // namespace machine
