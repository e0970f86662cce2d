#pragma once
// The settings model: typed values, configurations, value validators and
// key mappers.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace settings_impl {

namespace type {
inline constexpr int Raw = 100;
inline constexpr int String = 101;
inline constexpr int Int = 102;
inline constexpr int Bool = 103;
inline constexpr int Double = 104;
}  // namespace type

// Conversions of the library (302 on failure).
int readInt(std::string_view text);
double readDouble(std::string_view text);
bool readBool(std::string_view text);

class ConfigValue {
public:
    // A value of `typeCode` read from `text` (302 when the text is not
    // UTF-8 or cannot be read as the type).
    static ConfigValue fromText(int typeCode, std::string_view text);
    static ConfigValue fromInt(int value, std::optional<std::string> text = std::nullopt);
    static ConfigValue fromBool(bool value);
    static ConfigValue fromDouble(double value);

    int type() const noexcept { return type_; }
    const std::string& text() const noexcept { return text_; }
    int intValue() const noexcept { return int_; }
    bool boolValue() const noexcept { return bool_; }
    double doubleValue() const noexcept { return double_; }

private:
    int type_ = type::Raw;
    int int_ = 0;
    bool bool_ = false;
    double double_ = 0;
    std::string text_;
};

class IConfig {
public:
    virtual ~IConfig() = default;
    virtual int getType(const std::string& key) const = 0;
    virtual bool hasValue(const std::string& key) const = 0;
    virtual const char* getString(const std::string& key) const = 0;
    virtual int getInt(const std::string& key) const = 0;
    virtual double getDouble(const std::string& key) const = 0;
    virtual bool getBool(const std::string& key) const = 0;
    virtual std::string getStringCopy(const std::string& key) const = 0;
    virtual std::vector<std::string> keys() const = 0;
};

// Key (byte-wise order, case-sensitive) to value or no value.
using Entries = std::map<std::string, std::optional<ConfigValue>>;

class Config : public IConfig {
public:
    Config() = default;
    explicit Config(Entries entries) : entries_(std::move(entries)) {}

    int getType(const std::string& key) const override;
    bool hasValue(const std::string& key) const override;
    const char* getString(const std::string& key) const override;
    int getInt(const std::string& key) const override;
    double getDouble(const std::string& key) const override;
    bool getBool(const std::string& key) const override;
    std::string getStringCopy(const std::string& key) const override;
    std::vector<std::string> keys() const override;

    const Entries& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }

    // A configuration with `over`'s entries laid over this one's.
    std::unique_ptr<Config> mergedWith(const Config& over) const;
    // A copy without `key` (303 when absent).
    std::unique_ptr<Config> without(const std::string& key) const;
    bool equals(const Config& other) const;

private:
    const std::optional<ConfigValue>& entry(const std::string& key) const;
    Entries entries_;
};

class IConfigValueValidator {
public:
    virtual ~IConfigValueValidator() = default;
    // The value for `text` (null: the key had no value); nullopt stores the
    // key without a value. Throws ConfigValidator::InavlidValueError.
    virtual std::optional<ConfigValue> validate(const std::string* text) const = 0;
};

class TypeValidator : public IConfigValueValidator {
public:
    explicit TypeValidator(int typeCode) : type_(typeCode) {}
    std::optional<ConfigValue> validate(const std::string* text) const override;

private:
    int type_;
};

class DirnameValidator : public IConfigValueValidator {
public:
    explicit DirnameValidator(bool allowRelative) : allowRelative_(allowRelative) {}
    std::optional<ConfigValue> validate(const std::string* text) const override;

private:
    bool allowRelative_;
};

struct FixedValue {
    std::string text;
    int value = 0;
    unsigned flags = 0;
};
namespace fixed_flags {
inline constexpr unsigned CaseSensitive = 1;
inline constexpr unsigned StoreEntryText = 2;
}  // namespace fixed_flags

class FixedValueValidator : public IConfigValueValidator {
public:
    explicit FixedValueValidator(std::vector<FixedValue> values) : values_(std::move(values)) {}
    std::optional<ConfigValue> validate(const std::string* text) const override;

private:
    std::vector<FixedValue> values_;
};

class ConfigValidator {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class InavlidKeyError : public Error {
    public:
        using Error::Error;
    };
    class InavlidValueError : public Error {
    public:
        using Error::Error;
    };

    ConfigValidator(std::map<std::string, std::unique_ptr<IConfigValueValidator>> validators,
                    bool allowUnknownKeys)
        : validators_(std::move(validators)), allowUnknownKeys_(allowUnknownKeys) {}

    // The value to store for key = text.
    std::optional<ConfigValue> validate(const std::string& key, const std::string& text) const;

private:
    std::map<std::string, std::unique_ptr<IConfigValueValidator>> validators_;
    bool allowUnknownKeys_;
};

class ValidatorBuilder {
public:
    void addTypeKey(const std::string& key, int typeCode);
    void addDirnameKey(const std::string& key, bool allowRelative);
    void addFixedValues(const std::string& key, const std::vector<FixedValue>& values);
    void setAllowUnknownKeys(bool allow) noexcept { allowUnknownKeys_ = allow; }
    std::unique_ptr<ConfigValidator> build() const;

private:
    void forget(const std::string& key);

    std::map<std::string, int> types_;
    std::map<std::string, bool> dirnames_;
    std::map<std::string, std::vector<FixedValue>> fixed_;
    bool allowUnknownKeys_ = false;
};

class IKeyMapper {
public:
    virtual ~IKeyMapper() = default;
    // {result key, matched}
    virtual std::pair<std::string, bool> map(const std::string& key) const = 0;
};

class SimpleKeyMapper : public IKeyMapper {
public:
    struct Mapping {
        std::string from;
        std::string to;
        bool caseSensitive = false;
    };
    explicit SimpleKeyMapper(Mapping mapping) : mapping_(std::move(mapping)) {}
    std::pair<std::string, bool> map(const std::string& key) const override;

private:
    Mapping mapping_;
};

// The built chain: the most recently added mapping is tried first.
class KeyMapperChain : public IKeyMapper {
public:
    explicit KeyMapperChain(std::vector<std::unique_ptr<IKeyMapper>> mappers)
        : mappers_(std::move(mappers)) {}
    std::pair<std::string, bool> map(const std::string& key) const override;

private:
    std::vector<std::unique_ptr<IKeyMapper>> mappers_;
};

class KeyMapperBuilder {
public:
    class IKeyMapperFactory {
    public:
        virtual ~IKeyMapperFactory() = default;
        virtual std::unique_ptr<IKeyMapper> create() const = 0;
    };
    template <class M>
    class KeyMapperFactory : public IKeyMapperFactory {
    public:
        explicit KeyMapperFactory(typename M::Mapping mapping) : mapping_(std::move(mapping)) {}
        std::unique_ptr<IKeyMapper> create() const override {
            return std::make_unique<M>(mapping_);
        }

    private:
        typename M::Mapping mapping_;
    };

    void addMapping(std::string from, std::string to, bool caseSensitive);
    std::unique_ptr<KeyMapperChain> build() const;

private:
    std::vector<std::unique_ptr<IKeyMapperFactory>> factories_;
};

std::string toLowerAscii(std::string_view text);

}  // namespace settings_impl
