#include "reg_text.h"

#include <cstring>
#include <sstream>

namespace kmachine {

namespace {

using machine::RegKey;
using machine::RegValue;

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr std::size_t kMaxLine = 64u << 20;

bool plainString(const RegValue& v) {
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < v.data.size(); ++i) {
        const unsigned char c = v.data[i];
        if (c == 0 || c == '\r' || c == '\n') return false;
    }
    return true;
}

void checkName(const std::string& name, const std::string& what) {
    if (name.find_first_of("\r\n") != std::string::npos) {
        throw RegTextError(what + " with a line break cannot be exported: " + name);
    }
}

std::string hexName(std::uint32_t type) {
    std::ostringstream s;
    s << "hex(" << std::hex << type << "):";
    return s.str();
}

long must(long rc, const std::string& what) {
    if (rc != 0) {
        throw RegTextError(what + " failed with error " + std::to_string(rc));
    }
    return rc;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string formatValueData(const RegValue& v, std::size_t nameWidth) {
    if (plainString(v)) {
        return quote(std::string(v.data.begin(), v.data.end() - 1));
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        std::uint32_t d;
        std::memcpy(&d, v.data.data(), 4);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", d);
        return std::string("dword:") + buf;
    }
    std::string out = v.type == REG_BINARY ? "hex:" : hexName(v.type);
    // regedit's wrapping: about 80 columns, continued lines indented.
    std::size_t column = nameWidth + out.size();
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
        out += buf;
        column += 2;
        if (i + 1 < v.data.size()) {
            out += ',';
            ++column;
            if (column >= 76) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    return out;
}

bool parseKeyName(const std::string& text, machine::Hive* hive, std::string* path) {
    const auto sep = text.find('\\');
    if (!machine::parseHive(text.substr(0, sep), hive)) return false;
    *path = sep == std::string::npos ? "" : text.substr(sep + 1);
    while (!path->empty() && path->back() == '\\') path->pop_back();
    return true;
}

namespace {

void exportOne(machine::RegistryStore& store, const RegKey& key, std::ostream& out,
               std::size_t* count) {
    checkName(key.path, "a key");
    out << '[' << key.fullName() << "]\n";
    std::vector<RegValue> values;
    must(store.values(key, &values), "reading " + key.fullName());
    for (const auto& v : values) {
        checkName(v.name, "a value name");
        const std::string name = v.name.empty() ? "@" : quote(v.name);
        out << name << '=' << formatValueData(v, name.size() + 1) << '\n';
    }
    out << '\n';
    ++*count;
    std::vector<std::string> subs;
    must(store.subKeyNames(key, &subs), "listing " + key.fullName());
    for (const auto& s : subs) {
        RegKey child;
        must(store.openKey(key, s, KEY_READ | key.view, &child), "opening " + s);
        exportOne(store, child, out, count);
    }
}

// Reads a quoted string at s[pos]; pos ends after the closing quote.
bool readQuoted(const std::string& s, std::size_t* pos, std::string* out) {
    if (*pos >= s.size() || s[*pos] != '"') return false;
    out->clear();
    for (std::size_t i = *pos + 1; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            *out += s[++i];
        } else if (s[i] == '"') {
            *pos = i + 1;
            return true;
        } else {
            *out += s[i];
        }
    }
    return false;
}

bool parseHexBytes(const std::string& text, std::vector<std::uint8_t>* out) {
    out->clear();
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        const int h = hexDigit(text[i]);
        const int l = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        if (h < 0 || l < 0) return false;
        out->push_back(static_cast<std::uint8_t>(h << 4 | l));
        i += 2;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size()) {
            if (text[i] != ',') return false;
            ++i;
        }
    }
    return true;
}

}  // namespace

std::size_t exportKey(machine::RegistryStore& store, const RegKey& key, std::ostream& out) {
    out << kHeader << "\n\n";
    std::size_t count = 0;
    exportOne(store, key, out, &count);
    return count;
}

std::size_t importText(machine::RegistryStore& store, std::istream& in, std::uint32_t view) {
    std::string line;
    std::size_t lineNo = 0;
    auto fail = [&](const std::string& why) -> RegTextError {
        return RegTextError("line " + std::to_string(lineNo) + ": " + why);
    };
    auto next = [&](std::string* out) -> bool {
        if (!std::getline(in, *out)) return false;
        ++lineNo;
        if (out->size() > kMaxLine) throw fail("line too long");
        if (!out->empty() && out->back() == '\r') out->pop_back();
        return true;
    };
    if (!next(&line)) throw fail("empty file");
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (trim(line) != kHeader && trim(line) != "REGEDIT4") {
        throw fail("not a registry file (expected \"" + std::string(kHeader) + "\")");
    }
    bool haveKey = false;
    RegKey current;
    std::size_t written = 0;
    while (next(&line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == ';') continue;
        if (t.front() == '[') {
            if (t.back() != ']') throw fail("unterminated key name");
            const bool remove = t.size() > 2 && t[1] == '-';
            const std::string name = t.substr(remove ? 2 : 1, t.size() - (remove ? 3 : 2));
            // A lone CR inside a line would make a name no export can write.
            if (name.find('\r') != std::string::npos) throw fail("line break in a key name");
            machine::Hive hive;
            std::string path;
            if (!parseKeyName(name, &hive, &path)) throw fail("unknown root key: " + name);
            RegKey root = RegKey::root(hive);
            root.view = view;
            if (remove) {
                const long rc = store.deleteTree(root, path, view);
                if (rc != 0 && rc != 2) throw fail("cannot delete " + name + ": error " + std::to_string(rc));
                haveKey = false;
                continue;
            }
            const long rc = store.createKey(root, path, KEY_ALL_ACCESS | view, &current);
            if (rc != 0) throw fail("cannot create " + name + ": error " + std::to_string(rc));
            haveKey = true;
            continue;
        }
        if (!haveKey) throw fail("value outside a key");
        std::string name;
        std::size_t pos = 0;
        if (t[0] == '@') {
            pos = 1;
        } else if (!readQuoted(t, &pos, &name)) {
            throw fail("malformed value name");
        }
        if (name.find('\r') != std::string::npos) throw fail("line break in a value name");
        if (pos >= t.size() || t[pos] != '=') throw fail("expected '=' after the value name");
        std::string data = t.substr(pos + 1);
        // A hex value continues on the next line after a backslash.
        while (data.rfind("hex", 0) == 0 && !data.empty() && data.back() == '\\') {
            data.pop_back();
            std::string more;
            if (!next(&more)) throw fail("file ends inside a value");
            if (data.size() + more.size() > kMaxLine) throw fail("value too long");
            data += trim(more);
        }
        long rc;
        if (data == "-") {
            rc = store.deleteValue(current, name);
            if (rc == 2) rc = 0;
        } else if (!data.empty() && data[0] == '"') {
            std::size_t p = 0;
            std::string text;
            if (!readQuoted(data, &p, &text) || p != data.size()) throw fail("malformed string");
            text += '\0';
            rc = store.setValue(current, name, REG_SZ, text.data(),
                                static_cast<std::uint32_t>(text.size()));
        } else if (data.rfind("dword:", 0) == 0) {
            const std::string digits = data.substr(6);
            if (digits.empty() || digits.size() > 8) throw fail("malformed dword");
            std::uint32_t d = 0;
            for (char c : digits) {
                const int h = hexDigit(c);
                if (h < 0) throw fail("malformed dword");
                d = d << 4 | static_cast<std::uint32_t>(h);
            }
            rc = store.setValue(current, name, REG_DWORD, &d, 4);
        } else if (data.rfind("hex", 0) == 0) {
            std::uint32_t type = REG_BINARY;
            std::size_t colon = data.find(':');
            if (colon == std::string::npos) throw fail("malformed hex value");
            if (data.compare(0, 4, "hex(") == 0) {
                const auto close = data.find(')');
                if (close == std::string::npos || close + 1 != colon || close == 4 || close > 12) {
                    throw fail("malformed hex type");
                }
                type = 0;
                for (std::size_t i = 4; i < close; ++i) {
                    const int h = hexDigit(data[i]);
                    if (h < 0) throw fail("malformed hex type");
                    type = type << 4 | static_cast<std::uint32_t>(h);
                }
            } else if (colon != 3) {
                throw fail("malformed hex value");
            }
            std::vector<std::uint8_t> bytes;
            if (!parseHexBytes(data.substr(colon + 1), &bytes)) throw fail("malformed hex bytes");
            rc = store.setValue(current, name, type, bytes.data(),
                                static_cast<std::uint32_t>(bytes.size()));
        } else {
            throw fail("unknown value form: " + data.substr(0, 20));
        }
        if (rc != 0) throw fail("cannot set value: error " + std::to_string(rc));
        ++written;
    }
    return written;
}

}  // namespace kmachine
