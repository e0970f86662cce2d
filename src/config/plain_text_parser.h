#pragma once
// The plain-text settings format: the line scanner and its events, the two
// text sources, the parse receiver and the serialiser.

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config_model.h"
#include "config/settings_path.h"

namespace settings_impl {

class IParserCursor {
public:
    virtual ~IParserCursor() = default;
    virtual std::size_t line() const noexcept = 0;
    virtual std::size_t column() const noexcept = 0;
    // "line <line+1>; char <column+1>"
    virtual std::string toString() const = 0;
};

class IConfigParserCallback {
public:
    virtual ~IConfigParserCallback() = default;
    virtual bool onComment(const IParserCursor& cursor, const std::string& text) = 0;
    // value null: a key without value. 300 accepts the entry.
    virtual int onEntry(const IParserCursor& cursor, const std::string& key,
                        const std::string* value) = 0;
    virtual void onError(const IParserCursor& cursor, int code) = 0;
};

class IParserErrorListener {
public:
    virtual ~IParserErrorListener() = default;
    virtual void onError(const IParserCursor& cursor, const std::string& message) = 0;
};

class ParserErrorCounter : public IParserErrorListener {
public:
    explicit ParserErrorCounter(IParserErrorListener* inner) : inner_(inner) {}
    void onError(const IParserCursor& cursor, const std::string& message) override;
    std::size_t count() const noexcept { return count_; }

private:
    IParserErrorListener* inner_;
    std::size_t count_ = 0;
};

// The fixed message for a parse error code.
const char* parseErrorMessage(int code) noexcept;

// Runs the line scanner over `text`, reporting to `receiver`.
void scanLines(std::string_view text, IConfigParserCallback& receiver, bool stopOnError,
               bool allowKeyWithoutValue);

// Receives parse events: maps keys, validates values, collects entries.
class ConfigBuilder : public IConfigParserCallback {
public:
    ConfigBuilder(const ConfigValidator* validator, const IKeyMapper* keyMapper,
                  IParserErrorListener* listener)
        : validator_(validator), keyMapper_(keyMapper), listener_(listener) {}

    bool onComment(const IParserCursor& cursor, const std::string& text) override;
    int onEntry(const IParserCursor& cursor, const std::string& key,
                const std::string* value) override;
    void onError(const IParserCursor& cursor, int code) override;

    std::unique_ptr<Config> takeConfig() { return std::make_unique<Config>(std::move(entries_)); }

private:
    const ConfigValidator* validator_;
    const IKeyMapper* keyMapper_;
    IParserErrorListener* listener_;
    Entries entries_;
};

class IConfigParser {
public:
    virtual ~IConfigParser() = default;
    virtual void setValidator(const ConfigValidator* validator) = 0;
    virtual void setKeyMapper(const IKeyMapper* mapper) = 0;
    virtual void setErrorListener(IParserErrorListener* listener) = 0;
    virtual void setStopOnError(bool stop) = 0;
    virtual void setAllowKeyWithoutValue(bool allow) = 0;
    virtual std::unique_ptr<IConfig> parse() = 0;
};

class PlainTextFileConfigParser : public IConfigParser {
public:
    class Cursor : public IParserCursor {
    public:
        Cursor(std::size_t line, std::size_t column) : line_(line), column_(column) {}
        std::size_t line() const noexcept override { return line_; }
        std::size_t column() const noexcept override { return column_; }
        std::string toString() const override;

    private:
        std::size_t line_;
        std::size_t column_;
    };

    class IBuffer {
    public:
        virtual ~IBuffer() = default;
        virtual void read(std::string& text) = 0;
    };

    class FileBuffer : public IBuffer {
    public:
        // `guarded`: the machine-wide file, read only when it is safe to
        // trust (see settings_file.h).
        explicit FileBuffer(SettingsPath path, bool guarded = false)
            : path_(std::move(path)), guarded_(guarded) {}
        void read(std::string& text) override;

    private:
        SettingsPath path_;
        bool guarded_;
    };

    class StringBuffer : public IBuffer {
    public:
        explicit StringBuffer(std::string text) : text_(std::move(text)) {}
        void read(std::string& text) override;

    private:
        std::string text_;
    };

    explicit PlainTextFileConfigParser(std::unique_ptr<IBuffer> buffer)
        : buffer_(std::move(buffer)) {}

    void setValidator(const ConfigValidator* validator) override { validator_ = validator; }
    void setKeyMapper(const IKeyMapper* mapper) override { keyMapper_ = mapper; }
    void setErrorListener(IParserErrorListener* listener) override { listener_ = listener; }
    void setStopOnError(bool stop) override { stopOnError_ = stop; }
    void setAllowKeyWithoutValue(bool allow) override { allowKeyWithoutValue_ = allow; }
    // The configuration, or null when stopOnError is set and errors occurred.
    std::unique_ptr<IConfig> parse() override;

private:
    const ConfigValidator* validator_ = nullptr;
    const IKeyMapper* keyMapper_ = nullptr;
    IParserErrorListener* listener_ = nullptr;
    bool stopOnError_ = true;
    bool allowKeyWithoutValue_ = false;
    std::unique_ptr<IBuffer> buffer_;
};

class IConfigEntrySerializer {
public:
    virtual ~IConfigEntrySerializer() = default;
    virtual void writeKey(const std::string& key) = 0;
    virtual void writeEntry(const std::string& key, const std::string& value) = 0;
};

class PlainTextEntrySerializer : public IConfigEntrySerializer {
public:
    void writeKey(const std::string& key) override;
    void writeEntry(const std::string& key, const std::string& value) override;
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// The file body for a configuration: keys in order, never empty.
std::string serializeConfig(const IConfig& config);
// Writes the configuration to a canonical path, creating its folders.
void saveConfig(const IConfig& config, const SettingsPath& path);

}  // namespace settings_impl
