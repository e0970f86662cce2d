#pragma once
// The settings library's handle: one configuration, the machine-wide file's
// path and the error lines of the last parse.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_model.h"
#include "config/plain_text_parser.h"

namespace settings_impl {

// The machine's all-users application data folder (Windows form).
std::string commonAppDataFolder();
// Points new contexts at another folder (nullopt: the machine's again);
// lets tests run side by side on one machine.
void setCommonAppDataFolder(std::optional<std::string> folder);

class Context : public IParserErrorListener {
public:
    // Throws settings::Exception(200) when the folder cannot be determined.
    Context();

    const Config& config() const noexcept { return *config_; }
    const std::string& systemConfigPath() const noexcept { return systemConfigPath_; }
    const std::vector<std::size_t>& errorLines() const noexcept { return errorLines_; }

    // Parse into this context (see the library table); throw
    // settings::Exception with the status code.
    void parseFile(const std::string& path, const ConfigValidator* validator,
                   const IKeyMapper* mapper, bool stopOnError, bool allowKeyWithoutValue);
    void parseString(const std::string& text, const ConfigValidator* validator,
                     const IKeyMapper* mapper, bool stopOnError, bool allowKeyWithoutValue);

    void merge(const Context& other);
    void removeKey(const std::string& key);
    void saveToFile(const std::string& path) const;

    void onError(const IParserCursor& cursor, const std::string& message) override;

private:
    void parse(std::unique_ptr<PlainTextFileConfigParser::IBuffer> buffer,
               const ConfigValidator* validator, const IKeyMapper* mapper, bool stopOnError,
               bool allowKeyWithoutValue);

    std::unique_ptr<Config> config_;
    std::string systemConfigPath_;
    std::vector<std::size_t> errorLines_;
};

}  // namespace settings_impl
