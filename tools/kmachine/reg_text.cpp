#include "reg_text.h"

#include <cstring>
#include <iterator>
#include <sstream>

namespace kmachine {

namespace {

using machine::RegKey;
using machine::RegValue;

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr char kHeader4[] = "REGEDIT4";
constexpr std::size_t kMaxFile = 64u << 20;

// Registry answers that concern one line's name or value only: the line is
// skipped, the rest of the file applied.
bool lineLevel(long rc) { return rc == 87 || rc == 161 || rc == 1010; }

bool isStringType(std::uint32_t type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The length of the UTF-8 sequence at s[i], 0 when it is not a valid one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8Sequence(const unsigned char* s, std::size_t n, std::size_t i, char32_t* cp) {
    const unsigned char c = s[i];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    std::size_t len;
    char32_t v, min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        v = v << 6 | (s[i + k] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

bool validUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t len = utf8Sequence(p, s.size(), i, &cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void appendUtf8(std::string* out, char32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | cp >> 6);
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | cp >> 12);
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | cp >> 18);
        *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Bytes to UTF-16LE. A byte that is not part of valid UTF-8 becomes the
// lone surrogate U+DC00+byte, so that any bytes survive the way back.
std::vector<std::uint8_t> toUtf16(const std::string& bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() * 2);
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const std::size_t len = utf8Sequence(p, bytes.size(), i, &cp);
        if (len == 0) {
            unit(0xDC00 + p[i]);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return out;
}

// UTF-16LE to bytes. With `escapes`, U+DC80..U+DCFF alone give back the
// byte toUtf16 stood them for; any other lone surrogate reads as U+FFFD.
std::string fromUtf16(const std::uint8_t* p, std::size_t size, bool escapes) {
    std::string out;
    out.reserve(size / 2);
    const std::size_t units = size / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = p[2 * i] | p[2 * i + 1] << 8;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char32_t v = p[2 * i + 2] | p[2 * i + 3] << 8;
            if (v >= 0xDC00 && v <= 0xDFFF) {
                appendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        if (escapes && u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(&out, 0xFFFD);
        } else {
            appendUtf8(&out, u);
        }
    }
    return out;
}

// Windows-1252, the ANSI code page REGEDIT4 files of western systems use.
std::string fromAnsi(const std::string& s) {
    static const char16_t high[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    for (unsigned char c : s) {
        appendUtf8(&out, c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c);
    }
    return out;
}

bool plainString(const RegValue& v) {
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < v.data.size(); ++i) {
        const unsigned char c = v.data[i];
        if (c == 0 || c == '\r' || c == '\n') return false;
    }
    return validUtf8(std::string(v.data.begin(), v.data.end() - 1));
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

bool blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skipBlanks(const std::string& s, std::size_t p) {
    while (p < s.size() && blank(s[p])) ++p;
    return p;
}

// Only blanks and a ";" comment may follow a value.
bool endsHere(const std::string& s, std::size_t p) {
    p = skipBlanks(s, p);
    return p == s.size() || s[p] == ';';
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
    // Strings in a version 5 file are UTF-16, as regedit writes them.
    const std::vector<std::uint8_t> data =
        isStringType(v.type) ? toUtf16(std::string(v.data.begin(), v.data.end())) : v.data;
    std::string out = v.type == REG_BINARY ? "hex:" : hexName(v.type);
    // regedit's wrapping: about 80 columns, continued lines indented.
    std::size_t column = nameWidth + out.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
        column += 2;
        if (i + 1 < data.size()) {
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

std::size_t exportKey(machine::RegistryStore& store, const RegKey& key, std::ostream& out) {
    out << kHeader << "\n\n";
    std::size_t count = 0;
    // Depth first, children in name order, without recursion: a hive made
    // elsewhere may be deeper than any stack.
    std::vector<RegKey> pending{key};
    while (!pending.empty()) {
        const RegKey current = std::move(pending.back());
        pending.pop_back();
        checkName(current.path, "a key");
        out << '[' << current.fullName() << "]\n";
        std::vector<RegValue> values;
        must(store.values(current, &values), "reading " + current.fullName());
        for (const auto& v : values) {
            checkName(v.name, "a value name");
            const std::string name = v.name.empty() ? "@" : quote(v.name);
            out << name << '=' << formatValueData(v, name.size() + 1) << '\n';
        }
        out << '\n';
        ++count;
        std::vector<std::string> subs;
        must(store.subKeyNames(current, &subs), "listing " + current.fullName());
        for (auto s = subs.rbegin(); s != subs.rend(); ++s) {
            RegKey child;
            must(store.openKey(current, *s, KEY_READ | current.view, &child), "opening " + *s);
            pending.push_back(std::move(child));
        }
    }
    return count;
}

std::string regeditFile(const std::string& text) {
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const std::vector<std::uint8_t> units = toUtf16(crlf);
    std::string out = "\xFF\xFE";
    out.append(units.begin(), units.end());
    return out;
}

namespace {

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

// The file as UTF-8 lines: UTF-16LE after its byte-order mark, UTF-8, or
// else the ANSI code page.
std::vector<std::string> decodeLines(const std::string& raw) {
    std::string text;
    if (raw.rfind("\xFF\xFE", 0) == 0) {
        text = fromUtf16(reinterpret_cast<const std::uint8_t*>(raw.data()) + 2, raw.size() - 2,
                         false);
    } else if (raw.rfind("\xEF\xBB\xBF", 0) == 0) {
        text = raw.substr(3);
        if (!validUtf8(text)) text = fromAnsi(text);
    } else {
        text = validUtf8(raw) ? raw : fromAnsi(raw);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

class Importer {
public:
    Importer(machine::RegistryStore& store, std::uint32_t view, std::vector<std::string>* warnings)
        : store_(store), view_(view), warnings_(warnings) {}

    std::size_t run(const std::vector<std::string>& lines) {
        lines_ = &lines;
        const std::string header = lines.empty() ? "" : lines[0].substr(skipBlanks(lines[0], 0));
        if (header == kHeader) {
            unicode_ = true;
        } else if (header == kHeader4) {
            unicode_ = false;
        } else {
            throw RegTextError("line 1: not a registry file (expected \"" + std::string(kHeader) +
                               "\" or \"" + kHeader4 + "\")");
        }
        next_ = 1;
        while (next_ < lines.size()) {
            lineNo_ = next_ + 1;
            const std::string& line = lines[next_++];
            const std::size_t p = skipBlanks(line, 0);
            if (p == line.size() || line[p] == ';' || line[p] == '#') continue;
            if (line[p] == '[') {
                keyLine(line.substr(p));
            } else if (state_ == State::Open) {
                valueLine(line.substr(p));
            } else if (state_ == State::None) {
                warn("value outside a key");
            }
            // After a deleted or refused key its values are ignored.
        }
        return written_;
    }

private:
    enum class State { None, Open, Ignore };

    void warn(const std::string& why) {
        if (warnings_) warnings_->push_back("line " + std::to_string(lineNo_) + ": " + why);
    }
    [[noreturn]] void fail(const std::string& why) {
        throw RegTextError("line " + std::to_string(lineNo_) + ": " + why);
    }
    // A registry answer: a refused name skips the line, anything else stops.
    bool accept(long rc, const std::string& what) {
        if (rc == 0) return true;
        if (!lineLevel(rc)) fail(what + ": error " + std::to_string(rc));
        warn(what + ": error " + std::to_string(rc));
        return false;
    }

    void keyLine(const std::string& t) {
        state_ = State::Ignore;
        const auto close = t.rfind(']');
        if (close == std::string::npos) return warn("unterminated key name");
        std::string name = t.substr(1, close - 1);
        const bool remove = !name.empty() && name[0] == '-';
        if (remove) name.erase(0, 1);
        if (name.empty() || blank(name[0])) return warn("invalid key name");
        // A lone CR inside a line would make a name no export can write.
        if (name.find('\r') != std::string::npos) return warn("line break in a key name");
        machine::Hive hive;
        std::string path;
        if (!parseKeyName(name, &hive, &path)) return warn("unknown root key: " + name);
        RegKey root = RegKey::root(hive);
        root.view = view_;
        if (remove) {
            const long rc = store_.deleteTree(root, path, view_);
            if (rc != 2) accept(rc, "cannot delete " + name);
            return;
        }
        if (accept(store_.createKey(root, path, KEY_ALL_ACCESS | view_, &current_),
                   "cannot create " + name)) {
            state_ = State::Open;
        }
    }

    // Hex bytes from s[p] on, continued on later lines after ",\".
    bool hexBytes(std::string s, std::size_t p, std::vector<std::uint8_t>* out) {
        bool freshLine = false;  // a continued line may not start with "\"
        while (true) {
            p = skipBlanks(s, p);
            if (p == s.size() || s[p] == ';') return true;
            if (s[p] == '\\' && !freshLine) {
                if (!endsHere(s, p + 1)) return false;
                // Blank and ';' lines inside a value are skipped; a file
                // that ends here ends the value.
                while (true) {
                    if (next_ >= lines_->size()) return true;
                    const std::string& more = (*lines_)[next_++];
                    const std::size_t q = skipBlanks(more, 0);
                    if (q == more.size() || more[q] == ';') continue;
                    s = more.substr(q);
                    break;
                }
                p = 0;
                freshLine = true;
                continue;
            }
            freshLine = false;
            const int h = hexDigit(s[p]);
            if (h < 0) return false;
            int byte = h;
            ++p;
            if (p < s.size() && hexDigit(s[p]) >= 0) byte = byte << 4 | hexDigit(s[p++]);
            if (out->size() >= machine::kMaxValueDataSize) return false;
            out->push_back(static_cast<std::uint8_t>(byte));
            p = skipBlanks(s, p);
            if (p == s.size() || s[p] == ';') return true;
            if (s[p] != ',') return false;
            ++p;
        }
    }

    void valueLine(const std::string& t) {
        std::string name;
        std::size_t pos = 0;
        if (t[0] == '@') {
            pos = 1;
        } else if (!readQuoted(t, &pos, &name)) {
            return warn("malformed value name");
        }
        if (name.find('\r') != std::string::npos) return warn("line break in a value name");
        pos = skipBlanks(t, pos);
        if (pos >= t.size() || t[pos] != '=') return warn("expected '=' after the value name");
        pos = skipBlanks(t, pos + 1);
        const std::string data = t.substr(pos);
        if (!data.empty() && data[0] == '-') {
            if (!endsHere(data, 1)) return warn("malformed value deletion");
            const long rc = store_.deleteValue(current_, name);
            if (rc != 2) accept(rc, "cannot delete value");
            return;
        }
        std::uint32_t type;
        std::vector<std::uint8_t> bytes;
        if (!data.empty() && data[0] == '"') {
            std::size_t p = 0;
            std::string text;
            if (!readQuoted(data, &p, &text) || !endsHere(data, p)) return warn("malformed string");
            type = REG_SZ;
            bytes.assign(text.begin(), text.end());
            bytes.push_back(0);
        } else if (data.rfind("dword:", 0) == 0) {
            std::size_t p = skipBlanks(data, 6);
            const std::size_t start = p;
            std::uint32_t d = 0;
            while (p < data.size() && hexDigit(data[p]) >= 0) {
                d = d << 4 | static_cast<std::uint32_t>(hexDigit(data[p++]));
            }
            if (p == start || p - start > 8 || !endsHere(data, p)) return warn("malformed dword");
            type = REG_DWORD;
            bytes.resize(4);
            std::memcpy(bytes.data(), &d, 4);
        } else if (data.rfind("hex", 0) == 0) {
            std::size_t p = 3;
            type = REG_BINARY;
            if (p < data.size() && data[p] == '(') {
                const auto close = data.find(')', p);
                if (close == std::string::npos || close == p + 1 || close > p + 9) {
                    return warn("malformed hex type");
                }
                type = 0;
                for (std::size_t i = p + 1; i < close; ++i) {
                    const int h = hexDigit(data[i]);
                    if (h < 0) return warn("malformed hex type");
                    type = type << 4 | static_cast<std::uint32_t>(h);
                }
                p = close + 1;
            }
            if (p >= data.size() || data[p] != ':') return warn("malformed hex value");
            if (!hexBytes(data, p + 1, &bytes)) return warn("malformed hex bytes");
            if (isStringType(type)) bytes = stringBytes(bytes);
        } else {
            return warn("unknown value form: " + data.substr(0, 20));
        }
        if (accept(store_.setValue(current_, name, type, bytes.data(),
                                   static_cast<std::uint32_t>(bytes.size())),
                   "cannot set value")) {
            ++written_;
        }
    }

    // String data in hex: UTF-16LE in a version 5 file, ANSI in REGEDIT4.
    std::vector<std::uint8_t> stringBytes(const std::vector<std::uint8_t>& raw) const {
        std::string text;
        if (unicode_) {
            if (raw.size() % 2 != 0) return raw;
            text = fromUtf16(raw.data(), raw.size(), true);
        } else {
            text.assign(raw.begin(), raw.end());
            if (!validUtf8(text)) text = fromAnsi(text);
        }
        return {text.begin(), text.end()};
    }

    machine::RegistryStore& store_;
    std::uint32_t view_;
    std::vector<std::string>* warnings_;
    const std::vector<std::string>* lines_ = nullptr;
    std::size_t next_ = 0;
    std::size_t lineNo_ = 1;
    bool unicode_ = true;
    State state_ = State::None;
    RegKey current_;
    std::size_t written_ = 0;
};

}  // namespace

std::size_t importText(machine::RegistryStore& store, std::istream& in, std::uint32_t view,
                       std::vector<std::string>* warnings) {
    std::string raw;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        raw.append(buf, static_cast<std::size_t>(in.gcount()));
        if (raw.size() > kMaxFile) throw RegTextError("file larger than 64 MB");
    }
    if (raw.empty()) throw RegTextError("line 1: empty file");
    Importer importer(store, view, warnings);
    return importer.run(decodeLines(raw));
}

}  // namespace kmachine
