#include "config/plain_text_parser.h"

#include "config/settings_exception.h"
#include "config/settings_file.h"
#include "config/utf8.h"

namespace settings_impl {

namespace {

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) noexcept {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// One line's events; false when the line failed.
bool scanLine(std::string_view line, std::size_t index, IConfigParserCallback& receiver,
              bool allowKeyWithoutValue) {
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) {
        ++first;
    }
    if (first == line.size()) {
        return true;
    }
    const PlainTextFileConfigParser::Cursor cursor(index, first);
    const std::string_view rest = line.substr(first);
    if (rest.front() == '#') {
        if (!receiver.onComment(cursor, std::string(rest))) {
            receiver.onError(cursor, settings::status::InvalidComment);
            return false;
        }
        return true;
    }
    const std::size_t sep = rest.find_first_of("=:");
    if (sep == std::string_view::npos) {
        if (!allowKeyWithoutValue) {
            receiver.onError(cursor, settings::status::KeyWithoutValue);
            return false;
        }
        receiver.onEntry(cursor, std::string(trimBlanks(rest)), nullptr);
        return true;
    }
    const std::string key(trimBlanks(rest.substr(0, sep)));
    if (key.empty()) {
        receiver.onError(cursor, settings::status::EmptyKey);
        return false;
    }
    const std::string value(trimBlanks(rest.substr(sep + 1)));
    const int result = receiver.onEntry(cursor, key, &value);
    if (result != settings::status::EntryAccepted) {
        receiver.onError(cursor, result);
        return false;
    }
    return true;
}

}  // namespace

std::string PlainTextFileConfigParser::Cursor::toString() const {
    return "line " + std::to_string(line_ + 1) + "; char " + std::to_string(column_ + 1);
}

void ParserErrorCounter::onError(const IParserCursor& cursor, const std::string& message) {
    ++count_;
    if (inner_ != nullptr) {
        inner_->onError(cursor, message);
    }
}

const char* parseErrorMessage(int code) noexcept {
    switch (code) {
        case 301:
            return "Key without value";
        case 302:
            return "Empty key";
        case 303:
            return "Invalid key";
        case 304:
            return "Invalid value";
        case 305:
            return "Invalid comment";
        default:
            return "Unknown error";
    }
}

void scanLines(std::string_view text, IConfigParserCallback& receiver, bool stopOnError,
               bool allowKeyWithoutValue) {
    std::size_t start = 0;
    std::size_t index = 0;
    while (start < text.size()) {
        const std::size_t brk = text.find_first_of("\r\n", start);
        const std::size_t end = brk == std::string_view::npos ? text.size() : brk;
        std::size_t next = end;
        if (brk != std::string_view::npos) {
            next = brk + 1;
            if (text[brk] == '\r' && next < text.size() && text[next] == '\n') {
                ++next;
            }
        }
        bool ok = false;
        try {
            ok = scanLine(text.substr(start, end - start), index, receiver, allowKeyWithoutValue);
        } catch (...) {
            if (stopOnError) {
                throw;
            }
        }
        if (!ok && stopOnError) {
            return;
        }
        start = next;
        ++index;
    }
}

bool ConfigBuilder::onComment(const IParserCursor&, const std::string&) { return true; }

int ConfigBuilder::onEntry(const IParserCursor&, const std::string& rawKey,
                           const std::string* value) {
    std::string key = keyMapper_ != nullptr ? keyMapper_->map(rawKey).first : rawKey;
    std::optional<ConfigValue> stored;
    if (value != nullptr) {
        try {
            if (validator_ != nullptr) {
                stored = validator_->validate(key, *value);
            } else {
                stored = ConfigValue::fromText(type::Raw, *value);
            }
        } catch (const ConfigValidator::InavlidKeyError&) {
            return settings::status::InvalidKey;
        } catch (const ConfigValidator::InavlidValueError&) {
            return settings::status::InvalidValue;
        } catch (const settings::Exception&) {
            return settings::status::InvalidValue;
        }
    }
    entries_.insert_or_assign(std::move(key), std::move(stored));
    return settings::status::EntryAccepted;
}

void ConfigBuilder::onError(const IParserCursor& cursor, int code) {
    if (listener_ != nullptr) {
        listener_->onError(cursor, std::string("\"") + parseErrorMessage(code) + "\" at " +
                                       cursor.toString());
    }
}

void PlainTextFileConfigParser::FileBuffer::read(std::string& text) {
    text = readSettingsFile(path_, guarded_ ? FileTrust::Guarded : FileTrust::Any);
    if (!isWellFormedUtf8(text)) {
        throw settings::Exception(settings::status::TextNotUtf8);
    }
}

void PlainTextFileConfigParser::StringBuffer::read(std::string& text) {
    if (!isWellFormedUtf8(text_)) {
        throw settings::Exception(settings::status::TextNotUtf8);
    }
    text = text_;
}

std::unique_ptr<IConfig> PlainTextFileConfigParser::parse() {
    std::string text;
    buffer_->read(text);
    ParserErrorCounter counter(listener_);
    ConfigBuilder builder(validator_, keyMapper_, &counter);
    scanLines(text, builder, stopOnError_, allowKeyWithoutValue_);
    if (stopOnError_ && counter.count() > 0) {
        return nullptr;
    }
    return builder.takeConfig();
}

void PlainTextEntrySerializer::writeKey(const std::string& key) { out_ << key << '\n'; }

void PlainTextEntrySerializer::writeEntry(const std::string& key, const std::string& value) {
    out_ << key << '=' << value << '\n';
}

std::string serializeConfig(const IConfig& config) {
    PlainTextEntrySerializer serializer;
    for (const auto& key : config.keys()) {
        if (config.hasValue(key)) {
            serializer.writeEntry(key, config.getStringCopy(key));
        } else {
            serializer.writeKey(key);
        }
    }
    std::string text = serializer.text();
    return text.empty() ? std::string(" ") : text;
}

void saveConfig(const IConfig& config, const SettingsPath& path) {
    const std::string text = serializeConfig(config);
    createSettingsDirectories(path);
    writeSettingsFile(path, text);
}

}  // namespace settings_impl
