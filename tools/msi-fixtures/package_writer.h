#pragma once
// Writes Windows Installer packages for tests and the demo: tables through
// libmsi's SQL with bound values, files in one embedded cabinet (libgcab),
// binaries in the Binary table, and the summary information. Also makes the
// pieces a package carries: PE files with a version resource (windres and ld
// of binutils-mingw-w64, run with an argument vector) and stored zip archives.
// A build tool: it stops with a message on the first failure.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fixtures {

[[noreturn]] void fail(const std::string& what);

struct FileEntry {
    std::string key;        // File table key and cabinet entry name
    std::string component;
    std::string name;       // FileName column
    std::vector<std::uint8_t> data;
};

// One package being written. Values are bound, so any text goes in as is.
class PackageWriter {
public:
    explicit PackageWriter(const std::filesystem::path& file);
    ~PackageWriter();
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;

    void property(const std::string& name, const std::string& value);
    void directory(const std::string& id, const std::string& parent, const std::string& defaultDir);
    void component(const std::string& id, const std::string& directory, int attributes);
    void createFolder(const std::string& directory, const std::string& component);
    void file(FileEntry entry);
    // Root: 2 HKLM, 1 HKCU, -1 per machine.
    void registry(const std::string& id, int root, const std::string& key,
                  const std::string& name, const std::string& value, const std::string& component);
    void customAction(const std::string& action, int type, const std::string& source,
                      const std::string& target);
    void sequence(const std::string& action, const std::string& condition, int number);
    void binary(const std::string& name, const std::vector<std::uint8_t>& data);
    // Writes the cabinet, the summary information and commits. `platform`
    // is "x64" or "Intel".
    void finish(const std::string& platform, const std::string& packageCode);
    // Adds a row to a table of another shape (hostile fixtures).
    struct Value {
        bool isInt = false;
        bool isNull = false;
        int number = 0;
        std::string text;
        Value(const char* s) : text(s) {}
        Value(std::string s) : text(std::move(s)) {}
        Value(int n) : isInt(true), number(n) {}
        static Value null() { Value v(""); v.isNull = true; return v; }
    };
    void exec(const std::string& sql, const std::vector<Value>& values);

private:

    std::filesystem::path path_;
    void* db_ = nullptr;
    std::vector<FileEntry> files_;
};

std::vector<std::uint8_t> readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& text);
// A stored (uncompressed) zip archive with the given entries.
std::vector<std::uint8_t> storedZip(const std::map<std::string, std::string>& entries);
// Runs a program with an argument vector and waits; fails on a non-zero exit.
void run(const std::vector<std::string>& argv);
std::string sha256Hex(const std::filesystem::path& file);

}  // namespace fixtures
