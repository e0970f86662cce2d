#include "config/context.h"

#include <iostream>
#include <mutex>

#include "base/logger.h"
#include "base/sysinfo.h"
#include "config/settings_exception.h"

namespace settings_impl {

namespace {
std::mutex gFolderMutex;
std::optional<std::string> gFolderOverride;
}  // namespace

std::string commonAppDataFolder() {
    std::lock_guard<std::mutex> lock(gFolderMutex);
    if (gFolderOverride) {
        return *gFolderOverride;
    }
    return SysInfo::SHGetFolderPathAdapter(CSIDL_COMMON_APPDATA, false);
}

void setCommonAppDataFolder(std::optional<std::string> folder) {
    std::lock_guard<std::mutex> lock(gFolderMutex);
    gFolderOverride = std::move(folder);
}

Context::Context()
    : config_(std::make_unique<Config>()),
      systemConfigPath_(commonAppDataFolder() + "\\Corvid\\Kova\\kova.settings.cfg") {}

void Context::onError(const IParserCursor& cursor, const std::string& message) {
    errorLines_.push_back(cursor.line());
    std::cerr << "Error reading config file: " << message << '\n';
    KDS_WARNING("Error reading config file: " << message);
    throw settings::Exception(settings::status::ParseErrors);
}

void Context::parse(std::unique_ptr<PlainTextFileConfigParser::IBuffer> buffer,
                    const ConfigValidator* validator, const IKeyMapper* mapper, bool stopOnError,
                    bool allowKeyWithoutValue) {
    PlainTextFileConfigParser parser(std::move(buffer));
    parser.setErrorListener(this);
    parser.setValidator(validator);
    parser.setKeyMapper(mapper);
    parser.setStopOnError(stopOnError);
    parser.setAllowKeyWithoutValue(allowKeyWithoutValue);
    errorLines_.clear();
    std::unique_ptr<IConfig> parsed = parser.parse();
    if (parsed == nullptr) {
        throw settings::Exception(settings::status::ParseErrors);
    }
    config_ = config_->mergedWith(static_cast<const Config&>(*parsed));
    if (!errorLines_.empty()) {
        throw settings::Exception(settings::status::ParseErrors);
    }
}

void Context::parseFile(const std::string& path, const ConfigValidator* validator,
                        const IKeyMapper* mapper, bool stopOnError, bool allowKeyWithoutValue) {
    const SettingsPath canonical = SettingsPath(path).canonical();
    // The machine-wide file may be read by an install that runs as root: it
    // is trusted only when nobody else could have written it.
    bool guarded = false;
    try {
        guarded = canonical.text() == SettingsPath(systemConfigPath_).canonical().text();
    } catch (const settings::Exception&) {
    }
    parse(std::make_unique<PlainTextFileConfigParser::FileBuffer>(canonical, guarded), validator,
          mapper, stopOnError, allowKeyWithoutValue);
}

void Context::parseString(const std::string& text, const ConfigValidator* validator,
                          const IKeyMapper* mapper, bool stopOnError, bool allowKeyWithoutValue) {
    parse(std::make_unique<PlainTextFileConfigParser::StringBuffer>(text), validator, mapper,
          stopOnError, allowKeyWithoutValue);
}

void Context::merge(const Context& other) { config_ = config_->mergedWith(*other.config_); }

void Context::removeKey(const std::string& key) { config_ = config_->without(key); }

void Context::saveToFile(const std::string& path) const {
    saveConfig(*config_, SettingsPath(path).canonical());
}

}  // namespace settings_impl
