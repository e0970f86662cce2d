#include "commands.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "machine/installer_service.h"
#include "machine/machine.h"
#include "machine/registry_store.h"
#include "machine/replace_file.h"
#include "helper.h"
#include "reg_text.h"

namespace kmachine {

namespace {

namespace fs = std::filesystem;
using machine::Hive;
using machine::Machine;
using machine::RegKey;
using machine::RegValue;

constexpr char kHostsPath[] = "C:\\Windows\\System32\\drivers\\etc\\hosts";
constexpr std::uintmax_t kMaxInputFile = 16u << 20;

class Failure : public std::runtime_error {
public:
    Failure(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

[[noreturn]] void usageError(const std::string& why) { throw Failure(why, kUsage); }
[[noreturn]] void failed(const std::string& why) { throw Failure(why, kFailed); }

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string win32Text(long code) {
    switch (code) {
        case 2: return "The system was unable to find the specified registry key or value.";
        case 5: return "Access is denied.";
        case 87: return "The parameter is incorrect.";
        case 161: return "The specified path is invalid.";
        case 1009: return "The configuration registry database is corrupt.";
        case 1010: return "The configuration registry key is invalid.";
        case 1015: return "The registry is corrupted.";
        case 1016: return "An I/O operation initiated by the registry failed unrecoverably.";
        case 1018: return "The key has been marked for deletion.";
        default: return "Error " + std::to_string(code) + ".";
    }
}

// reg.exe's switches: "/v NAME", "/ve", "/f", "/reg:32" ... in any case.
struct Switches {
    std::vector<std::string> positional;
    std::map<std::string, std::string> withValue;
    std::vector<std::string> flags;
    bool has(const std::string& f) const {
        return std::find(flags.begin(), flags.end(), f) != flags.end();
    }
    const std::string* value(const std::string& k) const {
        const auto it = withValue.find(k);
        return it == withValue.end() ? nullptr : &it->second;
    }
};

Switches parseSwitches(const std::vector<std::string>& args, std::size_t from,
                       const std::vector<std::string>& valued,
                       const std::vector<std::string>& allowedFlags) {
    Switches s;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string k = lower(a);
        const bool known = std::find(valued.begin(), valued.end(), k) != valued.end() ||
                           std::find(allowedFlags.begin(), allowedFlags.end(), k) != allowedFlags.end();
        // "/x" is a switch, "/tmp/file" a host path.
        const bool looksLikeSwitch =
            a.rfind("--", 0) == 0 || (a.size() > 1 && a[0] == '/' && a.find('/', 1) == std::string::npos);
        if (known || looksLikeSwitch) {
            if (std::find(valued.begin(), valued.end(), k) != valued.end()) {
                if (i + 1 >= args.size()) usageError(a + " needs a value");
                if (s.withValue.count(k)) usageError(a + " given twice");
                s.withValue[k] = args[++i];
            } else if (std::find(allowedFlags.begin(), allowedFlags.end(), k) != allowedFlags.end()) {
                // Like reg.exe: a switch given twice is a mistake, not a
                // stronger request.
                if (s.has(k)) usageError(a + " given twice");
                s.flags.push_back(k);
            } else {
                usageError("unknown switch " + a);
            }
        } else {
            s.positional.push_back(a);
        }
    }
    return s;
}

std::uint32_t viewOf(const Switches& s) {
    const bool r32 = s.has("/reg:32"), r64 = s.has("/reg:64");
    if (r32 && r64) usageError("/reg:32 and /reg:64 exclude each other");
    // Like reg.exe on a 64-bit Windows, the native view unless told.
    return r32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

RegKey rootOf(const std::string& keyName, std::uint32_t view, std::string* path) {
    Hive hive;
    if (!parseKeyName(keyName, &hive, path)) {
        usageError("invalid key name: " + keyName + " (start with HKLM, HKCU, HKCR or HKU)");
    }
    RegKey root = RegKey::root(hive);
    root.view = view;
    return root;
}

std::uint32_t parseType(const std::string& t) {
    const std::pair<const char*, std::uint32_t> types[] = {
        {"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
        {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
        {"REG_QWORD", REG_QWORD},
    };
    for (const auto& [name, type] : types) {
        if (lower(t) == lower(name)) return type;
    }
    usageError("unknown type " + t);
}

const char* typeName(std::uint32_t type) {
    switch (type) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_QWORD: return "REG_QWORD";
        default: return "REG_UNKNOWN";
    }
}

std::uint64_t parseNumber(const std::string& text, std::uint64_t max) {
    if (text.empty()) usageError("a number is needed");
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        if (text[0] == '-' || text[0] == '+') throw std::invalid_argument("sign");
        v = std::stoull(hex ? text.substr(2) : text, &used, hex ? 16 : 10);
        if (used != (hex ? text.size() - 2 : text.size())) throw std::invalid_argument("rest");
    } catch (const std::exception&) {
        usageError("not a number: " + text);
    }
    if (v > max) usageError("number out of range: " + text);
    return v;
}

std::vector<std::uint8_t> encodeData(std::uint32_t type, const std::string& data,
                                     const std::string& separator) {
    std::vector<std::uint8_t> out;
    switch (type) {
        case REG_NONE:  // reg.exe stores REG_NONE data as text
        case REG_SZ:
        case REG_EXPAND_SZ:
            out.assign(data.begin(), data.end());
            out.push_back(0);
            break;
        case REG_DWORD: {
            // No data is 0, as with reg.exe.
            const auto v =
                static_cast<std::uint32_t>(data.empty() ? 0 : parseNumber(data, 0xFFFFFFFFull));
            out.resize(4);
            std::memcpy(out.data(), &v, 4);
            break;
        }
        case REG_QWORD: {
            const std::uint64_t v = data.empty() ? 0 : parseNumber(data, ~0ull);
            out.resize(8);
            std::memcpy(out.data(), &v, 8);
            break;
        }
        case REG_MULTI_SZ: {
            // Items separated by `separator` ("\0" by default). Like
            // reg.exe, one or two separators may close the list
            // ("fax\0mail\0\0"); an empty item elsewhere is refused.
            std::string items = data;
            for (int i = 0; i < 2 && !items.empty() && items.ends_with(separator); ++i) {
                items.resize(items.size() - separator.size());
            }
            std::size_t start = 0;
            if (!items.empty()) {
                while (true) {
                    const auto at = items.find(separator, start);
                    const std::string item = items.substr(start, at == std::string::npos ? at : at - start);
                    if (item.empty()) usageError("empty item in REG_MULTI_SZ data");
                    out.insert(out.end(), item.begin(), item.end());
                    out.push_back(0);
                    if (at == std::string::npos) break;
                    start = at + separator.size();
                }
            }
            out.push_back(0);
            break;
        }
        default: {
            // REG_BINARY and other types: hexadecimal digits.
            if (data.size() % 2 != 0) usageError("hex data needs an even number of digits");
            for (std::size_t i = 0; i < data.size(); i += 2) {
                const auto h = std::string("0123456789abcdef").find(lower(data.substr(i, 1)));
                const auto l = std::string("0123456789abcdef").find(lower(data.substr(i + 1, 1)));
                if (h == std::string::npos || l == std::string::npos) usageError("not hex: " + data);
                out.push_back(static_cast<std::uint8_t>(h << 4 | l));
            }
        }
    }
    return out;
}

std::string displayData(const RegValue& v) {
    std::ostringstream s;
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::string t(v.data.begin(), v.data.end());
            if (const auto nul = t.find('\0'); nul != std::string::npos) t.resize(nul);
            return t;
        }
        case REG_DWORD:
            if (v.data.size() == 4) {
                std::uint32_t d;
                std::memcpy(&d, v.data.data(), 4);
                s << "0x" << std::hex << d;
                return s.str();
            }
            break;
        case REG_QWORD:
            if (v.data.size() == 8) {
                std::uint64_t q;
                std::memcpy(&q, v.data.data(), 8);
                s << "0x" << std::hex << q;
                return s.str();
            }
            break;
        case REG_MULTI_SZ: {
            std::string out, cur;
            bool first = true;
            for (std::uint8_t b : v.data) {
                if (b == 0) {
                    if (cur.empty()) break;
                    out += (first ? "" : "\\0") + cur;
                    first = false;
                    cur.clear();
                } else {
                    cur += static_cast<char>(b);
                }
            }
            if (!cur.empty()) out += (first ? "" : "\\0") + cur;
            return out;
        }
        default: break;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : v.data) {
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    return hex;
}

void printValue(std::ostream& out, const RegValue& v) {
    out << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << typeName(v.type) << "    "
        << displayData(v) << '\n';
}

// Visits the key and, with `recurse`, its subtree depth first in name
// order, without recursion: a hive may be deeper than any stack.
template <typename Visit>
void walkTree(machine::RegistryStore& reg, const RegKey& key, bool recurse, Visit visit) {
    std::vector<RegKey> pending{key};
    while (!pending.empty()) {
        const RegKey current = std::move(pending.back());
        pending.pop_back();
        std::vector<std::string> subs;
        if (long rc = reg.subKeyNames(current, &subs); rc != 0) failed(win32Text(rc));
        visit(current, subs);
        if (!recurse) continue;
        for (auto s = subs.rbegin(); s != subs.rend(); ++s) {
            RegKey child;
            if (long rc = reg.openKey(current, *s, KEY_READ | current.view, &child); rc != 0) {
                failed(win32Text(rc));
            }
            pending.push_back(std::move(child));
        }
    }
}

void queryTree(machine::RegistryStore& reg, const RegKey& key, bool recurse, std::ostream& out) {
    walkTree(reg, key, recurse, [&](const RegKey& current, const std::vector<std::string>& subs) {
        out << current.fullName() << '\n';
        std::vector<RegValue> values;
        if (long rc = reg.values(current, &values); rc != 0) failed(win32Text(rc));
        for (const auto& v : values) printValue(out, v);
        out << '\n';
        if (!recurse) {
            for (const auto& s : subs) out << current.fullName() << '\\' << s << '\n';
        }
    });
}

int regCommand(const std::vector<std::string>& args, const fs::path& root, std::ostream& out,
               std::ostream& err) {
    if (args.size() < 2) usageError("reg needs an operation: query, add, delete, export, import");
    const std::string op = lower(args[1]);
    Machine m(root);
    machine::RegistryStore& reg = m.registry();
    if (op == "query") {
        const Switches s = parseSwitches(args, 2, {"/v"}, {"/ve", "/s", "/reg:32", "/reg:64"});
        if (s.positional.size() != 1) usageError("reg query KEY [/v NAME | /ve] [/s]");
        const std::uint32_t view = viewOf(s);
        std::string path;
        const RegKey parent = rootOf(s.positional[0], view, &path);
        RegKey key;
        if (long rc = reg.openKey(parent, path, KEY_READ | view, &key); rc != 0) failed(win32Text(rc));
        const std::string* name = s.value("/v");
        if (name && s.has("/ve")) usageError("/v and /ve exclude each other");
        if ((name || s.has("/ve")) && s.has("/s")) {
            // reg.exe searches the subtree for the value.
            std::size_t found = 0;
            walkTree(reg, key, true, [&](const RegKey& current, const std::vector<std::string>&) {
                RegValue v;
                const long rc = reg.getValue(current, name ? *name : "", &v);
                if (rc == 2) return;
                if (rc != 0) failed(win32Text(rc));
                out << '\n' << current.fullName() << '\n';
                printValue(out, v);
                ++found;
            });
            out << "\nEnd of search: " << found << " match(es) found.\n";
            if (found == 0) failed(win32Text(2));
            return kOk;
        }
        if (name || s.has("/ve")) {
            RegValue v;
            if (long rc = reg.getValue(key, name ? *name : "", &v); rc != 0) failed(win32Text(rc));
            out << '\n' << key.fullName() << '\n';
            printValue(out, v);
            out << '\n';
            return kOk;
        }
        out << '\n';
        queryTree(reg, key, s.has("/s"), out);
        return kOk;
    }
    if (op == "add") {
        const Switches s =
            parseSwitches(args, 2, {"/v", "/t", "/d", "/s"}, {"/ve", "/f", "/reg:32", "/reg:64"});
        if (s.positional.size() != 1) usageError("reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]");
        if (s.value("/v") && s.has("/ve")) usageError("/v and /ve exclude each other");
        const std::uint32_t view = viewOf(s);
        std::string path;
        const RegKey parent = rootOf(s.positional[0], view, &path);
        RegKey key;
        if (long rc = reg.createKey(parent, path, KEY_ALL_ACCESS | view, &key); rc != 0) {
            failed(win32Text(rc));
        }
        const std::string* name = s.value("/v");
        if (!name && !s.has("/ve") && !s.value("/d") && !s.value("/t") && !s.has("/f")) {
            out << "The operation completed successfully.\n";
            return kOk;
        }
        // With /f and no value, reg.exe sets the default value to empty text.
        const std::string valueName = name ? *name : "";
        const std::uint32_t type = s.value("/t") ? parseType(*s.value("/t")) : REG_SZ;
        const std::string sep = s.value("/s") ? *s.value("/s") : "\\0";
        if (sep.empty()) usageError("/s needs a separator");
        const auto data = encodeData(type, s.value("/d") ? *s.value("/d") : "", sep);
        RegValue existing;
        if (!s.has("/f") && reg.getValue(key, valueName, &existing) == 0) {
            failed("Value " + (valueName.empty() ? std::string("(Default)") : valueName) +
                   " exists; use /f to overwrite it.");
        }
        if (long rc = reg.setValue(key, valueName, type, data.data(),
                                   static_cast<std::uint32_t>(data.size()));
            rc != 0) {
            failed(win32Text(rc));
        }
        out << "The operation completed successfully.\n";
        return kOk;
    }
    if (op == "delete") {
        const Switches s = parseSwitches(args, 2, {"/v"}, {"/ve", "/va", "/f", "/reg:32", "/reg:64"});
        if (s.positional.size() != 1) usageError("reg delete KEY [/v NAME | /ve | /va] /f");
        // Two ways of naming what to delete: no valid command deletes more.
        if ((s.value("/v") != nullptr) + s.has("/ve") + s.has("/va") > 1) {
            usageError("/v, /ve and /va exclude each other");
        }
        if (!s.has("/f")) failed("Deleting needs /f (there is no prompt here).");
        const std::uint32_t view = viewOf(s);
        std::string path;
        const RegKey parent = rootOf(s.positional[0], view, &path);
        const std::string* name = s.value("/v");
        if (name || s.has("/ve") || s.has("/va")) {
            RegKey key;
            if (long rc = reg.openKey(parent, path, KEY_ALL_ACCESS | view, &key); rc != 0) {
                failed(win32Text(rc));
            }
            if (s.has("/va")) {
                std::vector<RegValue> values;
                if (long rc = reg.values(key, &values); rc != 0) failed(win32Text(rc));
                for (const auto& v : values) {
                    if (long rc = reg.deleteValue(key, v.name); rc != 0) failed(win32Text(rc));
                }
            } else if (long rc = reg.deleteValue(key, name ? *name : ""); rc != 0) {
                failed(win32Text(rc));
            }
        } else {
            if (path.empty()) failed("A root key cannot be deleted.");
            if (long rc = reg.deleteTree(parent, path, view); rc != 0) failed(win32Text(rc));
        }
        out << "The operation completed successfully.\n";
        return kOk;
    }
    if (op == "export") {
        const Switches s = parseSwitches(args, 2, {}, {"/y", "/utf8", "/reg:32", "/reg:64"});
        if (s.positional.size() != 2) usageError("reg export KEY FILE [/y] [/utf8]");
        const std::uint32_t view = viewOf(s);
        std::string path;
        const RegKey parent = rootOf(s.positional[0], view, &path);
        RegKey key;
        if (long rc = reg.openKey(parent, path, KEY_READ | view, &key); rc != 0) failed(win32Text(rc));
        const fs::path file = s.positional[1];
        std::error_code ec;
        if (fs::exists(file, ec) && !s.has("/y")) failed(file.string() + " exists; use /y to overwrite it.");
        std::ostringstream text;
        exportKey(reg, key, text);
        // regedit's form unless asked for the UTF-8 text; a failed export
        // leaves no half file.
        try {
            machine::replaceFile(file, s.has("/utf8") ? text.str() : regeditFile(text.str()), 0644);
        } catch (const machine::Error& e) {
            failed(e.what());
        }
        out << "The operation completed successfully.\n";
        return kOk;
    }
    if (op == "import") {
        const Switches s = parseSwitches(args, 2, {}, {"/reg:32", "/reg:64"});
        if (s.positional.size() != 1) usageError("reg import FILE");
        const std::uint32_t view = viewOf(s);
        const fs::path file = s.positional[0];
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec) failed("cannot read " + file.string() + ": " + ec.message());
        if (size > kMaxInputFile) failed(file.string() + " is larger than 16 MB");
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> warnings;
        importText(reg, in, view, &warnings);
        // As reg.exe: lines it cannot read are skipped, the rest applied.
        for (const auto& w : warnings) err << "WARNING: " << file.string() << ": " << w << '\n';
        out << "The operation completed successfully.\n";
        return kOk;
    }
    usageError("unknown reg operation " + args[1]);
}

bool validHostName(const std::string& n) {
    if (n.empty() || n.size() > 253 || n.front() == '.' || n.front() == '-') return false;
    return std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream s(line.substr(0, line.find('#')));
    std::string f;
    while (s >> f) out.push_back(f);
    return out;
}

void writeAtomically(const fs::path& file, const std::string& text) {
    try {
        machine::replaceFile(file, text, 0644);
    } catch (const machine::Error& e) {
        failed(e.what());
    }
}

std::string readSmallFile(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return "";
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxInputFile) failed("cannot read " + file.string());
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int hostsCommand(const std::vector<std::string>& args, const fs::path& root, std::ostream& out) {
    Machine m(root);
    const fs::path file = m.hostPath(kHostsPath);
    if (args.size() >= 2 && lower(args[1]) == "list") {
        std::istringstream in(readSmallFile(file));
        std::string line;
        while (std::getline(in, line)) {
            const auto f = fields(line);
            if (f.size() < 2) continue;
            out << f[0];
            for (std::size_t i = 1; i < f.size(); ++i) out << ' ' << f[i];
            out << '\n';
        }
        return kOk;
    }
    if (args.size() >= 4 && lower(args[1]) == "add") {
        const std::string& ip = args[2];
        unsigned char buf[16];
        if (inet_pton(AF_INET, ip.c_str(), buf) != 1 && inet_pton(AF_INET6, ip.c_str(), buf) != 1) {
            usageError("not an IP address: " + ip);
        }
        std::vector<std::string> names(args.begin() + 3, args.end());
        for (const auto& n : names) {
            if (!validHostName(n)) usageError("not a host name: " + n);
        }
        // A name maps to one address: earlier lines lose the names added now.
        std::istringstream in(readSmallFile(file));
        std::string line, text;
        while (std::getline(in, line)) {
            const auto f = fields(line);
            if (f.size() < 2) {
                text += line + '\n';
                continue;
            }
            std::vector<std::string> kept;
            for (std::size_t i = 1; i < f.size(); ++i) {
                const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                    return lower(n) == lower(f[i]);
                });
                if (!replaced) kept.push_back(f[i]);
            }
            if (kept.size() + 1 == f.size()) {
                text += line + '\n';
            } else if (!kept.empty()) {
                std::string l = f[0];
                for (const auto& k : kept) l += '\t' + k;
                text += l + '\n';
            }
        }
        std::string entry = ip;
        for (const auto& n : names) entry += '\t' + n;
        text += entry + '\n';
        writeAtomically(file, text);
        return kOk;
    }
    usageError("hosts add IP NAME... | hosts list");
}

std::string certificateSummary(const std::string& pem, std::size_t* count) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::string summary;
    *count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        char subject[512];
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        if (!summary.empty()) summary += "; ";
        summary += subject;
        X509_free(cert);
        ++*count;
    }
    return summary;
}

int trustCommand(const std::vector<std::string>& args, const fs::path& root, std::ostream& out) {
    Machine m(root);
    const fs::path dir = m.trustStoreDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (args.size() == 3 && lower(args[1]) == "system") {
        const fs::path marker = dir / "system-bundle-off";
        if (lower(args[2]) == "off") {
            writeAtomically(marker, "");
        } else if (lower(args[2]) == "on") {
            fs::remove(marker, ec);
        } else {
            usageError("trust system off|on");
        }
        out << "system bundle " << (m.useSystemTrustBundle() ? "trusted" : "not trusted") << '\n';
        return kOk;
    }
    if (args.size() == 2 && lower(args[1]) == "list") {
        std::vector<fs::path> files;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".pem" && it->is_regular_file(ec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::size_t count = 0;
            const std::string summary = certificateSummary(readSmallFile(f), &count);
            out << f.filename().string() << ": " << (count == 0 ? "no certificates" : summary) << '\n';
        }
        out << "system bundle: " << (m.useSystemTrustBundle() ? "trusted" : "not trusted") << '\n';
        return kOk;
    }
    if ((args.size() == 3 || args.size() == 4) && lower(args[1]) == "add") {
        const fs::path source = args[2];
        const std::string pem = readSmallFile(source);
        std::size_t count = 0;
        certificateSummary(pem, &count);
        if (count == 0) failed(source.string() + " holds no PEM certificate");
        std::string name = args.size() == 4 ? args[3] : source.stem().string();
        if (name.empty() || name.size() > 100 ||
            !std::all_of(name.begin(), name.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
            }) || name.front() == '.') {
            usageError("a trust name may hold letters, digits, '-', '_' and '.': " + name);
        }
        if (!name.ends_with(".pem")) name += ".pem";
        writeAtomically(dir / name, pem);
        out << name << ": " << count << " certificate(s) added\n";
        return kOk;
    }
    usageError("trust add FILE [NAME] | trust list | trust system off|on");
}

int initCommand(const std::vector<std::string>& args, const fs::path& root, std::ostream& out) {
    const Switches s =
        parseSwitches(args, 1, {"--version", "--sp", "--processors"}, {"--xp", "--32", "--server"});
    if (!s.positional.empty()) usageError("init takes options only");
    machine::MachineProfile profile = s.has("--xp") ? machine::MachineProfile::windowsXp()
                                              : machine::MachineProfile::newest();
    if (const std::string* v = s.value("--version")) {
        unsigned parts[3] = {0, 0, profile.build};
        std::istringstream in(*v);
        std::string p;
        int i = 0;
        while (std::getline(in, p, '.')) {
            if (i >= 3) usageError("--version MAJOR.MINOR[.BUILD]");
            parts[i++] = static_cast<unsigned>(parseNumber(p, 65535));
        }
        if (i < 2) usageError("--version MAJOR.MINOR[.BUILD]");
        profile.major = parts[0];
        profile.minor = parts[1];
        profile.build = parts[2];
    }
    if (const std::string* v = s.value("--sp")) profile.servicePack = static_cast<unsigned>(parseNumber(*v, 255));
    if (const std::string* v = s.value("--processors")) {
        profile.processors = static_cast<unsigned>(parseNumber(*v, 1024));
        if (profile.processors == 0) usageError("--processors needs at least 1");
    }
    if (s.has("--32")) profile.is64 = false;
    if (s.has("--server")) profile.server = true;
    try {
        Machine::create(root, profile);
    } catch (const machine::Error& e) {
        failed(e.what());
    }
    out << "created machine at " << root.string() << '\n';
    return kOk;
}

int infoCommand(const fs::path& root, std::ostream& out) {
    Machine m(root);
    const machine::SystemFacts f = m.facts();
    out << "root:        " << m.root().string() << '\n'
        << "windows:     " << f.major << '.' << f.minor << '.' << f.build
        << (f.servicePack ? " service pack " + std::to_string(f.servicePack) : std::string()) << '\n'
        << "edition:     " << (f.server ? "server" : "workstation") << '\n'
        << "os level:    " << machine::osVersionClass(f.major, f.minor) << '\n'
        << "os name:     " << machine::osName(f.major, f.minor, f.servicePack, f.server) << '\n'
        << "word size:   " << (f.is64 ? "64-bit" : "32-bit") << '\n'
        << "processors:  " << f.processors << '\n'
        << "user:        " << m.userName() << " (" << m.userSid() << ")\n"
        << "temp:        " << m.tempPath() << '\n'
        << "trust store: " << m.trustStoreDir().string()
        << (m.useSystemTrustBundle() ? " + system bundle" : " only") << '\n';
    return kOk;
}

// The installer service works on the process's machine; the msi verbs
// refuse another root rather than install somewhere unexpected.
void requireCurrentMachine(const fs::path& root) {
    std::error_code ec;
    if (!fs::equivalent(Machine::current().root(), root, ec)) {
        failed("installer commands act on the machine named by KOVA_MACHINE only");
    }
}

std::string msiText(unsigned code) {
    std::unique_ptr<machine::msi::MessageTable> table;
    unsigned error = 0;
    std::string text;
    if (machine::msi::openMessageTable(table, error) && table->text(code, text) == 0) return text;
    return "Windows Installer error " + std::to_string(code) + ".";
}

// A property value in the command-line form: quoted when it holds a blank,
// tab, line break or quote (quotes doubled), "" when empty.
std::string quoteProperty(const std::string& v) {
    if (!v.empty() && v.find_first_of(" \t\r\n\"") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

int printActionStart(void* context, unsigned type, const std::u16string* message) {
    if (context == nullptr || message == nullptr ||
        (type & 0xFF000000u) != machine::msi::kInstallMessageActionStart) {
        return 0;
    }
    std::string text;
    for (char16_t c : *message) text += c < 0x80 ? static_cast<char>(c) : '?';
    *static_cast<std::ostream*>(context) << text << '\n';
    return 0;
}

int reportMsi(unsigned rc, const std::string& what, std::ostream& out) {
    if (rc == 0 || rc == 3010 || rc == 1641) {
        out << what << " done" << (rc != 0 ? " (" + std::to_string(rc) + ": " + msiText(rc) + ")" : "")
            << '\n';
        return kOk;
    }
    failed(what + " failed with " + std::to_string(rc) + ": " + msiText(rc));
}

int msiCommand(const std::vector<std::string>& args, const fs::path& root, std::ostream& out) {
    if (args.size() < 3 || lower(args[1]) != "install") usageError("msi install PACKAGE [PROPERTY=VALUE ...]");
    requireCurrentMachine(root);
    Machine& m = Machine::current();
    std::string package = args[2];
    const bool windowsPath = package.size() > 2 && package[1] == ':' &&
                             (package[2] == '\\' || package[2] == '/');
    if (!windowsPath) {
        // A package of the host is copied into the machine first.
        const fs::path host = fs::absolute(package);
        if (!fs::is_regular_file(host)) failed("no such package: " + package);
        package = m.windowsDir() + "\\Temp\\" + host.filename().string();
        std::error_code ec;
        fs::copy_file(host, m.hostPath(package), fs::copy_options::overwrite_existing, ec);
        if (ec) failed("cannot copy the package into the machine: " + ec.message());
    }
    std::string commandLine;
    for (std::size_t i = 3; i < args.size(); ++i) {
        const auto eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0) usageError("expected PROPERTY=VALUE, got " + args[i]);
        commandLine += (commandLine.empty() ? "" : " ") + args[i].substr(0, eq) + "=" +
                       quoteProperty(args[i].substr(eq + 1));
    }
    namespace msi = machine::msi;
    const auto previous = msi::setExternalUI(printActionStart, msi::kLogModeActionStart, &out);
    const unsigned rc = msi::installProduct(package, commandLine);
    msi::setExternalUI(previous, 0, nullptr);
    return reportMsi(rc, "install of " + args[2], out);
}

int productsCommand(const fs::path& root, std::ostream& out) {
    requireCurrentMachine(root);
    namespace msi = machine::msi;
    struct Line { std::string code, name, version, location; };
    std::vector<Line> lines{{"PRODUCT CODE", "NAME", "VERSION", "LOCATION"}};
    std::string code;
    for (unsigned i = 0; msi::enumProducts(i, code) == 0; ++i) {
        Line l{code, {}, {}, {}};
        msi::getProductInfo(code, "ProductName", l.name);
        msi::getProductInfo(code, "VersionString", l.version);
        msi::getProductInfo(code, "InstallLocation", l.location);
        lines.push_back(l);
    }
    std::size_t w[3] = {0, 0, 0};
    for (const auto& l : lines) {
        w[0] = std::max(w[0], l.code.size());
        w[1] = std::max(w[1], l.name.size());
        w[2] = std::max(w[2], l.version.size());
    }
    for (const auto& l : lines) {
        out << l.code << std::string(w[0] - l.code.size() + 2, ' ') << l.name
            << std::string(w[1] - l.name.size() + 2, ' ') << l.version
            << std::string(w[2] - l.version.size() + 2, ' ') << l.location << '\n';
    }
    return kOk;
}

int uninstallCommand(const std::vector<std::string>& args, const fs::path& root, std::ostream& out) {
    if (args.size() != 2) usageError("uninstall {PRODUCT-CODE}");
    requireCurrentMachine(root);
    namespace msi = machine::msi;
    const auto previous = msi::setExternalUI(printActionStart, msi::kLogModeActionStart, &out);
    const unsigned rc = msi::configureProductEx(args[1], msi::kInstallLevelDefault,
                                                msi::kInstallStateAbsent, "");
    msi::setExternalUI(previous, 0, nullptr);
    return reportMsi(rc, "removal of " + args[1], out);
}

}  // namespace

std::string usage() {
    return "usage: kmachine COMMAND ...   (machine: $KOVA_MACHINE or the default folder)\n"
           "  init [--xp] [--32] [--server] [--version MAJ.MIN[.BUILD]] [--sp N] [--processors N]\n"
           "  info\n"
           "  reg query KEY [/v NAME | /ve] [/s] [/reg:32|/reg:64]   (/v with /s searches subkeys)\n"
           "  reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/s SEP] [/f] [/reg:32|/reg:64]\n"
           "  reg delete KEY [/v NAME | /ve | /va] /f [/reg:32|/reg:64]\n"
           "  reg export KEY FILE [/y] [/utf8] [/reg:32|/reg:64]   (UTF-16 as regedit; /utf8: UTF-8)\n"
           "  reg import FILE [/reg:32|/reg:64]\n"
           "  hosts add IP NAME...  |  hosts list\n"
           "  trust add FILE.pem [NAME]  |  trust list  |  trust system off|on\n"
           "  msi install PACKAGE [PROPERTY=VALUE ...]   (a host file or a C:\\ path)\n"
           "  products\n"
           "  uninstall {PRODUCT-CODE}\n"
           "  detect                                     (what the installer's detection finds)\n"
           "  au [set FREQUENCY HOUR MINUTE NOTIFY | install PACKAGE [--off]]\n"
           "  browsers  |  browsers register-host  |  open URL\n"
           "  world make DIR [--port N] [--sponsor]\n"
           "        (the vendor site's folder from the published packages, and this machine's\n"
           "         hosts, trust and configuration address pointed at it)\n"
           "KEY starts with HKLM, HKCU, HKCR or HKU; TYPE is REG_SZ, REG_EXPAND_SZ, REG_DWORD,\n"
           "REG_QWORD, REG_BINARY, REG_MULTI_SZ or REG_NONE. Exit codes: 0 done, 1 failed, 2 usage.\n";
}

int run(const std::vector<std::string>& args, const fs::path& root, std::ostream& out,
        std::ostream& err) {
    // Like reg.exe on a 64-bit Windows: a native program.
    struct NativeScope {
        bool was = machine::processIs32Bit();
        NativeScope() { machine::setProcessIs32Bit(false); }
        ~NativeScope() { machine::setProcessIs32Bit(was); }
    } native;
    try {
        // "/?" anywhere asks for the usage, as with reg.exe.
        if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h" ||
            std::find(args.begin(), args.end(), "/?") != args.end()) {
            (args.empty() ? err : out) << usage();
            return args.empty() ? kUsage : kOk;
        }
        const std::string cmd = lower(args[0]);
        if (cmd == "init") return initCommand(args, root, out);
        if (cmd == "info") return infoCommand(root, out);
        if (cmd == "reg") return regCommand(args, root, out, err);
        if (cmd == "hosts") return hostsCommand(args, root, out);
        if (cmd == "trust") return trustCommand(args, root, out);
        if (cmd == "msi") return msiCommand(args, root, out);
        if (cmd == "products") return productsCommand(root, out);
        if (cmd == "uninstall") return uninstallCommand(args, root, out);
        if (cmd == "browsers" || cmd == "open") return runBrowsersHelper(args, root, out, err);
        usageError("unknown command " + args[0]);
    } catch (const Failure& f) {
        err << "ERROR: " << f.what() << '\n';
        if (f.code() == kUsage) err << "Type \"kmachine help\" for usage.\n";
        return f.code();
    } catch (const std::exception& e) {
        err << "ERROR: " << e.what() << '\n';
        return kFailed;
    }
}

}  // namespace kmachine
