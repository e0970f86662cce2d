// Feeds arbitrary text through the settings scanner, the parse receiver with
// the install options' kinds of validators, and the serialiser; a parsed
// configuration must survive a round trip through its own text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config_model.h"
#include "config/plain_text_parser.h"
#include "config/settings_exception.h"
#include "config/settings_path.h"
#include "config/utf8.h"

using namespace settings_impl;

namespace {

const ConfigValidator& validator() {
    static const auto v = [] {
        ValidatorBuilder b;
        b.addFixedValues("INSTALL_SILENT", {{"Enable", 1, 1}, {"Disable", 0, 1}, {"1", 1, 1}, {"0", 0, 1}});
        b.addTypeKey("N", type::Int);
        b.addTypeKey("B", type::Bool);
        b.addTypeKey("D", type::Double);
        b.addTypeKey("S", type::String);
        b.addDirnameKey("INSTALLDIR", false);
        b.addDirnameKey("REL", true);
        b.setAllowUnknownKeys(true);
        return b.build();
    }();
    return *v;
}

const IKeyMapper& mapper() {
    static const auto m = [] {
        KeyMapperBuilder b;
        b.addMapping("INSTALL_SILENT", "INSTALL_SILENT", false);
        b.addMapping("installdir", "INSTALLDIR", false);
        return b.build();
    }();
    return *m;
}

struct Sink : IParserErrorListener {
    void onError(const IParserCursor& c, const std::string& m) override {
        if (m.empty() || c.toString().empty()) {
            __builtin_trap();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool allowKeyWithoutValue = (data[0] & 1) != 0;
    const bool stopOnError = (data[0] & 2) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The path rules must never crash either.
    try {
        (void)SettingsPath(text.substr(0, 300)).isAbsolute();
    } catch (const settings::Exception&) {
    }

    Sink sink;
    PlainTextFileConfigParser parser(std::make_unique<PlainTextFileConfigParser::StringBuffer>(text));
    parser.setValidator(&validator());
    parser.setKeyMapper(&mapper());
    parser.setErrorListener(&sink);
    parser.setStopOnError(stopOnError);
    parser.setAllowKeyWithoutValue(allowKeyWithoutValue);
    std::unique_ptr<IConfig> config;
    try {
        config = parser.parse();
    } catch (const settings::Exception&) {
        if (isWellFormedUtf8(text)) {
            __builtin_trap();  // only ill-formed text may fail the whole parse
        }
        return 0;
    }
    if (!config) {
        return 0;
    }
    // Without a validator, the saved text reads back as the same entries.
    const std::string saved = serializeConfig(*config);
    PlainTextFileConfigParser again(std::make_unique<PlainTextFileConfigParser::StringBuffer>(saved));
    again.setAllowKeyWithoutValue(true);
    const auto reread = again.parse();
    if (!reread || reread->keys() != config->keys()) {
        __builtin_trap();
    }
    for (const auto& key : config->keys()) {
        if (config->hasValue(key) != reread->hasValue(key) ||
            (config->hasValue(key) && config->getStringCopy(key) != reread->getStringCopy(key))) {
            __builtin_trap();
        }
    }
    return 0;
}
