#include "machine/msi_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace machine::msi {

namespace fs = std::filesystem;

namespace {

fs::path stateDir(Machine& m) {
    fs::path dir = m.root() / "installer";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("cannot create " + dir.string() + ": " + ec.message(), 5);
    return dir;
}

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2 + 1);
    out += 'x';  // keeps an empty field visible
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& s) {
    std::string out;
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 1; i + 1 < s.size(); i += 2) {
        out += static_cast<char>(v(s[i]) * 16 + v(s[i + 1]));
    }
    return out;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

RegKey rootOf(Hive hive) { return RegKey::root(hive); }

bool keyExists(RegistryStore& reg, Hive hive, std::uint32_t view, const std::string& key) {
    RegKey k;
    return reg.openKey(rootOf(hive), key, KEY_READ | view, &k) == 0;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

void undoFile(const fs::path& host, const fs::path& backup) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(backup, ec))) {
        fs::rename(backup, host, ec);
    }
}

}  // namespace

std::unique_ptr<InstallLock> InstallLock::tryAcquire(Machine& machine) {
    const fs::path file = stateDir(machine) / "install.lock";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Error("cannot open " + file.string() + ": " + std::strerror(errno), 5);
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<InstallLock>(new InstallLock(fd));
}

InstallLock::~InstallLock() { ::close(fd_); }

std::string encodeManifest(const std::vector<ManifestEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(static_cast<int>(e.hive)) +
               " " + std::to_string(e.view) + " " + hex(e.path) + " " + hex(e.name) + "\n";
    }
    return out;
}

std::vector<ManifestEntry> decodeManifest(const std::string& text) {
    std::vector<ManifestEntry> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto f = split(line);
        if (f.size() != 5) continue;
        ManifestEntry e;
        e.kind = static_cast<ManifestEntry::Kind>(std::stoi(f[0]) & 3);
        e.hive = static_cast<Hive>(std::stoi(f[1]) & 3);
        e.view = static_cast<std::uint32_t>(std::stoul(f[2]));
        e.path = unhex(f[3]);
        e.name = unhex(f[4]);
        out.push_back(std::move(e));
    }
    return out;
}

Journal::Journal(Machine& machine) : machine_(machine) {
    const fs::path dir = stateDir(machine);
    file_ = dir / "journal";
    backups_ = dir / "backup";
    std::error_code ec;
    fs::remove_all(backups_, ec);
    fs::create_directories(backups_, ec);
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw Error("cannot create " + file_.string() + ": " + std::strerror(errno), 5);
}

Journal::~Journal() {
    if (!done_) {
        try {
            rollback();
        } catch (...) {
            // A journal left behind is undone by the next run.
        }
    }
    if (fd_ >= 0) ::close(fd_);
}

void Journal::append(const std::vector<std::string>& fields) {
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : " ") + f;
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("cannot write the install journal", 29);
        done += static_cast<std::size_t>(n);
    }
}

void Journal::makeDirs(const std::string& dir) {
    const fs::path host = machine_.hostPath(dir);
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = host; !fs::exists(p, ec) && p != machine_.root(); p = p.parent_path()) {
        missing.push_back(p);
    }
    // The Windows name of each level, with "." and ".." already applied, as
    // the host path has them.
    std::string win;
    {
        std::vector<std::string> parts;
        std::size_t i = 0;
        while (i <= dir.size()) {
            const auto sep = dir.find_first_of("\\/", i);
            const std::string part = dir.substr(i, sep == std::string::npos ? std::string::npos : sep - i);
            if (part == "..") {
                if (parts.size() > 1) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            if (sep == std::string::npos) break;
            i = sep + 1;
        }
        for (const auto& p : parts) win += (win.empty() ? "" : "\\") + p;
    }
    // Windows names of the missing levels, deepest first, to record for removal.
    std::vector<std::string> names;
    std::string w = win;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        names.push_back(w);
        const auto cut = w.find_last_of("\\/");
        if (cut == std::string::npos) break;
        w.resize(cut);
    }
    for (std::size_t i = missing.size(); i-- > 0;) {
        append({"mkdir", hex(missing[i].string())});
        fs::create_directory(missing[i], ec);
        if (ec) throw Error("cannot create folder " + dir + ": " + ec.message(), 3);
        if (i < names.size()) added_.push_back({ManifestEntry::Dir, names[i], "", Hive::LocalMachine, 0});
    }
}

void Journal::writeFile(const std::string& path, const std::string& data) {
    const fs::path tmp = backups_ / ("new-" + std::to_string(++backupCount_));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw Error("cannot write " + path, 29);
    }
    writeFile(path, tmp);
    std::error_code ec;
    fs::remove(tmp, ec);
}

void Journal::writeFile(const std::string& path, const fs::path& hostSource) {
    const fs::path host = machine_.hostPath(path);
    std::error_code ec;
    const auto st = fs::symlink_status(host, ec);
    if (fs::is_directory(st)) throw Error("a folder is in the way of " + path, 5);
    if (fs::exists(st)) {
        const fs::path backup = backups_ / std::to_string(++backupCount_);
        append({"replace", hex(host.string()), hex(backup.string())});
        fs::rename(host, backup, ec);
        if (ec) throw Error("cannot replace " + path + ": " + ec.message(), 5);
    } else {
        append({"newfile", hex(host.string())});
    }
    fs::copy_file(hostSource, host, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Error("cannot write " + path + ": " + ec.message(), 29);
    added_.push_back({ManifestEntry::File, path, "", Hive::LocalMachine, 0});
}

void Journal::removeFile(const std::string& path) {
    const fs::path host = machine_.hostPathOfLink(path);
    std::error_code ec;
    const auto st = fs::symlink_status(host, ec);
    if (!fs::exists(st) || fs::is_directory(st)) return;
    const fs::path backup = backups_ / std::to_string(++backupCount_);
    append({"replace", hex(host.string()), hex(backup.string())});
    fs::rename(host, backup, ec);
    if (ec) throw Error("cannot remove " + path + ": " + ec.message(), 5);
}

void Journal::removeDirIfEmpty(const std::string& dir) {
    const fs::path host = machine_.hostPathOfLink(dir);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(host, ec)) || !fs::is_empty(host, ec)) return;
    append({"rmdir", hex(host.string())});
    fs::remove(host, ec);
}

long Journal::setValue(Hive hive, std::uint32_t view, const std::string& key,
                       const std::string& name, std::uint32_t type,
                       const std::vector<std::uint8_t>& data) {
    RegistryStore& reg = machine_.registry();
    // Record each missing level of the key, outermost first.
    std::vector<std::string> levels;
    for (std::string k = key; !k.empty();) {
        if (keyExists(reg, hive, view, k)) break;
        levels.push_back(k);
        const auto cut = k.rfind('\\');
        k = cut == std::string::npos ? std::string() : k.substr(0, cut);
    }
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        append({"newkey", std::to_string(static_cast<int>(hive)), std::to_string(view), hex(*it)});
        added_.push_back({ManifestEntry::Key, *it, "", hive, view});
    }
    RegKey k;
    if (const long rc = reg.createKey(rootOf(hive), key, KEY_ALL_ACCESS | view, &k); rc != 0) {
        return rc;
    }
    RegValue old;
    const bool existed = reg.getValue(k, name, &old) == 0;
    append({"val", std::to_string(static_cast<int>(hive)), std::to_string(view), hex(key), hex(name),
            existed ? "1" : "0", std::to_string(old.type),
            hex(std::string(old.data.begin(), old.data.end()))});
    added_.push_back({ManifestEntry::Value, key, name, hive, view});
    return reg.setValue(k, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
}

long Journal::deleteValue(Hive hive, std::uint32_t view, const std::string& key,
                          const std::string& name) {
    RegistryStore& reg = machine_.registry();
    RegKey k;
    if (const long rc = reg.openKey(rootOf(hive), key, KEY_ALL_ACCESS | view, &k); rc != 0) return rc;
    RegValue old;
    if (const long rc = reg.getValue(k, name, &old); rc != 0) return rc;
    append({"val", std::to_string(static_cast<int>(hive)), std::to_string(view), hex(key), hex(name),
            "1", std::to_string(old.type), hex(std::string(old.data.begin(), old.data.end()))});
    return reg.deleteValue(k, name);
}

long Journal::deleteKeyIfEmpty(Hive hive, std::uint32_t view, const std::string& key) {
    RegistryStore& reg = machine_.registry();
    RegKey k;
    if (const long rc = reg.openKey(rootOf(hive), key, KEY_READ | view, &k); rc != 0) return rc;
    RegKeyInfo info;
    if (const long rc = reg.queryInfo(k, &info); rc != 0) return rc;
    if (info.subKeys != 0 || info.values != 0) return 0;
    append({"delkey", std::to_string(static_cast<int>(hive)), std::to_string(view), hex(key)});
    return reg.deleteKey(rootOf(hive), key, view);
}

long Journal::deleteTree(Hive hive, std::uint32_t view, const std::string& key) {
    RegistryStore& reg = machine_.registry();
    RegKey k;
    if (const long rc = reg.openKey(rootOf(hive), key, KEY_READ | view, &k); rc != 0) return rc;
    std::vector<std::string> subs;
    reg.subKeyNames(k, &subs);
    for (const auto& s : subs) deleteTree(hive, view, key + "\\" + s);
    std::vector<RegValue> values;
    reg.values(k, &values);
    for (const auto& v : values) deleteValue(hive, view, key, v.name);
    return deleteKeyIfEmpty(hive, view, key);
}

void Journal::undo(Machine& machine, const std::vector<std::string>& f) {
    std::error_code ec;
    RegistryStore& reg = machine.registry();
    const std::string& op = f[0];
    if (op == "mkdir" && f.size() == 2) {
        const fs::path p = unhex(f[1]);
        if (fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec)) fs::remove(p, ec);
    } else if (op == "newfile" && f.size() == 2) {
        const fs::path p = unhex(f[1]);
        if (!fs::is_directory(fs::symlink_status(p, ec))) fs::remove(p, ec);
    } else if (op == "replace" && f.size() == 3) {
        undoFile(unhex(f[1]), unhex(f[2]));
    } else if (op == "rmdir" && f.size() == 2) {
        fs::create_directory(fs::path(unhex(f[1])), ec);
    } else if ((op == "newkey" || op == "delkey") && f.size() == 4) {
        const auto hive = static_cast<Hive>(std::stoi(f[1]) & 3);
        const auto view = static_cast<std::uint32_t>(std::stoul(f[2]));
        const std::string key = unhex(f[3]);
        if (op == "newkey") {
            RegKey k;
            RegKeyInfo info;
            if (reg.openKey(rootOf(hive), key, KEY_READ | view, &k) == 0 &&
                reg.queryInfo(k, &info) == 0 && info.subKeys == 0 && info.values == 0) {
                reg.deleteKey(rootOf(hive), key, view);
            }
        } else {
            RegKey k;
            reg.createKey(rootOf(hive), key, KEY_ALL_ACCESS | view, &k);
        }
    } else if (op == "val" && f.size() == 8) {
        const auto hive = static_cast<Hive>(std::stoi(f[1]) & 3);
        const auto view = static_cast<std::uint32_t>(std::stoul(f[2]));
        RegKey k;
        if (f[5] == "1") {
            if (reg.createKey(rootOf(hive), unhex(f[3]), KEY_ALL_ACCESS | view, &k) != 0) return;
            const auto data = bytesOf(unhex(f[7]));
            reg.setValue(k, unhex(f[4]), static_cast<std::uint32_t>(std::stoul(f[6])), data.data(),
                         static_cast<std::uint32_t>(data.size()));
        } else if (reg.openKey(rootOf(hive), unhex(f[3]), KEY_ALL_ACCESS | view, &k) == 0) {
            reg.deleteValue(k, unhex(f[4]));
        }
    }
}

void Journal::rollback() {
    done_ = true;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    recover(machine_);
}

bool Journal::recover(Machine& machine) {
    const fs::path dir = stateDir(machine);
    const fs::path file = dir / "journal";
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    std::vector<std::vector<std::string>> entries;
    {
        std::ifstream in(file);
        std::string line;
        // A line cut short by a kill is an operation that never started.
        while (std::getline(in, line)) {
            if (in.eof()) break;
            auto f = split(line);
            if (!f.empty()) entries.push_back(std::move(f));
        }
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        try {
            undo(machine, *it);
        } catch (const std::exception&) {
            // One entry that cannot be undone must not keep back the others.
        }
    }
    fs::remove_all(dir / "backup", ec);
    // Programs of custom actions the dead run unpacked.
    fs::remove_all(dir / "tmp", ec);
    fs::remove(file, ec);
    return true;
}

bool Journal::recoverAbandoned(Machine& machine) {
    std::error_code ec;
    if (!fs::exists(machine.root() / "installer" / "journal", ec)) return false;
    const auto lock = InstallLock::tryAcquire(machine);
    return lock != nullptr && recover(machine);
}

void Journal::commit() {
    done_ = true;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    std::error_code ec;
    fs::remove(file_, ec);
    fs::remove_all(backups_, ec);
}

}  // namespace machine::msi
