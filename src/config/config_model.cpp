#include "config/config_model.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "config/settings_exception.h"
#include "config/settings_path.h"
#include "config/utf8.h"

namespace settings_impl {

namespace {

std::string prepareNumber(std::string_view text) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
            text.front() == '\v')) {
        text.remove_prefix(1);
    }
    return toLowerAscii(text);
}

[[noreturn]] void conversionFailed(std::string_view what) {
    throw ConversionError("cannot read " + std::string(what));
}

}  // namespace

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

int readInt(std::string_view input) {
    const std::string text = prepareNumber(input);
    std::string_view s = text;
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) {
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.starts_with("0x")) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.starts_with("0")) {
        base = 8;
    }
    std::uint64_t magnitude = 0;
    std::size_t digits = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        }
        if (d < 0 || d >= base) {
            break;
        }
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        ++digits;
        if (magnitude > 0x80000000ULL) {
            conversionFailed("an integer out of range");
        }
    }
    if (digits == 0) {
        conversionFailed("an integer");
    }
    if (!negative && magnitude > 0x7FFFFFFFULL) {
        conversionFailed("an integer out of range");
    }
    return negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude))
                    : static_cast<int>(magnitude);
}

double readDouble(std::string_view input) {
    const std::string text = prepareNumber(input);
    double value = 0;
    const auto* first = text.data();
    const auto* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec != std::errc() || ptr == first || !std::isfinite(value)) {
        conversionFailed("a number");
    }
    return value;
}

bool readBool(std::string_view input) {
    const std::string text = toLowerAscii(input);
    if (text == "yes" || text == "true") {
        return true;
    }
    if (text == "no" || text == "false") {
        return false;
    }
    return readInt(text) != 0;
}

ConfigValue ConfigValue::fromText(int typeCode, std::string_view text) {
    if (!isWellFormedUtf8(text)) {
        throw ConversionError("value is not UTF-8");
    }
    ConfigValue v;
    v.type_ = typeCode;
    v.text_ = std::string(text);
    switch (typeCode) {
        case type::Raw:
        case type::String:
            break;
        case type::Int:
            v.int_ = readInt(text);
            break;
        case type::Bool:
            v.bool_ = readBool(text);
            break;
        case type::Double:
            v.double_ = readDouble(text);
            break;
        default:
            throw std::logic_error("unexpected");
    }
    return v;
}

ConfigValue ConfigValue::fromInt(int value, std::optional<std::string> text) {
    ConfigValue v;
    v.type_ = type::Int;
    v.int_ = value;
    v.text_ = text ? std::move(*text) : std::to_string(value);
    return v;
}

ConfigValue ConfigValue::fromBool(bool value) {
    ConfigValue v;
    v.type_ = type::Bool;
    v.bool_ = value;
    v.text_ = value ? "true" : "false";
    return v;
}

ConfigValue ConfigValue::fromDouble(double value) {
    ConfigValue v;
    v.type_ = type::Double;
    v.double_ = value;
    std::ostringstream s;
    s << value;
    v.text_ = s.str();
    return v;
}

const std::optional<ConfigValue>& Config::entry(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        throw MissingKeyError("no key " + key);
    }
    return it->second;
}

int Config::getType(const std::string& key) const {
    const auto& e = entry(key);
    if (!e) {
        throw KeyWithoutValueError(key);
    }
    return e->type();
}

bool Config::hasValue(const std::string& key) const { return entry(key).has_value(); }

const char* Config::getString(const std::string& key) const {
    const auto& e = entry(key);
    if (!e) {
        throw KeyWithoutValueError(key);
    }
    return e->text().c_str();
}

int Config::getInt(const std::string& key) const {
    const auto& e = entry(key);
    if (e && e->type() == type::Raw) {
        return readInt(e->text());
    }
    if (e && e->type() == type::Int) {
        return e->intValue();
    }
    throw KeyWithoutValueError(key);
}

double Config::getDouble(const std::string& key) const {
    const auto& e = entry(key);
    if (e && e->type() == type::Raw) {
        return readDouble(e->text());
    }
    if (e && e->type() == type::Double) {
        return e->doubleValue();
    }
    throw KeyWithoutValueError(key);
}

bool Config::getBool(const std::string& key) const {
    const auto& e = entry(key);
    if (e && e->type() == type::Raw) {
        return readBool(e->text());
    }
    if (e && e->type() == type::Bool) {
        return e->boolValue();
    }
    throw KeyWithoutValueError(key);
}

std::string Config::getStringCopy(const std::string& key) const {
    const auto& e = entry(key);
    if (!e) {
        throw KeyWithoutValueError(key);
    }
    return e->text();  // whole, even past a NUL byte
}

std::vector<std::string> Config::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [key, value] : entries_) {
        out.push_back(key);
    }
    return out;
}

std::unique_ptr<Config> Config::mergedWith(const Config& over) const {
    Entries merged = entries_;
    for (const auto& [key, value] : over.entries_) {
        merged.insert_or_assign(key, value);
    }
    return std::make_unique<Config>(std::move(merged));
}

std::unique_ptr<Config> Config::without(const std::string& key) const {
    if (entries_.find(key) == entries_.end()) {
        throw MissingKeyError("no key " + key);
    }
    Entries copy = entries_;
    copy.erase(key);
    return std::make_unique<Config>(std::move(copy));
}

bool Config::equals(const Config& other) const {
    // std::map keeps both key lists in byte-wise order already.
    if (entries_.size() != other.entries_.size()) {
        return false;
    }
    for (auto a = entries_.begin(), b = other.entries_.begin(); a != entries_.end(); ++a, ++b) {
        if (a->first != b->first) {
            return false;
        }
    }
    for (const auto& [key, value] : entries_) {
        const auto& theirs = other.entries_.at(key);
        if (!value) {
            if (theirs) {
                return false;
            }
            continue;
        }
        if (!theirs || theirs->type() != value->type()) {
            return false;
        }
        switch (value->type()) {
            case type::Raw:
            case type::String:
                if (value->text() != theirs->text()) {
                    return false;
                }
                break;
            case type::Int:
                if (value->intValue() != theirs->intValue()) {
                    return false;
                }
                break;
            case type::Bool:
                if (value->boolValue() != theirs->boolValue()) {
                    return false;
                }
                break;
            case type::Double:
                if (value->doubleValue() != theirs->doubleValue()) {
                    return false;
                }
                break;
            default:
                throw std::logic_error("unexpected");
        }
    }
    return true;
}

std::optional<ConfigValue> TypeValidator::validate(const std::string* text) const {
    if (text == nullptr) {
        if (type_ == type::Bool) {
            return std::nullopt;
        }
        throw ConfigValidator::InavlidValueError("a value is required");
    }
    try {
        return ConfigValue::fromText(type_, *text);
    } catch (const settings::Exception& e) {
        throw ConfigValidator::InavlidValueError(e.what());
    }
}

std::optional<ConfigValue> DirnameValidator::validate(const std::string* text) const {
    if (text == nullptr) {
        throw ConfigValidator::InavlidValueError("a path is required");
    }
    const SettingsPath path(*text);
    if (!allowRelative_ && !path.isAbsolute()) {
        throw ConfigValidator::InavlidValueError("an absolute path is required");
    }
    return ConfigValue::fromText(type::String, *text);
}

std::optional<ConfigValue> FixedValueValidator::validate(const std::string* text) const {
    if (text == nullptr) {
        throw ConfigValidator::InavlidValueError("a value is required");
    }
    const std::string lowered = toLowerAscii(*text);
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
        const bool match = (it->flags & fixed_flags::CaseSensitive) != 0
                               ? it->text == *text
                               : toLowerAscii(it->text) == lowered;
        if (match) {
            return ConfigValue::fromInt(
                it->value, (it->flags & fixed_flags::StoreEntryText) != 0 ? it->text : *text);
        }
    }
    throw ConfigValidator::InavlidValueError("not one of the allowed values");
}

std::optional<ConfigValue> ConfigValidator::validate(const std::string& key,
                                                     const std::string& text) const {
    const auto it = validators_.find(key);
    if (it == validators_.end()) {
        if (allowUnknownKeys_) {
            return ConfigValue::fromText(type::Raw, text);
        }
        throw InavlidKeyError("unknown key " + key);
    }
    return it->second->validate(&text);
}

void ValidatorBuilder::forget(const std::string& key) {
    types_.erase(key);
    dirnames_.erase(key);
    fixed_.erase(key);
}

void ValidatorBuilder::addTypeKey(const std::string& key, int typeCode) {
    if (typeCode < type::String || typeCode > type::Double) {
        throw std::logic_error("unexpected");
    }
    forget(key);
    types_[key] = typeCode;
}

void ValidatorBuilder::addDirnameKey(const std::string& key, bool allowRelative) {
    forget(key);
    dirnames_[key] = allowRelative;
}

void ValidatorBuilder::addFixedValues(const std::string& key,
                                      const std::vector<FixedValue>& values) {
    std::vector<FixedValue> list;
    if (auto it = fixed_.find(key); it != fixed_.end()) {
        list = std::move(it->second);
    }
    forget(key);
    for (const auto& v : values) {
        bool replaced = false;
        for (auto& existing : list) {
            if (existing.text == v.text) {
                existing.value = v.value;
                existing.flags = v.flags;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            list.push_back(v);
        }
    }
    fixed_[key] = std::move(list);
}

std::unique_ptr<ConfigValidator> ValidatorBuilder::build() const {
    std::map<std::string, std::unique_ptr<IConfigValueValidator>> validators;
    for (const auto& [key, code] : types_) {
        validators[key] = std::make_unique<TypeValidator>(code);
    }
    for (const auto& [key, allowRelative] : dirnames_) {
        validators[key] = std::make_unique<DirnameValidator>(allowRelative);
    }
    for (const auto& [key, list] : fixed_) {
        validators[key] = std::make_unique<FixedValueValidator>(list);
    }
    return std::make_unique<ConfigValidator>(std::move(validators), allowUnknownKeys_);
}

std::pair<std::string, bool> SimpleKeyMapper::map(const std::string& key) const {
    if (key == mapping_.from ||
        (!mapping_.caseSensitive && toLowerAscii(key) == toLowerAscii(mapping_.from))) {
        return {mapping_.to, true};
    }
    return {key, false};
}

std::pair<std::string, bool> KeyMapperChain::map(const std::string& key) const {
    for (auto it = mappers_.rbegin(); it != mappers_.rend(); ++it) {
        auto result = (*it)->map(key);
        if (result.second) {
            return result;
        }
    }
    return {key, false};
}

void KeyMapperBuilder::addMapping(std::string from, std::string to, bool caseSensitive) {
    factories_.push_back(std::make_unique<KeyMapperFactory<SimpleKeyMapper>>(
        SimpleKeyMapper::Mapping{std::move(from), std::move(to), caseSensitive}));
}

std::unique_ptr<KeyMapperChain> KeyMapperBuilder::build() const {
    std::vector<std::unique_ptr<IKeyMapper>> mappers;
    mappers.reserve(factories_.size());
    for (const auto& f : factories_) {
        mappers.push_back(f->create());
    }
    return std::make_unique<KeyMapperChain>(std::move(mappers));
}

}  // namespace settings_impl
