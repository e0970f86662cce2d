#include "machine/msi_package.h"

#include <libmsi.h>
#include <fstream>
#include <unistd.h>

#include "machine/machine.h"

namespace machine::msi {

namespace {

LibmsiDatabase* asDb(void* p) { return static_cast<LibmsiDatabase*>(p); }

// Owns one GObject reference.
template <typename T>
struct GRef {
    T* p = nullptr;
    GRef() = default;
    explicit GRef(T* q) : p(q) {}
    ~GRef() {
        if (p != nullptr) g_object_unref(p);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    void reset(T* q) {
        if (p != nullptr) g_object_unref(p);
        p = q;
    }
};

void clear(GError*& e) {
    if (e != nullptr) g_error_free(e);
    e = nullptr;
}

// Runs a query with its '?' markers bound to params; the caller fetches.
LibmsiQuery* start(LibmsiDatabase* db, const std::string& sql,
                   const std::vector<std::string>& params) {
    GError* error = nullptr;
    LibmsiQuery* q = libmsi_query_new(db, sql.c_str(), &error);
    clear(error);
    if (q == nullptr) return nullptr;
    GRef<LibmsiRecord> rec;
    if (!params.empty()) {
        rec.reset(libmsi_record_new(static_cast<guint>(params.size())));
        for (std::size_t i = 0; i < params.size(); ++i) {
            libmsi_record_set_string(rec.p, static_cast<guint>(i + 1), params[i].c_str());
        }
    }
    const bool ok = libmsi_query_execute(q, rec.p, &error);
    clear(error);
    if (!ok) {
        g_object_unref(q);
        return nullptr;
    }
    return q;
}

}  // namespace

UINT MsiDatabase::open(const std::string& windowsPath, std::unique_ptr<MsiDatabase>& out) {
    out.reset();
    std::filesystem::path host;
    try {
        host = Machine::current().hostPath(windowsPath);
    } catch (const Error&) {
        return kPackageOpenFailed;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(host, ec) || ::access(host.c_str(), R_OK) != 0) {
        return kPackageOpenFailed;
    }
    GError* error = nullptr;
    LibmsiDatabase* db =
        libmsi_database_new(host.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &error);
    clear(error);
    if (db == nullptr) return kPackageInvalid;
    out.reset(new MsiDatabase(windowsPath, db));
    // A compound file that is not a package has no Property table.
    if (!out->hasTable("Property")) {
        out.reset();
        return kPackageInvalid;
    }
    return kSuccess;
}

MsiDatabase::~MsiDatabase() {
    if (db_ != nullptr) g_object_unref(asDb(db_));
}

UINT MsiDatabase::query(const std::string& sql, const std::vector<std::string>& params,
                        std::vector<Row>& rows) {
    rows.clear();
    GRef<LibmsiQuery> q(start(asDb(db_), sql, params));
    if (q.p == nullptr) return 1627;  // ERROR_FUNCTION_FAILED, as MsiDatabaseOpenView says
    for (;;) {
        GError* error = nullptr;
        GRef<LibmsiRecord> rec(libmsi_query_fetch(q.p, &error));
        clear(error);
        if (rec.p == nullptr) break;
        Row row;
        const guint n = libmsi_record_get_field_count(rec.p);
        for (guint i = 1; i <= n; ++i) {
            if (libmsi_record_is_null(rec.p, i)) {
                row.emplace_back();
                continue;
            }
            gchar* s = libmsi_record_get_string(rec.p, i);
            row.emplace_back(std::string(s != nullptr ? s : ""));
            g_free(s);
        }
        rows.push_back(std::move(row));
    }
    libmsi_query_close(q.p, nullptr);
    return kSuccess;
}

bool MsiDatabase::saveStream(const std::string& sql, const std::vector<std::string>& params,
                             std::size_t maxBytes, const std::filesystem::path& file) {
    GRef<LibmsiQuery> q(start(asDb(db_), sql, params));
    if (q.p == nullptr) return false;
    GError* error = nullptr;
    GRef<LibmsiRecord> rec(libmsi_query_fetch(q.p, &error));
    clear(error);
    libmsi_query_close(q.p, nullptr);
    if (rec.p == nullptr) return false;
    GRef<GInputStream> in(libmsi_record_get_stream(rec.p, 1));
    if (in.p == nullptr) return false;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(65536);
    std::size_t total = 0;
    for (;;) {
        const gssize n = g_input_stream_read(in.p, buf.data(), buf.size(), nullptr, &error);
        clear(error);
        if (n < 0) return false;
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        if (total > maxBytes) return false;
        out.write(buf.data(), n);
    }
    out.close();
    return static_cast<bool>(out);
}

std::string MsiDatabase::summaryString(int property) {
    GError* error = nullptr;
    GRef<LibmsiSummaryInfo> si(libmsi_summary_info_new(asDb(db_), 0, &error));
    clear(error);
    if (si.p == nullptr) return {};
    const gchar* s =
        libmsi_summary_info_get_string(si.p, static_cast<LibmsiProperty>(property), &error);
    clear(error);
    return s != nullptr ? s : "";
}

bool MsiDatabase::hasTable(const std::string& name) {
    std::vector<Row> rows;
    return query("SELECT `Name` FROM `_Tables` WHERE `Name` = ?", {name}, rows) == kSuccess &&
           !rows.empty();
}

std::string MsiDatabase::property(const std::string& name) {
    std::vector<Row> rows;
    if (query("SELECT `Value` FROM `Property` WHERE `Property` = ?", {name}, rows) != kSuccess ||
        rows.empty() || rows[0].empty() || !rows[0][0]) {
        return {};
    }
    return *rows[0][0];
}

}  // namespace machine::msi
