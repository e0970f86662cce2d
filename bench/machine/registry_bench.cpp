// The registry against bare SQLite on the same row: a value read (open,
// read, close) and a value write (open, write, close).
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "machine/machine.h"
#include "machine/registry_store.h"

namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "SOFTWARE\\Corvid\\Kova\\Settings";
constexpr char kValue[] = "UpdateInterval";

// One machine for the whole run, with the value in place.
struct Fixture {
    fs::path root;
    std::unique_ptr<machine::Machine> m;
    std::int64_t keyId = 0;

    Fixture() {
        std::string templ = (fs::temp_directory_path() / "kova-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        root = templ;
        m = std::make_unique<machine::Machine>(root);
        machine::RegKey key;
        if (m->registry().createKey(machine::RegKey::root(machine::Hive::LocalMachine), kKey,
                                    KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key) != 0) {
            std::abort();
        }
        const std::uint32_t v = 7;
        m->registry().setValue(key, kValue, REG_DWORD, &v, 4);
        keyId = key.ids[1];
    }
    ~Fixture() {
        m.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Bare SQLite on the same database file and row, statements prepared once.
struct Bare {
    sqlite3* db = nullptr;
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* write = nullptr;
    Bare() {
        sqlite3_open_v2((fixture().root / "registry" / "HKLM.db").c_str(), &db,
                        SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 30000);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key = ?1 AND lname = ?2", -1,
                           &read, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO vals(key, name, lname, type, data) VALUES(?1, ?2, ?3, 4, ?4)"
                           " ON CONFLICT(key, lname) DO UPDATE SET data = excluded.data",
                           -1, &write, nullptr);
    }
    ~Bare() {
        sqlite3_finalize(read);
        sqlite3_finalize(write);
        sqlite3_close(db);
    }
};

void RegistryRead_ours(benchmark::State& state) {
    machine::RegistryStore& reg = fixture().m->registry();
    const machine::RegKey root = machine::RegKey::root(machine::Hive::LocalMachine);
    for (auto _ : state) {
        machine::RegKey key;
        reg.openKey(root, kKey, KEY_READ | KEY_WOW64_64KEY, &key);
        std::uint32_t type = 0, v = 0, size = 4;
        reg.queryValue(key, kValue, &type, &v, &size);
        benchmark::DoNotOptimize(v);
    }
}

void RegistryRead_baseline(benchmark::State& state) {
    Bare bare;
    const std::int64_t id = fixture().keyId;
    for (auto _ : state) {
        sqlite3_bind_int64(bare.read, 1, id);
        sqlite3_bind_text(bare.read, 2, "updateinterval", -1, SQLITE_STATIC);
        std::uint32_t v = 0;
        if (sqlite3_step(bare.read) == SQLITE_ROW) {
            std::memcpy(&v, sqlite3_column_blob(bare.read, 1), 4);
        }
        sqlite3_reset(bare.read);
        benchmark::DoNotOptimize(v);
    }
}

void RegistryWrite_ours(benchmark::State& state) {
    machine::RegistryStore& reg = fixture().m->registry();
    const machine::RegKey root = machine::RegKey::root(machine::Hive::LocalMachine);
    std::uint32_t v = 0;
    for (auto _ : state) {
        machine::RegKey key;
        reg.openKey(root, kKey, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
        ++v;
        reg.setValue(key, kValue, REG_DWORD, &v, 4);
    }
}

void RegistryWrite_baseline(benchmark::State& state) {
    Bare bare;
    const std::int64_t id = fixture().keyId;
    std::uint32_t v = 0;
    for (auto _ : state) {
        ++v;
        sqlite3_bind_int64(bare.write, 1, id);
        sqlite3_bind_text(bare.write, 2, kValue, -1, SQLITE_STATIC);
        sqlite3_bind_text(bare.write, 3, "updateinterval", -1, SQLITE_STATIC);
        sqlite3_bind_blob(bare.write, 4, &v, 4, SQLITE_TRANSIENT);
        sqlite3_step(bare.write);
        sqlite3_reset(bare.write);
    }
}

}  // namespace

BENCHMARK(RegistryRead_ours)->Name("machine/registry_read/ours");
BENCHMARK(RegistryRead_baseline)->Name("machine/registry_read/baseline");
BENCHMARK(RegistryWrite_ours)->Name("machine/registry_write/ours");
BENCHMARK(RegistryWrite_baseline)->Name("machine/registry_write/baseline");

BENCHMARK_MAIN();
