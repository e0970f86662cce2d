#include "package_writer.h"

#include <libgcab.h>
#include <libmsi.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace fixtures {

namespace fs = std::filesystem;

void fail(const std::string& what) {
    std::fprintf(stderr, "msi-fixtures: %s\n", what.c_str());
    std::exit(1);
}

namespace {

LibmsiDatabase* db(void* p) { return static_cast<LibmsiDatabase*>(p); }

std::string message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

const char* kSchema[] = {
    "CREATE TABLE `Property` (`Property` CHAR(72) NOT NULL, `Value` LONGCHAR NOT NULL "
    "PRIMARY KEY `Property`)",
    "CREATE TABLE `Directory` (`Directory` CHAR(72) NOT NULL, `Directory_Parent` CHAR(72), "
    "`DefaultDir` CHAR(255) NOT NULL PRIMARY KEY `Directory`)",
    "CREATE TABLE `Component` (`Component` CHAR(72) NOT NULL, `ComponentId` CHAR(38), "
    "`Directory_` CHAR(72) NOT NULL, `Attributes` SHORT NOT NULL, `Condition` CHAR(255), "
    "`KeyPath` CHAR(72) PRIMARY KEY `Component`)",
    "CREATE TABLE `CreateFolder` (`Directory_` CHAR(72) NOT NULL, `Component_` CHAR(72) NOT NULL "
    "PRIMARY KEY `Directory_`, `Component_`)",
    "CREATE TABLE `File` (`File` CHAR(72) NOT NULL, `Component_` CHAR(72) NOT NULL, "
    "`FileName` CHAR(255) NOT NULL, `FileSize` LONG NOT NULL, `Version` CHAR(72), "
    "`Language` CHAR(20), `Attributes` SHORT, `Sequence` LONG NOT NULL PRIMARY KEY `File`)",
    "CREATE TABLE `Media` (`DiskId` SHORT NOT NULL, `LastSequence` LONG NOT NULL, "
    "`DiskPrompt` CHAR(64), `Cabinet` CHAR(255), `VolumeLabel` CHAR(32), `Source` CHAR(72) "
    "PRIMARY KEY `DiskId`)",
    "CREATE TABLE `Registry` (`Registry` CHAR(72) NOT NULL, `Root` SHORT NOT NULL, "
    "`Key` CHAR(255) NOT NULL, `Name` CHAR(255), `Value` LONGCHAR, `Component_` CHAR(72) NOT NULL "
    "PRIMARY KEY `Registry`)",
    "CREATE TABLE `CustomAction` (`Action` CHAR(72) NOT NULL, `Type` SHORT NOT NULL, "
    "`Source` CHAR(72), `Target` CHAR(255) PRIMARY KEY `Action`)",
    "CREATE TABLE `InstallExecuteSequence` (`Action` CHAR(72) NOT NULL, `Condition` CHAR(255), "
    "`Sequence` SHORT PRIMARY KEY `Action`)",
    "CREATE TABLE `Binary` (`Name` CHAR(72) NOT NULL, `Data` OBJECT NOT NULL PRIMARY KEY `Name`)",
};

}  // namespace

PackageWriter::PackageWriter(const fs::path& file) : path_(file) {
    std::error_code ec;
    fs::remove(file, ec);
    GError* error = nullptr;
    db_ = libmsi_database_new(file.c_str(), LIBMSI_DB_FLAGS_CREATE, nullptr, &error);
    if (db_ == nullptr) fail("cannot create " + file.string() + ": " + message(error));
    for (const char* sql : kSchema) exec(sql, {});
}

PackageWriter::~PackageWriter() {
    if (db_ != nullptr) g_object_unref(db(db_));
}

void PackageWriter::exec(const std::string& sql, const std::vector<Value>& values) {
    GError* error = nullptr;
    LibmsiQuery* query = libmsi_query_new(db(db_), sql.c_str(), &error);
    if (query == nullptr) fail(path_.string() + ": " + sql + ": " + message(error));
    LibmsiRecord* rec = nullptr;
    if (!values.empty()) {
        rec = libmsi_record_new(static_cast<guint>(values.size()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto field = static_cast<guint>(i + 1);
            if (values[i].isNull) continue;
            if (values[i].isInt) {
                libmsi_record_set_int(rec, field, values[i].number);
            } else {
                libmsi_record_set_string(rec, field, values[i].text.c_str());
            }
        }
    }
    const bool ok = libmsi_query_execute(query, rec, &error);
    if (rec != nullptr) g_object_unref(rec);
    libmsi_query_close(query, nullptr);
    g_object_unref(query);
    if (!ok) fail(path_.string() + ": " + sql + ": " + message(error));
}

void PackageWriter::property(const std::string& name, const std::string& value) {
    exec("INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {name, value});
}

void PackageWriter::directory(const std::string& id, const std::string& parent,
                              const std::string& defaultDir) {
    exec("INSERT INTO `Directory` (`Directory`, `Directory_Parent`, `DefaultDir`) VALUES (?, ?, ?)",
         {id, parent.empty() ? Value::null() : Value(parent), defaultDir});
}

void PackageWriter::component(const std::string& id, const std::string& directory,
                              int attributes) {
    exec("INSERT INTO `Component` (`Component`, `ComponentId`, `Directory_`, `Attributes`) "
         "VALUES (?, ?, ?, ?)",
         {id, Value::null(), directory, attributes});
}

void PackageWriter::createFolder(const std::string& directory, const std::string& component) {
    exec("INSERT INTO `CreateFolder` (`Directory_`, `Component_`) VALUES (?, ?)",
         {directory, component});
}

void PackageWriter::file(FileEntry entry) {
    const int sequence = static_cast<int>(files_.size()) + 1;
    exec("INSERT INTO `File` (`File`, `Component_`, `FileName`, `FileSize`, `Sequence`) "
         "VALUES (?, ?, ?, ?, ?)",
         {entry.key, entry.component, entry.name, static_cast<int>(entry.data.size()), sequence});
    files_.push_back(std::move(entry));
}

void PackageWriter::registry(const std::string& id, int root, const std::string& key,
                             const std::string& name, const std::string& value,
                             const std::string& component) {
    exec("INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Value`, `Component_`) "
         "VALUES (?, ?, ?, ?, ?, ?)",
         {id, root, key, name.empty() ? Value::null() : Value(name),
          value.empty() ? Value::null() : Value(value), component});
}

void PackageWriter::customAction(const std::string& action, int type, const std::string& source,
                                 const std::string& target) {
    exec("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES (?, ?, ?, ?)",
         {action, type, source.empty() ? Value::null() : Value(source),
          target.empty() ? Value::null() : Value(target)});
}

void PackageWriter::sequence(const std::string& action, const std::string& condition, int number) {
    exec("INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES (?, ?, ?)",
         {action, condition.empty() ? Value::null() : Value(condition), number});
}

void PackageWriter::binary(const std::string& name, const std::vector<std::uint8_t>& data) {
    GError* error = nullptr;
    LibmsiQuery* query = libmsi_query_new(
        db(db_), "INSERT INTO `Binary` (`Name`, `Data`) VALUES (?, ?)", &error);
    if (query == nullptr) fail("binary: " + message(error));
    LibmsiRecord* rec = libmsi_record_new(2);
    libmsi_record_set_string(rec, 1, name.c_str());
    GInputStream* in = g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
    if (!libmsi_record_set_stream(rec, 2, in, data.size(), nullptr, &error)) {
        fail("binary stream: " + message(error));
    }
    const bool ok = libmsi_query_execute(query, rec, &error);
    g_object_unref(in);
    g_object_unref(rec);
    libmsi_query_close(query, nullptr);
    g_object_unref(query);
    if (!ok) fail("binary insert: " + message(error));
}

void PackageWriter::finish(const std::string& platform, const std::string& packageCode) {
    GError* error = nullptr;
    if (!files_.empty()) {
        GCabCabinet* cab = gcab_cabinet_new();
        GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
        for (const FileEntry& f : files_) {
            GBytes* bytes = g_bytes_new(f.data.data(), f.data.size());
            GCabFile* cf = gcab_file_new_with_bytes(f.key.c_str(), bytes);
            g_bytes_unref(bytes);
            if (!gcab_folder_add_file(folder, cf, FALSE, nullptr, &error)) {
                fail("cabinet add " + f.key + ": " + message(error));
            }
            g_object_unref(cf);
        }
        if (!gcab_cabinet_add_folder(cab, folder, &error)) fail("cabinet: " + message(error));
        g_object_unref(folder);
        GOutputStream* out = g_memory_output_stream_new_resizable();
        if (!gcab_cabinet_write_simple(cab, out, nullptr, nullptr, nullptr, &error)) {
            fail("cabinet write: " + message(error));
        }
        g_output_stream_close(out, nullptr, nullptr);
        const auto* raw = static_cast<const std::uint8_t*>(
            g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(out)));
        const std::vector<std::uint8_t> cabData(
            raw, raw + g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(out)));
        g_object_unref(out);
        g_object_unref(cab);

        exec("INSERT INTO `Media` (`DiskId`, `LastSequence`, `Cabinet`) VALUES (?, ?, ?)",
             {1, static_cast<int>(files_.size()), "#data.cab"});
        LibmsiQuery* query = libmsi_query_new(
            db(db_), "INSERT INTO `_Streams` (`Name`, `Data`) VALUES (?, ?)", &error);
        if (query == nullptr) fail("streams: " + message(error));
        LibmsiRecord* rec = libmsi_record_new(2);
        libmsi_record_set_string(rec, 1, "data.cab");
        GInputStream* in = g_memory_input_stream_new_from_data(
            cabData.data(), static_cast<gssize>(cabData.size()), nullptr);
        if (!libmsi_record_set_stream(rec, 2, in, cabData.size(), nullptr, &error)) {
            fail("cabinet stream: " + message(error));
        }
        const bool ok = libmsi_query_execute(query, rec, &error);
        g_object_unref(in);
        g_object_unref(rec);
        libmsi_query_close(query, nullptr);
        g_object_unref(query);
        if (!ok) fail("cabinet insert: " + message(error));
    }
    LibmsiSummaryInfo* si = libmsi_summary_info_new(db(db_), 16, &error);
    if (si == nullptr) fail("summary: " + message(error));
    const std::string templ = platform + ";1033";
    if (!libmsi_summary_info_set_string(si, LIBMSI_PROPERTY_TEMPLATE, templ.c_str(), &error) ||
        !libmsi_summary_info_set_string(si, LIBMSI_PROPERTY_UUID, packageCode.c_str(), &error) ||
        !libmsi_summary_info_set_string(si, LIBMSI_PROPERTY_SUBJECT, path_.filename().c_str(), &error) ||
        !libmsi_summary_info_set_int(si, LIBMSI_PROPERTY_VERSION, 200, &error) ||
        !libmsi_summary_info_set_int(si, LIBMSI_PROPERTY_SOURCE, 2, &error) ||
        !libmsi_summary_info_persist(si, &error)) {
        fail("summary: " + message(error));
    }
    g_object_unref(si);
    if (!libmsi_database_commit(db(db_), &error)) fail("commit: " + message(error));
}

std::vector<std::uint8_t> readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + file.string());
}

namespace {
void put16(std::vector<std::uint8_t>& v, unsigned x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(std::vector<std::uint8_t>& v, unsigned long x) {
    put16(v, static_cast<unsigned>(x & 0xFFFF));
    put16(v, static_cast<unsigned>(x >> 16));
}
}  // namespace

std::vector<std::uint8_t> storedZip(const std::map<std::string, std::string>& entries) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> central;
    for (const auto& [name, text] : entries) {
        const unsigned long crc =
            crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
        const auto offset = out.size();
        put32(out, 0x04034b50);
        put16(out, 10); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0x21);
        put32(out, crc); put32(out, text.size()); put32(out, text.size());
        put16(out, static_cast<unsigned>(name.size())); put16(out, 0);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), text.begin(), text.end());
        put32(central, 0x02014b50);
        put16(central, 20); put16(central, 10); put16(central, 0); put16(central, 0);
        put16(central, 0); put16(central, 0x21);
        put32(central, crc); put32(central, text.size()); put32(central, text.size());
        put16(central, static_cast<unsigned>(name.size()));
        put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
        put32(central, 0); put32(central, offset);
        central.insert(central.end(), name.begin(), name.end());
    }
    const auto centralOffset = out.size();
    out.insert(out.end(), central.begin(), central.end());
    put32(out, 0x06054b50);
    put16(out, 0); put16(out, 0);
    put16(out, static_cast<unsigned>(entries.size())); put16(out, static_cast<unsigned>(entries.size()));
    put32(out, central.size()); put32(out, centralOffset);
    put16(out, 0);
    return out;
}

void run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        fail("cannot start " + argv[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " failed");
}

std::string sha256Hex(const fs::path& file) {
    const auto data = readFile(file);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        fail("sha256 of " + file.string());
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace fixtures
