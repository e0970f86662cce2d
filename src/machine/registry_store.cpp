#include "machine/registry_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "machine/machine.h"

namespace machine {

namespace {

// Win32 codes this layer answers with.
constexpr long kOk = 0;
constexpr long kFileNotFound = 2;
constexpr long kAccessDenied = 5;
constexpr long kNotEnoughMemory = 8;
constexpr long kInvalidParameter = 87;
constexpr long kBadPathname = 161;
constexpr long kMoreData = 234;
constexpr long kNoMoreItems = 259;
constexpr long kBadDb = 1009;
constexpr long kBadKey = 1010;
constexpr long kRegistryCorrupt = 1015;
constexpr long kKeyDeleted = 1018;
constexpr long kRegistryIoFailed = 1016;

#ifndef KOVA_PROCESS_32BIT
#define KOVA_PROCESS_32BIT 1
#endif
bool gProcessIs32Bit = KOVA_PROCESS_32BIT != 0;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

std::string join(const std::vector<std::string>& parts, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '\\';
        out += parts[i];
    }
    return out;
}

long sqliteToWin32(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_NOMEM: return kNotEnoughMemory;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return kBadDb;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: return kAccessDenied;
        default: return kRegistryIoFailed;
    }
}

// Splits a key path at backslashes. A trailing backslash is allowed; an
// empty component or one longer than 255 characters is not, nor a path
// deeper than Windows' 512 levels.
long splitKeyPath(std::string_view path, std::vector<std::string>* out) {
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    if (path.empty()) return kOk;
    std::size_t start = 0;
    while (true) {
        const auto end = path.find('\\', start);
        const auto part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty()) return kBadPathname;
        if (part.size() > kMaxKeyNameLength) return kInvalidParameter;
        if (part.find('\0') != std::string_view::npos) return kInvalidParameter;
        if (out->size() >= kMaxKeyDepth) return kBadKey;
        out->emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return kOk;
}

class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, std::string_view v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindBlob(int i, const void* p, std::size_t n) {
        // A zero-length value is an empty blob, not NULL.
        static const char empty = 0;
        sqlite3_bind_blob(s_, i, n == 0 ? &empty : p, static_cast<int>(n), SQLITE_TRANSIENT);
        return *this;
    }
    int step() { return sqlite3_step(s_); }
    std::int64_t i64(int col) { return sqlite3_column_int64(s_, col); }
    std::string text(int col) {
        const auto* p = sqlite3_column_text(s_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
                 : std::string();
    }
    std::vector<std::uint8_t> blob(int col) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s_, col));
        return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
    }

private:
    sqlite3_stmt* s_;
};

}  // namespace

bool processIs32Bit() noexcept { return gProcessIs32Bit; }
void setProcessIs32Bit(bool is32) noexcept { gProcessIs32Bit = is32; }

const char* hiveName(Hive hive) noexcept {
    switch (hive) {
        case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
        case Hive::CurrentUser: return "HKEY_CURRENT_USER";
        case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
        case Hive::Users: return "HKEY_USERS";
    }
    return "";
}

const char* hiveShortName(Hive hive) noexcept {
    switch (hive) {
        case Hive::ClassesRoot: return "HKCR";
        case Hive::CurrentUser: return "HKCU";
        case Hive::LocalMachine: return "HKLM";
        case Hive::Users: return "HKU";
    }
    return "";
}

bool parseHive(std::string_view text, Hive* hive) noexcept {
    for (Hive h : {Hive::ClassesRoot, Hive::CurrentUser, Hive::LocalMachine, Hive::Users}) {
        if (iequals(text, hiveName(h)) || iequals(text, hiveShortName(h))) {
            *hive = h;
            return true;
        }
    }
    return false;
}

RegKey RegKey::root(Hive hive) noexcept {
    RegKey k;
    k.hive = hive;
    return k;
}

std::string RegKey::fullName() const {
    return path.empty() ? std::string(hiveName(hive)) : std::string(hiveName(hive)) + "\\" + path;
}

// One hive database and its prepared statements.
struct RegistryStore::Db {
    sqlite3* db = nullptr;
    sqlite3_stmt* findKey = nullptr;
    sqlite3_stmt* keyExists = nullptr;
    sqlite3_stmt* insertKey = nullptr;
    sqlite3_stmt* hasChild = nullptr;
    sqlite3_stmt* getValue = nullptr;
    sqlite3_stmt* upsertValue = nullptr;
    sqlite3_stmt* deleteValue = nullptr;
    sqlite3_stmt* enumKey = nullptr;
    sqlite3_stmt* enumValue = nullptr;
    sqlite3_stmt* allKeys = nullptr;
    sqlite3_stmt* allValues = nullptr;
    sqlite3_stmt* deleteKeyValues = nullptr;
    sqlite3_stmt* deleteKey = nullptr;
    sqlite3_stmt* deleteTreeValues = nullptr;
    sqlite3_stmt* deleteTreeKeys = nullptr;
    sqlite3_stmt* beginRead = nullptr;
    sqlite3_stmt* beginWrite = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;

    explicit Db(const std::filesystem::path& file) {
        // A hive that was there but holds nothing lost its content: an
        // empty database in its place would read as a machine without keys.
        std::error_code ec;
        if (std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) == 0 && !ec) {
            throw Error("registry hive " + file.string() + " is empty: the registry is damaged",
                        static_cast<unsigned long>(kRegistryCorrupt));
        }
        int rc = open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") != 1) {
            try {
                setUp();
            } catch (const Error&) {
                sqlite3_close(db);
                db = nullptr;
                if (!std::filesystem::exists(file, ec)) throw;
                rc = SQLITE_READONLY;
            }
        }
        if (rc != SQLITE_OK || sqlite3_db_readonly(db, "main") == 1) {
            // A hive that cannot be written can still be read: a read-only
            // machine stays inspectable, and writes answer 5.
            sqlite3_close(db);
            db = nullptr;
            int ro = open(file, SQLITE_OPEN_READONLY);
            if (ro == SQLITE_OK && !readable()) {
                // A reader that may not create the index beside a hive
                // that no writer has open (no log to replay) reads the
                // file as it is.
                std::error_code wal;
                if (!std::filesystem::exists(file.string() + "-wal", wal)) {
                    sqlite3_close(db);
                    db = nullptr;
                    ro = sqlite3_open_v2(("file:" + uriPath(file) + "?immutable=1").c_str(), &db,
                                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI |
                                             SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                                         nullptr);
                }
            }
            if (ro != SQLITE_OK) {
                const std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
                sqlite3_close(db);
                db = nullptr;
                throw Error("cannot open registry hive " + file.string() + ": " + msg,
                            static_cast<unsigned long>(sqliteToWin32(rc != SQLITE_OK ? rc : ro)));
            }
            sqlite3_busy_timeout(db, 30000);
        }
        try {
            findKey = prepare("SELECT id FROM keys WHERE lpath = ?1");
            keyExists = prepare("SELECT 1 FROM keys WHERE id = ?1");
            insertKey = prepare(
                "INSERT INTO keys(parent, name, lpath, lname) VALUES(?1, ?2, ?3, ?4)");
            hasChild = prepare("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
            getValue = prepare("SELECT type, data, name FROM vals WHERE key = ?1 AND lname = ?2");
            upsertValue = prepare(
                "INSERT INTO vals(key, name, lname, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                " ON CONFLICT(key, lname) DO UPDATE SET type = excluded.type,"
                " data = excluded.data");
            deleteValue = prepare("DELETE FROM vals WHERE key = ?1 AND lname = ?2");
            enumKey = prepare(
                "SELECT name FROM keys WHERE parent = ?1 AND id != 1 ORDER BY lname"
                " LIMIT 1 OFFSET ?2");
            enumValue = prepare(
                "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY lname"
                " LIMIT 1 OFFSET ?2");
            allKeys = prepare(
                "SELECT name FROM keys WHERE parent = ?1 AND id != 1 ORDER BY lname");
            allValues = prepare("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY lname");
            deleteKeyValues = prepare("DELETE FROM vals WHERE key = ?1");
            deleteKey = prepare("DELETE FROM keys WHERE id = ?1");
            // A subtree is the key and every path that starts with its path
            // and a backslash: the range [p\, p]) in byte order.
            deleteTreeValues = prepare(
                "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE lpath = ?1"
                " OR (lpath >= ?1 || '\\' AND lpath < ?1 || ']'))");
            deleteTreeKeys = prepare(
                "DELETE FROM keys WHERE lpath = ?1 OR (lpath >= ?1 || '\\' AND lpath < ?1 || ']')");
            beginRead = prepare("BEGIN DEFERRED");
            beginWrite = prepare("BEGIN IMMEDIATE");
            commit = prepare("COMMIT");
            rollback = prepare("ROLLBACK");
        } catch (...) {
            finalize();
            throw;
        }
    }

    ~Db() { finalize(); }

    void finalize() noexcept {
        for (sqlite3_stmt** s :
             {&findKey, &keyExists, &insertKey, &hasChild, &getValue, &upsertValue, &deleteValue,
              &enumKey, &enumValue, &allKeys, &allValues, &deleteKeyValues, &deleteKey,
              &deleteTreeValues, &deleteTreeKeys, &beginRead, &beginWrite, &commit, &rollback}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
        sqlite3_close(db);
        db = nullptr;
    }

    int open(const std::filesystem::path& file, int mode) {
        return sqlite3_open_v2(file.c_str(), &db, mode | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                               nullptr);
    }

    bool readable() {
        return sqlite3_exec(db, "SELECT 1 FROM keys LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    static std::string uriPath(const std::filesystem::path& file) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : file.string()) {
            if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

    void setUp() {
        // Other processes hold the hive for one short transaction at a
        // time; wait for them rather than fail.
        sqlite3_busy_timeout(db, 30000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("BEGIN IMMEDIATE");
        exec("CREATE TABLE IF NOT EXISTS keys("
             " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
             " lpath TEXT NOT NULL UNIQUE, lname TEXT NOT NULL)");
        exec("CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, lname)");
        exec("CREATE TABLE IF NOT EXISTS vals("
             " key INTEGER NOT NULL, name TEXT NOT NULL, lname TEXT NOT NULL,"
             " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, lname))"
             " WITHOUT ROWID");
        exec("INSERT OR IGNORE INTO keys(id, parent, name, lpath, lname)"
             " VALUES(1, 0, '', '', '')");
        exec("COMMIT");
    }

    void exec(const char* sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw Error(std::string("registry hive: ") + msg,
                        static_cast<unsigned long>(sqliteToWin32(rc)));
        }
    }

    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        if (rc != SQLITE_OK) {
            throw Error(std::string("registry hive: ") + sqlite3_errmsg(db),
                        static_cast<unsigned long>(sqliteToWin32(rc)));
        }
        return s;
    }

    // A transaction that rolls back unless committed.
    class Txn {
    public:
        Txn(Db& d, bool write) : d_(d) {
            rc_ = Stmt(write ? d.beginWrite : d.beginRead).step();
            open_ = rc_ == SQLITE_DONE;
        }
        ~Txn() {
            if (open_) Stmt(d_.rollback).step();
        }
        Txn(const Txn&) = delete;
        Txn& operator=(const Txn&) = delete;
        long status() const { return open_ ? kOk : sqliteToWin32(rc_); }
        long commit() {
            const int rc = Stmt(d_.commit).step();
            if (rc != SQLITE_DONE) return sqliteToWin32(rc);
            open_ = false;
            return kOk;
        }

    private:
        Db& d_;
        int rc_;
        bool open_;
    };

    // 0 when there is no such key. A damaged hive is not an absent key:
    // an SQLite failure sets *err and must be answered as such.
    std::int64_t find(const std::string& lpath, long* err) {
        Stmt s(findKey);
        s.bind(1, lpath);
        const int rc = s.step();
        if (rc == SQLITE_ROW) return s.i64(0);
        if (rc != SQLITE_DONE && *err == kOk) *err = sqliteToWin32(rc);
        return 0;
    }

    bool exists(std::int64_t id, long* err) {
        Stmt s(keyExists);
        s.bind(1, id);
        const int rc = s.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && *err == kOk) *err = sqliteToWin32(rc);
        return rc == SQLITE_ROW;
    }

    // Creates the missing levels of `parts`; inside a write transaction.
    long createPath(const std::vector<std::string>& parts, std::int64_t* id, bool* created) {
        std::int64_t parent = 1;
        std::string lpath;
        *created = false;
        for (const auto& part : parts) {
            if (!lpath.empty()) lpath += '\\';
            lpath += lower(part);
            long err = kOk;
            std::int64_t found = find(lpath, &err);
            if (err != kOk) return err;
            if (found == 0) {
                Stmt s(insertKey);
                s.bind(1, parent).bind(2, part).bind(3, lpath).bind(4, lower(part));
                const int rc = s.step();
                if (rc != SQLITE_DONE) return sqliteToWin32(rc);
                found = sqlite3_last_insert_rowid(db);
                *created = true;
            } else {
                *created = false;
            }
            parent = found;
        }
        *id = parent;
        return kOk;
    }
};

// One storage place of a key: a hive database and the key's path there.
struct RegistryStore::Location {
    Db* db = nullptr;
    std::vector<std::string> parts;
    std::int64_t id = 0;
    std::string lpath() const { return lower(join(parts)); }
};

RegistryStore::RegistryStore(const std::filesystem::path& dir, bool machine64, std::string userSid)
    : machine64_(machine64), userSid_(std::move(userSid)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    users_ = std::make_unique<Db>(dir / "HKU.db");
    local_ = std::make_unique<Db>(dir / "HKLM.db");
    // The roots of HKCU and HKCR must exist for their handles to work.
    const std::vector<std::vector<std::string>> machineKeys = {{"SOFTWARE", "Classes"},
                                                               {"SYSTEM"}};
    for (const auto& parts : machineKeys) {
        long err = kOk;
        if (local_->find(lower(join(parts)), &err) == 0 && err == kOk) {
            Db::Txn txn(*local_, true);
            std::int64_t id;
            bool created;
            if (txn.status() == kOk && local_->createPath(parts, &id, &created) == kOk) {
                txn.commit();
            }
        }
    }
    setUserSid(userSid_);
}

RegistryStore::~RegistryStore() = default;

void RegistryStore::setMachine64(bool machine64) {
    std::lock_guard lock(mutex_);
    machine64_ = machine64;
}

void RegistryStore::setUserSid(std::string sid) {
    std::lock_guard lock(mutex_);
    userSid_ = std::move(sid);
    if (userSid_.empty()) return;
    const std::vector<std::string> parts = {userSid_, "Software", "Classes"};
    long err = kOk;
    if (users_->find(lower(join(parts)), &err) == 0 && err == kOk) {
        Db::Txn txn(*users_, true);
        std::int64_t id;
        bool created;
        if (txn.status() == kOk && users_->createPath(parts, &id, &created) == kOk) {
            txn.commit();
        }
    }
}

// The storage places of a key named by hive and logical path, with WOW64
// redirection applied for `view`.
std::vector<RegistryStore::Location> RegistryStore::locations(const RegKey& key) {
    std::vector<std::string> parts;
    splitKeyPath(key.path, &parts);
    std::vector<Location> out;
    switch (key.hive) {
        case Hive::LocalMachine: {
            // A 32-bit view of a 64-bit machine sees HKLM\SOFTWARE through
            // Wow6432Node; the classes and an explicit Wow6432Node stay put.
            const bool want32 = (key.view & KEY_WOW64_32KEY) != 0 ||
                                ((key.view & KEY_WOW64_64KEY) == 0 && processIs32Bit());
            if (machine64_ && want32 && !parts.empty() && iequals(parts[0], "SOFTWARE") &&
                (parts.size() < 2 ||
                 (!iequals(parts[1], "Wow6432Node") && !iequals(parts[1], "Classes")))) {
                parts.insert(parts.begin() + 1, "Wow6432Node");
            }
            out.push_back({local_.get(), parts, key.ids[1]});
            break;
        }
        case Hive::Users:
            out.push_back({users_.get(), parts, key.ids[0]});
            break;
        case Hive::CurrentUser:
            parts.insert(parts.begin(), userSid_);
            out.push_back({users_.get(), parts, key.ids[0]});
            break;
        case Hive::ClassesRoot: {
            std::vector<std::string> user = {userSid_, "Software", "Classes"};
            user.insert(user.end(), parts.begin(), parts.end());
            std::vector<std::string> local = {"SOFTWARE", "Classes"};
            local.insert(local.end(), parts.begin(), parts.end());
            out.push_back({users_.get(), user, key.ids[0]});
            out.push_back({local_.get(), local, key.ids[1]});
            break;
        }
    }
    return out;
}

long RegistryStore::resolve(const RegKey& parent, std::string_view subKey, std::uint32_t access,
                            bool create, RegKey* out, bool* created) {
    std::vector<std::string> parts;
    if (long rc = splitKeyPath(subKey, &parts); rc != kOk) return rc;
    if (create && !parent.isRoot() && (parent.access & KEY_CREATE_SUB_KEY) == 0) {
        return kAccessDenied;
    }
    RegKey key;
    key.hive = parent.hive;
    key.path = parent.path;
    if (!parts.empty()) {
        if (!key.path.empty()) key.path += '\\';
        key.path += join(parts);
    }
    key.access = access & ~KEY_WOW64_RES;
    key.view = (access & KEY_WOW64_RES) != 0 ? (access & KEY_WOW64_RES) : parent.view;
    // Depth counts from the hive's root, the parent's levels included.
    std::vector<std::string> levels;
    if (long rc = splitKeyPath(key.path, &levels); rc != kOk) return rc;

    std::lock_guard lock(mutex_);
    if (!parent.isRoot()) {
        // The parent must still be there.
        bool alive = false;
        long err = kOk;
        for (const auto& loc : locations(parent)) {
            if (loc.id != 0 && loc.db->exists(loc.id, &err)) alive = true;
        }
        if (err != kOk) return err;
        if (!alive) return kKeyDeleted;
    }
    auto locs = locations(key);
    bool any = false;
    for (std::size_t i = 0; i < locs.size(); ++i) {
        long err = kOk;
        const std::int64_t id = locs[i].db->find(locs[i].lpath(), &err);
        if (err != kOk) return err;
        const std::size_t slot = key.hive == Hive::LocalMachine ? 1 : i;
        key.ids[slot] = id;
        any = any || id != 0;
    }
    if (created) *created = false;
    if (!any) {
        if (!create) return kFileNotFound;
        // New keys of the merged classes view go to the machine's classes.
        Location& target = locs.back();
        const std::size_t slot = key.hive == Hive::ClassesRoot || key.hive == Hive::LocalMachine
                                     ? 1
                                     : 0;
        Db::Txn txn(*target.db, true);
        if (txn.status() != kOk) return txn.status();
        bool made = false;
        std::int64_t id = 0;
        if (long rc = target.db->createPath(target.parts, &id, &made); rc != kOk) return rc;
        if (long rc = txn.commit(); rc != kOk) return rc;
        key.ids[slot] = id;
        if (created) *created = made;
    }
    *out = std::move(key);
    return kOk;
}

long RegistryStore::openKey(const RegKey& parent, std::string_view subKey, std::uint32_t access,
                            RegKey* out) {
    return resolve(parent, subKey, access, false, out, nullptr);
}

long RegistryStore::createKey(const RegKey& parent, std::string_view subKey, std::uint32_t access,
                              RegKey* out, bool* created) {
    return resolve(parent, subKey, access, true, out, created);
}

// The databases and ids of an open key; a root handle is looked up by
// path, an opened key already carries its ids.
std::vector<std::pair<RegistryStore::Db*, std::int64_t>> RegistryStore::targets(const RegKey& key,
                                                                                long* err) {
    std::vector<std::pair<Db*, std::int64_t>> out;
    if (key.isRoot()) {
        for (const auto& loc : locations(key)) out.emplace_back(loc.db, loc.db->find(loc.lpath(), err));
        return out;
    }
    switch (key.hive) {
        case Hive::LocalMachine: out.emplace_back(local_.get(), key.ids[1]); break;
        case Hive::Users:
        case Hive::CurrentUser: out.emplace_back(users_.get(), key.ids[0]); break;
        case Hive::ClassesRoot:
            out.emplace_back(users_.get(), key.ids[0]);
            out.emplace_back(local_.get(), key.ids[1]);
            break;
    }
    return out;
}

long RegistryStore::getValue(const RegKey& key, std::string_view name, RegValue* out) {
    if ((key.access & KEY_QUERY_VALUE) == 0) return kAccessDenied;
    std::lock_guard lock(mutex_);
    const std::string lname = lower(name);
    bool anyKey = false;
    long err = kOk;
    const auto places = targets(key, &err);
    if (err != kOk) return err;
    for (const auto& [loc, id] : places) {
        if (id == 0) continue;
        {
            Stmt s(loc->getValue);
            s.bind(1, id).bind(2, lname);
            const int rc = s.step();
            if (rc == SQLITE_ROW) {
                out->type = static_cast<std::uint32_t>(s.i64(0));
                out->data = s.blob(1);
                out->name = s.text(2);
                return kOk;
            }
            if (rc != SQLITE_DONE) return sqliteToWin32(rc);
        }
        if (loc->exists(id, &err)) anyKey = true;
        if (err != kOk) return err;
    }
    return anyKey ? kFileNotFound : kKeyDeleted;
}

long RegistryStore::queryValue(const RegKey& key, std::string_view name, std::uint32_t* type,
                               void* data, std::uint32_t* size) {
    if (data != nullptr && size == nullptr) return kInvalidParameter;
    RegValue v;
    if (long rc = getValue(key, name, &v); rc != kOk) return rc;
    if (type) *type = v.type;
    if (size == nullptr) return kOk;
    const auto need = static_cast<std::uint32_t>(v.data.size());
    if (data == nullptr) {
        *size = need;
        return kOk;
    }
    if (*size < need) {
        *size = need;
        return kMoreData;
    }
    if (need > 0) std::memcpy(data, v.data.data(), need);
    *size = need;
    return kOk;
}

long RegistryStore::setValue(const RegKey& key, std::string_view name, std::uint32_t type,
                             const void* data, std::uint32_t size) {
    if ((key.access & KEY_SET_VALUE) == 0) return kAccessDenied;
    if (name.size() > kMaxValueNameLength || size > kMaxValueDataSize ||
        (data == nullptr && size != 0)) {
        return kInvalidParameter;
    }
    std::lock_guard lock(mutex_);
    long err = kOk;
    const auto places = targets(key, &err);
    if (err != kOk) return err;
    for (const auto& [loc, id] : places) {
        if (id == 0) continue;
        Db::Txn txn(*loc, true);
        if (txn.status() != kOk) return txn.status();
        if (!loc->exists(id, &err)) {
            if (err != kOk) return err;
            continue;
        }
        {
            Stmt s(loc->upsertValue);
            s.bind(1, id).bind(2, name).bind(3, lower(name)).bind(4, std::int64_t{type});
            s.bindBlob(5, data, size);
            const int rc = s.step();
            if (rc != SQLITE_DONE) return sqliteToWin32(rc);
        }
        return txn.commit();
    }
    return kKeyDeleted;
}

long RegistryStore::deleteValue(const RegKey& key, std::string_view name) {
    if ((key.access & KEY_SET_VALUE) == 0) return kAccessDenied;
    std::lock_guard lock(mutex_);
    bool anyKey = false;
    long err = kOk;
    const auto places = targets(key, &err);
    if (err != kOk) return err;
    for (const auto& [loc, id] : places) {
        if (id == 0) continue;
        Db::Txn txn(*loc, true);
        if (txn.status() != kOk) return txn.status();
        if (!loc->exists(id, &err)) {
            if (err != kOk) return err;
            continue;
        }
        anyKey = true;
        {
            Stmt s(loc->deleteValue);
            s.bind(1, id).bind(2, lower(name));
            const int rc = s.step();
            if (rc != SQLITE_DONE) return sqliteToWin32(rc);
        }
        if (sqlite3_changes(loc->db) > 0) return txn.commit();
    }
    return anyKey ? kFileNotFound : kKeyDeleted;
}

long RegistryStore::deleteKey(const RegKey& parent, std::string_view subKey, std::uint32_t view) {
    RegKey key;
    if (long rc = openKey(parent, subKey, KEY_READ | view, &key); rc != kOk) return rc;
    if (key.isRoot()) return kAccessDenied;
    std::lock_guard lock(mutex_);
    auto locs = locations(key);
    for (auto& loc : locs) {
        if (loc.id == 0) continue;
        Db::Txn txn(*loc.db, true);
        if (txn.status() != kOk) return txn.status();
        long err = kOk;
        if (!loc.db->exists(loc.id, &err)) return err != kOk ? err : kFileNotFound;
        {
            Stmt s(loc.db->hasChild);
            s.bind(1, loc.id);
            if (s.step() == SQLITE_ROW) return kAccessDenied;
        }
        for (sqlite3_stmt* st : {loc.db->deleteKeyValues, loc.db->deleteKey}) {
            Stmt s(st);
            s.bind(1, loc.id);
            if (int rc = s.step(); rc != SQLITE_DONE) return sqliteToWin32(rc);
        }
        // The merged classes view deletes the user's key when there is one.
        return txn.commit();
    }
    return kFileNotFound;
}

long RegistryStore::deleteTree(const RegKey& parent, std::string_view subKey,
                               std::uint32_t view) {
    RegKey key;
    if (long rc = openKey(parent, subKey, KEY_READ | view, &key); rc != kOk) return rc;
    if (key.isRoot()) return kAccessDenied;
    std::lock_guard lock(mutex_);
    for (auto& loc : locations(key)) {
        if (loc.id == 0) continue;
        Db::Txn txn(*loc.db, true);
        if (txn.status() != kOk) return txn.status();
        const std::string lpath = loc.lpath();
        for (sqlite3_stmt* st : {loc.db->deleteTreeValues, loc.db->deleteTreeKeys}) {
            Stmt s(st);
            s.bind(1, lpath);
            if (int rc = s.step(); rc != SQLITE_DONE) return sqliteToWin32(rc);
        }
        if (long rc = txn.commit(); rc != kOk) return rc;
    }
    return kOk;
}

long RegistryStore::subKeyNames(const RegKey& key, std::vector<std::string>* names) {
    if ((key.access & KEY_ENUMERATE_SUB_KEYS) == 0) return kAccessDenied;
    std::lock_guard lock(mutex_);
    names->clear();
    bool anyKey = false;
    long err = kOk;
    const auto places = targets(key, &err);
    if (err != kOk) return err;
    for (const auto& [loc, id] : places) {
        if (id == 0) continue;
        Db::Txn txn(*loc, false);
        if (txn.status() != kOk) return txn.status();
        if (!loc->exists(id, &err)) {
            if (err != kOk) return err;
            continue;
        }
        anyKey = true;
        Stmt s(loc->allKeys);
        s.bind(1, id);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            std::string n = s.text(0);
            const bool dup = std::any_of(names->begin(), names->end(),
                                         [&](const std::string& m) { return iequals(m, n); });
            if (!dup) names->push_back(std::move(n));
        }
        if (rc != SQLITE_DONE) return sqliteToWin32(rc);
    }
    if (!anyKey) return kKeyDeleted;
    std::sort(names->begin(), names->end(),
              [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    return kOk;
}

long RegistryStore::values(const RegKey& key, std::vector<RegValue>* values) {
    if ((key.access & KEY_QUERY_VALUE) == 0) return kAccessDenied;
    std::lock_guard lock(mutex_);
    values->clear();
    bool anyKey = false;
    long err = kOk;
    const auto places = targets(key, &err);
    if (err != kOk) return err;
    for (const auto& [loc, id] : places) {
        if (id == 0) continue;
        Db::Txn txn(*loc, false);
        if (txn.status() != kOk) return txn.status();
        if (!loc->exists(id, &err)) {
            if (err != kOk) return err;
            continue;
        }
        anyKey = true;
        Stmt s(loc->allValues);
        s.bind(1, id);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            RegValue v{s.text(0), static_cast<std::uint32_t>(s.i64(1)), s.blob(2)};
            const bool dup = std::any_of(values->begin(), values->end(),
                                         [&](const RegValue& m) { return iequals(m.name, v.name); });
            if (!dup) values->push_back(std::move(v));
        }
        if (rc != SQLITE_DONE) return sqliteToWin32(rc);
        // The merged view reads a value from the user's key first; only
        // names the user's key lacks come from the machine's.
    }
    if (!anyKey) return kKeyDeleted;
    std::sort(values->begin(), values->end(),
              [](const RegValue& a, const RegValue& b) { return lower(a.name) < lower(b.name); });
    return kOk;
}

long RegistryStore::enumKey(const RegKey& key, std::uint32_t index, std::string* name) {
    std::vector<std::string> names;
    if (long rc = subKeyNames(key, &names); rc != kOk) return rc;
    if (index >= names.size()) return kNoMoreItems;
    *name = names[index];
    return kOk;
}

long RegistryStore::enumValue(const RegKey& key, std::uint32_t index, RegValue* out) {
    std::vector<RegValue> all;
    if (long rc = values(key, &all); rc != kOk) return rc;
    if (index >= all.size()) return kNoMoreItems;
    *out = std::move(all[index]);
    return kOk;
}

long RegistryStore::queryInfo(const RegKey& key, RegKeyInfo* info) {
    std::vector<std::string> names;
    std::vector<RegValue> vals;
    RegKey reader = key;
    reader.access |= KEY_READ;
    if (long rc = subKeyNames(reader, &names); rc != kOk) return rc;
    if (long rc = values(reader, &vals); rc != kOk) return rc;
    *info = RegKeyInfo{};
    info->subKeys = static_cast<std::uint32_t>(names.size());
    for (const auto& n : names) {
        info->maxSubKeyLen = std::max(info->maxSubKeyLen, static_cast<std::uint32_t>(n.size()));
    }
    info->values = static_cast<std::uint32_t>(vals.size());
    for (const auto& v : vals) {
        info->maxValueNameLen =
            std::max(info->maxValueNameLen, static_cast<std::uint32_t>(v.name.size()));
        info->maxValueLen = std::max(info->maxValueLen, static_cast<std::uint32_t>(v.data.size()));
    }
    return kOk;
}

}  // namespace machine
