#include "machine/msi_text.h"

#include <cctype>
#include <cstdlib>

namespace machine::msi {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// Recursive descent over one condition.
class Condition {
public:
    Condition(const std::string& text, const Properties& props) : s_(text), props_(props) {}

    bool run(bool& valid) {
        valid = true;
        Value v = orExpr();
        skip();
        if (failed_ || pos_ != s_.size()) {
            valid = false;
            return false;
        }
        return truth(v);
    }

private:
    struct Value {
        std::string text;
        bool isString = false;  // a literal in quotes
    };

    void skip() {
        while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
    }
    bool keyword(const char* word) {
        skip();
        std::size_t n = 0;
        while (word[n] != '\0') ++n;
        if (s_.size() - pos_ < n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::toupper(static_cast<unsigned char>(s_[pos_ + i])) != word[i]) return false;
        }
        if (pos_ + n < s_.size() && nameChar(s_[pos_ + n])) return false;
        pos_ += n;
        return true;
    }
    static bool isInt(const std::string& t, long& v) {
        if (t.empty() || t.size() > 10) return false;
        char* end = nullptr;
        v = std::strtol(t.c_str(), &end, 10);
        return *end == '\0';
    }
    static bool truth(const Value& v) {
        long n;
        if (!v.isString && isInt(v.text, n)) return n != 0;
        return !v.text.empty();
    }
    Value boolean(bool b) { return Value{b ? "1" : "0", false}; }

    Value orExpr() {
        Value v = andExpr();
        for (;;) {
            if (keyword("OR")) {
                const Value r = andExpr();
                v = boolean(truth(v) || truth(r));
            } else if (keyword("XOR")) {
                const Value r = andExpr();
                v = boolean(truth(v) != truth(r));
            } else {
                return v;
            }
        }
    }
    Value andExpr() {
        Value v = notExpr();
        while (keyword("AND")) {
            const Value r = notExpr();
            v = boolean(truth(v) && truth(r));
        }
        return v;
    }
    Value notExpr() {
        if (keyword("NOT")) return boolean(!truth(notExpr()));
        return comparison();
    }
    Value comparison() {
        Value l = term();
        skip();
        static const char* ops[] = {"<>", "<=", ">=", "=", "<", ">"};
        for (const char* op : ops) {
            const std::string o(op);
            if (s_.compare(pos_, o.size(), o) == 0) {
                pos_ += o.size();
                const Value r = term();
                long a, b;
                int cmp;
                if (!l.isString && !r.isString && isInt(l.text, a) && isInt(r.text, b)) {
                    cmp = a < b ? -1 : (a > b ? 1 : 0);
                } else {
                    cmp = l.text.compare(r.text);
                    cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
                }
                if (o == "=") return boolean(cmp == 0);
                if (o == "<>") return boolean(cmp != 0);
                if (o == "<") return boolean(cmp < 0);
                if (o == ">") return boolean(cmp > 0);
                if (o == "<=") return boolean(cmp <= 0);
                return boolean(cmp >= 0);
            }
        }
        return l;
    }
    Value term() {
        skip();
        if (pos_ >= s_.size()) {
            failed_ = true;
            return {};
        }
        const char c = s_[pos_];
        if (c == '(') {
            ++pos_;
            Value v = orExpr();
            skip();
            if (pos_ >= s_.size() || s_[pos_] != ')') failed_ = true;
            else ++pos_;
            return v;
        }
        if (c == '"') {
            const auto end = s_.find('"', pos_ + 1);
            if (end == std::string::npos) {
                failed_ = true;
                return {};
            }
            Value v{s_.substr(pos_ + 1, end - pos_ - 1), true};
            pos_ = end + 1;
            return v;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
            const std::size_t start = pos_++;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            return Value{s_.substr(start, pos_ - start), false};
        }
        // Environment (%), component and feature states ($ ? & !) are not
        // kept here: they read as empty.
        bool unknownKind = false;
        if (c == '%' || c == '$' || c == '?' || c == '&' || c == '!') {
            ++pos_;
            unknownKind = true;
        }
        if (pos_ >= s_.size() || !nameStart(s_[pos_])) {
            failed_ = true;
            return {};
        }
        const std::size_t start = pos_;
        while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
        if (unknownKind) return {};
        const auto it = props_.find(s_.substr(start, pos_ - start));
        return Value{it != props_.end() ? it->second : std::string(), false};
    }

    const std::string& s_;
    const Properties& props_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace

bool parseCommandLine(const std::string& text, Properties& out) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (;;) {
        while (i < n && isBlank(text[i])) ++i;
        if (i == n) return true;
        if (!nameStart(text[i])) return false;
        const std::size_t start = i;
        while (i < n && nameChar(text[i])) ++i;
        const std::string name = text.substr(start, i - start);
        if (i == n || text[i] != '=') return false;
        ++i;
        std::string value;
        if (i < n && text[i] == '"') {
            ++i;
            for (;;) {
                if (i == n) return false;  // unclosed quote
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        value += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text[i++];
            }
            if (i < n && text[i] != ' ' && text[i] != '\t') return false;
        } else {
            // Only a blank or tab ends an unquoted value: a line break inside
            // it stays part of the value and cannot start another assignment.
            while (i < n && text[i] != ' ' && text[i] != '\t') {
                if (text[i] == '"') return false;
                value += text[i++];
            }
        }
        out[name] = value;
    }
}

bool evaluateCondition(const std::string& condition, const Properties& props, bool& valid) {
    bool blank = true;
    for (char c : condition) blank = blank && isBlank(c);
    if (blank) {
        valid = true;
        return true;
    }
    return Condition(condition, props).run(valid);
}

std::string formatText(const std::string& text, const Properties& props,
                       const std::function<std::string(const std::string&)>& filePath) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '[') {
            out += text[i++];
            continue;
        }
        const auto end = text.find(']', i + 1);
        if (end == std::string::npos) {
            out += text.substr(i);
            break;
        }
        const std::string inner = text.substr(i + 1, end - i - 1);
        if (inner.size() == 2 && inner[0] == '\\') {
            out += inner[1];
        } else if (inner == "~") {
        } else if (!inner.empty() && (inner[0] == '#' || inner[0] == '!')) {
            out += filePath(inner.substr(1));
        } else if (const auto it = props.find(inner); it != props.end()) {
            out += it->second;
        }
        i = end + 1;
    }
    return out;
}

std::vector<std::string> splitArguments(const std::string& s) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
            if (s[i] == '\\') {
                std::size_t slashes = 0;
                while (i < s.size() && s[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < s.size() && s[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (s[i] == '"') {
                if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += s[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::u16string toUtf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c >> 3) == 30) {
            cp = c & 0x07;
            len = 4;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        bool ok = i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc >> 6) == 2;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

}  // namespace machine::msi
