#include "config/install_config_data.h"

#include <array>
#include <cstring>

#include "base/logger.h"
#include "base/message_box.h"
#include "base/string_table.h"
#include "base/command_line.h"
#include "config/config_model.h"
#include "config/settings_exception.h"
#include "config/settings_file.h"
#include "config/utf8.h"

namespace st = settings::status;

// A settings handle with the table it came from; freed with its matching
// free function.
class InstallConfigData::HandleHolder {
public:
    using FreeFn = int (*)(void*);
    HandleHolder(void* handle, FreeFn free) : handle_(handle), free_(free) {}
    ~HandleHolder() {
        if (handle_ != nullptr) {
            free_(handle_);
        }
    }
    HandleHolder(const HandleHolder&) = delete;
    HandleHolder& operator=(const HandleHolder&) = delete;
    void* get() const noexcept { return handle_; }

private:
    void* handle_;
    FreeFn free_;
};

// One configuration: a context plus the flags passed to every parse into it.
class InstallConfigData::Holder {
public:
    Holder(const settings::settings_api& api, const HandleHolder& validator,
           const HandleHolder& keyMapper)
        : api_(api),
          context_(api.createContext(), api.destroyContext),
          validator_(validator),
          keyMapper_(keyMapper) {
        if (context_.get() == nullptr) {
            throw settings::Exception(st::Unexpected, "cannot create a settings context");
        }
    }

    settings::ContextHandle handle() const noexcept { return context_.get(); }
    int parseString(const std::string& text) {
        return api_.parseString(handle(), text.c_str(), validator_.get(), keyMapper_.get(),
                                stopOnError, allowKeyWithoutValue);
    }
    int parseFile(const std::string& path) {
        return api_.parseFile(handle(), path.c_str(), validator_.get(), keyMapper_.get(),
                              stopOnError, allowKeyWithoutValue);
    }
    // 0 with value, 301 present without value, 303 absent.
    int lookup(const std::string& key, const char** value) const {
        return api_.getString(handle(), key.c_str(), value);
    }
    bool has(const std::string& key) const {
        const char* value = nullptr;
        const int code = lookup(key, &value);
        return code == 0 || code == st::KeyWithoutValue;
    }
    bool stringValue(const std::string& key, std::string& out) const {
        const char* value = nullptr;
        if (lookup(key, &value) != 0) {
            return false;
        }
        out = value;
        return true;
    }
    bool empty() const {
        bool empty = true;
        api_.isEmpty(handle(), &empty);
        return empty;
    }
    bool equals(const Holder& other) const {
        bool equal = false;
        api_.isEqual(handle(), other.handle(), &equal);
        return equal;
    }
    // The first error line of the last parse, 1-based, as text.
    std::string firstErrorLine() const {
        const std::size_t* lines = nullptr;
        std::size_t count = 0;
        if (api_.getErrorLines(handle(), &lines, &count) != 0 || count == 0) {
            return "<line number>";
        }
        return std::to_string(lines[0] + 1);
    }

    bool allowKeyWithoutValue = false;
    bool stopOnError = true;

private:
    const settings::settings_api& api_;
    HandleHolder context_;
    const HandleHolder& validator_;
    const HandleHolder& keyMapper_;
};

namespace {

const char* const kBoolNames[] = {
    "INSTALL_SILENT", "STATIC", "AUTO_UPDATE", "SPONSORS", "WEB_KOVA", "WEB_ANALYTICS", "EULA",
    "OEMUPDATE", "DYNAMICBASELINEOFF", "NO_VERIFY", "REPAIRMODE", "LAUNCHEDFROMKDK",
    "REMOVEOUTOFDATEKRTS", "FAMILYUPGRADE", "RUNONCE", "PIP", "REINSTALL_NO_PROMPT",
    "NOSTARTMENU", "TEST_FINAL_DIALOG", "TEST_PROGRESS_DIALOG", "TEST_WELCOME_DIALOG",
    "TEST_CHANGE_DIALOG", "TEST_SETUPERROR_DIALOG", "TEST_ERRORHELP_DIALOG",
    "TEST_RETRYSPLASH_DIALOG"};
const char* const kStringNames[] = {
    "INSTALLDIR", "INSTALLCFG", "/INSTALLDIRPUBKRT", "COUNTRYOVERRIDE", "/installurl",
    "/installmethod", "SPONSORPREF", "ADDLOCAL", "REBOOT", "USAGETRACKER_CFG",
    "DEPLOYMENT_RULE_SET", "MSI_CMDLINE", "CMDLINE", "ProductCode"};
const char* const kIntNames[] = {"WEB_KOVA_SECURITY_LEVEL", "/lang", "TEST_CONFIG_FILE_ERRORS"};
const char* const kSwitchNames[] = {"/s", "/h", "-download", "-no_override", "/q", "/l"};
static_assert(std::size(kBoolNames) == InstallConfigData::BOOL_OPTION_COUNT);
static_assert(std::size(kStringNames) == InstallConfigData::STRING_OPTION_COUNT);
static_assert(std::size(kIntNames) == InstallConfigData::INT_OPTION_COUNT);
static_assert(std::size(kSwitchNames) == InstallConfigData::SWITCH_COUNT);

// The option table in descriptor order: name and flags (E export, P MSI
// property, S MSI switch, X prefix match, R readable file, T plain text,
// N enterprise only, W a bare switch).
struct Row {
    const char* name;
    const char* flags;
};
constexpr Row kOptionTable[] = {
    {"INSTALL_SILENT", "EP"}, {"STATIC", "P"}, {"AUTO_UPDATE", "EP"}, {"SPONSORS", "EP"},
    {"WEB_KOVA", "P"}, {"WEB_ANALYTICS", "EP"}, {"EULA", "EP"}, {"OEMUPDATE", "P"},
    {"DYNAMICBASELINEOFF", ""}, {"NO_VERIFY", ""}, {"REPAIRMODE", "P"}, {"LAUNCHEDFROMKDK", ""},
    {"REMOVEOUTOFDATEKRTS", ""}, {"FAMILYUPGRADE", ""}, {"RUNONCE", ""}, {"PIP", "P"},
    {"REINSTALL_NO_PROMPT", "P"}, {"TEST_FINAL_DIALOG", ""}, {"TEST_PROGRESS_DIALOG", ""},
    {"TEST_WELCOME_DIALOG", ""}, {"TEST_CHANGE_DIALOG", ""}, {"TEST_SETUPERROR_DIALOG", ""},
    {"TEST_ERRORHELP_DIALOG", ""}, {"TEST_RETRYSPLASH_DIALOG", ""}, {"NOSTARTMENU", "EP"},
    {"INSTALLDIR", "P"}, {"/INSTALLDIRPUBKRT", "P"}, {"INSTALLCFG", "P"}, {"ProductCode", "P"},
    {"COUNTRYOVERRIDE", ""}, {"/installurl", ""}, {"/installmethod", "P"}, {"SPONSORPREF", ""},
    {"ADDLOCAL", "S"}, {"REBOOT", "S"}, {"USAGETRACKER_CFG", "PRTN"},
    {"DEPLOYMENT_RULE_SET", "PRN"}, {"MSI_CMDLINE", ""}, {"CMDLINE", ""},
    {"WEB_KOVA_SECURITY_LEVEL", "P"}, {"/lang", ""}, {"TEST_CONFIG_FILE_ERRORS", ""},
    {"/s", "W"}, {"/h", "W"}, {"-download", "W"}, {"-no_override", "W"}, {"/q", "WSX"},
    {"/l", "WSX"}};

constexpr const char* kDefaults =
    "INSTALL_SILENT=Disable\nSTATIC=Disable\nAUTO_UPDATE=Enable\nWEB_ANALYTICS=Enable\n"
    "EULA=Disable\nSPONSORS=Enable\nOEMUPDATE=Disable\n";

constexpr const char* kPathOptions[] = {"INSTALLDIR", "INSTALLCFG", "/INSTALLDIRPUBKRT",
                                        "USAGETRACKER_CFG", "DEPLOYMENT_RULE_SET"};

std::string lower(std::string_view s) { return settings_impl::toLowerAscii(s); }

// Fills each "%s" of a table text with the next argument. Table texts are
// never used as printf formats: their arguments are outside input.
std::string fillPlaceholders(const std::string& text, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            out += next < args.size() ? args[next] : std::string();
            ++next;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

unsigned messageIdFor(int code) {
    switch (code) {
        case 200: return 3082;
        case 300: return 3086;
        case 304: return 3075;
        case 305: return 3078;
        case 306: return 3080;
        case 307: return 3081;
        case 308: return 3083;
        case 309: return 3084;
        case 310: return 3074;
        case 311: return 3077;
        case 312: return 3087;
        case 313: return 3079;
        case 314: return 3076;
        case 315: return 3088;
        case 3090: return 3089;
        default: return 0;
    }
}

// "NAME" "=" quoted value, the quote doubled inside as the installer
// service's command-line syntax expects, so a value cannot end the quoted
// part and add properties of its own.
std::string quotedProperty(std::string_view name, std::string_view value) {
    std::string out(name);
    out += "=\"";
    for (char c : value) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

bool hasBlankOrQuote(std::string_view s) { return s.find_first_of(" \t\"") != std::string::npos; }

}  // namespace

const char* InstallConfigData::boolOptionName(BoolOption id) noexcept { return kBoolNames[id]; }
const char* InstallConfigData::stringOptionName(StringOption id) noexcept {
    return kStringNames[id];
}
const char* InstallConfigData::intOptionName(IntOption id) noexcept { return kIntNames[id]; }
const char* InstallConfigData::switchName(Switch id) noexcept { return kSwitchNames[id]; }

InstallConfigData::InstallConfigData(ModuleHandle module)
    : api_(settings::getSettingsApi()), module_(module) {
    KDS_TRACE_FUNCTION();
    for (const Row& row : kOptionTable) {
        Descriptor d;
        d.name = row.name;
        const std::string_view f = row.flags;
        d.exportFlag = f.find('E') != std::string_view::npos;
        d.msiProperty = f.find('P') != std::string_view::npos;
        d.msiSwitch = f.find('S') != std::string_view::npos;
        d.prefixMatch = f.find('X') != std::string_view::npos;
        d.mustBeReadableFile = f.find('R') != std::string_view::npos;
        d.plainTextFile = f.find('T') != std::string_view::npos;
        d.enterpriseOnly = f.find('N') != std::string_view::npos;
        d.isSwitch = f.find('W') != std::string_view::npos;
        descriptors_.push_back(std::move(d));
    }

    auto check = [](int code, const char* what) {
        if (code != 0) {
            throw settings::Exception(code, what);
        }
    };
    HandleHolder builder(api_.createValidatorBuilder(), api_.freeValidatorBuilder);
    if (builder.get() == nullptr) {
        throw settings::Exception(st::Unexpected, "createValidatorBuilder");
    }
    const settings::FixedValueEntry booleans[] = {
        {"Enable", 1, 1}, {"Disable", 0, 1}, {"1", 1, 1}, {"0", 0, 1}};
    const settings::FixedValueEntry levels[] = {{"1", 1, 1}, {"2", 2, 1}, {"3", 3, 1},
                                                {"4", 4, 1}, {"L", 1, 1}, {"M", 2, 1},
                                                {"H", 3, 1}, {"VH", 4, 1}};
    for (const char* name : kBoolNames) {
        check(api_.addFixedValues(builder.get(), name, booleans, std::size(booleans)), name);
    }
    for (const char* name : kIntNames) {
        check(api_.addIntKey(builder.get(), name), name);
    }
    check(api_.addFixedValues(builder.get(), kIntNames[WEB_KOVA_SECURITY_LEVEL], levels,
                              std::size(levels)),
          "levels");
    for (const char* name : kStringNames) {
        check(api_.addStringKey(builder.get(), name), name);
    }
    for (const char* name : kPathOptions) {
        check(api_.addDirnameKey(builder.get(), name, false), name);
    }
    check(api_.setAllowUnknownKeys(builder.get(), false), "setAllowUnknownKeys");
    settings::ValidatorHandle validator = nullptr;
    check(api_.buildValidator(builder.get(), &validator), "buildValidator");
    validator_ = std::make_unique<HandleHolder>(validator, api_.freeValidator);

    HandleHolder mapperBuilder(api_.createKeyMapperBuilder(), api_.freeKeyMapperBuilder);
    if (mapperBuilder.get() == nullptr) {
        throw settings::Exception(st::Unexpected, "createKeyMapperBuilder");
    }
    auto addMappings = [&](const auto& names) {
        for (const char* name : names) {
            check(api_.addKeyMapping(mapperBuilder.get(), name, name, false), name);
        }
    };
    addMappings(kBoolNames);
    addMappings(kIntNames);
    addMappings(kStringNames);
    settings::KeyMapperHandle mapper = nullptr;
    check(api_.buildKeyMapper(mapperBuilder.get(), &mapper), "buildKeyMapper");
    keyMapper_ = std::make_unique<HandleHolder>(mapper, api_.freeKeyMapper);

    working_ = std::make_unique<Holder>(api_, *validator_, *keyMapper_);
    export_ = std::make_unique<Holder>(api_, *validator_, *keyMapper_);
    backup_ = std::make_unique<Holder>(api_, *validator_, *keyMapper_);
    InitConfig();
}

InstallConfigData::~InstallConfigData() = default;

void InstallConfigData::InitConfig() {
    if (defaultsLoaded_) {
        return;
    }
    const int code = working_->parseString(kDefaults);
    if (code != 0) {
        KDS_ERROR("Loading the default config settings failed with " << code);
    }
    defaultsLoaded_ = true;
    KDS_INFO("Default config settings are: \n" << kDefaults);
}

int InstallConfigData::loadFromCommandLine(std::u16string_view commandLine) {
    std::string utf8;
    try {
        utf8 = settings_impl::utf16ToUtf8(commandLine);
    } catch (const std::exception&) {
        KDS_ERROR("CommandLineToArgvW failed with " << systemErrorText(winerr::InvalidParameter));
        return st::Unexpected;
    }
    return loadFromCommandLine(std::string_view(utf8));
}

int InstallConfigData::loadFromCommandLine(std::string_view utf8CommandLine) {
    return LoadConfigSettings(cmdline::split(utf8CommandLine));
}

int InstallConfigData::LoadConfigSettings(const std::vector<std::string>& args) {
    KDS_TRACE_FUNCTION();
    KDS_INFO("-->Loading Important args...");
    int code = ImportArgsConfigSettings(*working_, args, false);
    if (code != 0) {
        KDS_ERROR("Error occurred while importing important args. Exiting installer.");
        return code;
    }
    KDS_INFO(dump(Which::Working, "Important args config (TMP)"));

    std::string installCfg;
    if (isStringOptionSet(INSTALLCFG) && working_->stringValue("INSTALLCFG", installCfg)) {
        KDS_INFO("Path to the install configuration file is set to " << installCfg);
    }

    KDS_INFO("-->Loading Config...");
    code = fullLoad(*working_, installCfg, args, isSilent());
    if (code != 0) {
        KDS_ERROR("Error occurred while importing configuration settings. Exiting installer.");
        return code;
    }

    KDS_INFO("-->Saving backup...");
    code = ImportRuntimeConfigSettings(*backup_, true);
    if (code != 0) {
        KDS_ERROR("Error occurred while importing runtime file for backup.Exiting installer.");
        return code;
    }
    KDS_INFO(dump(Which::Backup, "Config to backup"));
    // The parsed backup cannot bring back a file that was not read, nor its
    // exact bytes: the file itself is kept too.
    if (const std::string path = systemConfigPath(); !path.empty()) {
        try {
            original_ = std::make_unique<settings_impl::SettingsFileSnapshot>(
                settings_impl::snapshotSettingsFile(settings_impl::SettingsPath(path).canonical()));
        } catch (const settings::Exception& e) {
            KDS_LOG_CAUGHT(e);
        }
    }

    KDS_INFO("-->Loading export config...");
    code = fullLoad(*export_, installCfg, args, true);
    if (code != 0) {
        KDS_ERROR(
            "Error occurred while importing configuration files without defaults. Exiting "
            "installer.");
        return code;
    }

    KDS_INFO("-->Adding CMDLINE to config...");
    if (const std::string list = cmdlinePropertyList(); !list.empty()) {
        working_->parseString("CMDLINE=" + list);
    }

    KDS_INFO("-->Normalizing Export...");
    for (const auto& d : descriptors_) {
        if (!d.exportFlag) {
            api_.removeKey(export_->handle(), d.name.c_str());
        }
    }
    KDS_INFO(dump(Which::Export, "Config to export"));
    KDS_INFO(dump(Which::Working, "!!!!Working config!!!!"));
    return 0;
}

int InstallConfigData::fullLoad(Holder& target, const std::string& installCfgPath,
                                const std::vector<std::string>& args, bool silent) {
    int code = ImportRuntimeConfigSettings(target, silent);
    if (code != 0) {
        return code;
    }
    if (!installCfgPath.empty()) {
        code = ImportInstallConfigSettings(installCfgPath, target, silent);
        if (code != 0) {
            return code;
        }
    }
    code = ImportArgsConfigSettings(target, args, silent);
    if (code != 0) {
        return code;
    }
    return CheckParams(target, silent);
}

int InstallConfigData::ImportArgsConfigSettings(Holder& target, const std::vector<std::string>& args,
                                                bool silent) {
    KDS_INFO("...Importing command line arguments");
    target.allowKeyWithoutValue = true;
    int error = 0;
    std::string errorList;
    std::string msiSwitches;
    auto fail = [&](const std::string& arg, int code) {
        error = code;
        errorList += "\"" + arg + "\";";
    };

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty()) {
            continue;
        }
        // One argument is one setting: a line break would smuggle in more.
        if (arg.find_first_of("\r\n") != std::string::npos) {
            KDS_INFO("arg " << arg << " is incorrect");
            fail(arg, st::ParseErrors);
            continue;
        }
        const std::size_t sep = arg.find_first_of("=:");
        const bool hasSeparator = sep != std::string::npos;
        const std::string lowerArg = lower(arg);
        const std::string lowerKey = hasSeparator ? lowerArg.substr(0, sep) : lowerArg;
        const Descriptor* match = nullptr;
        for (const auto& d : descriptors_) {
            if (d.isSwitch == hasSeparator) {
                continue;
            }
            const std::string name = lower(d.name);
            if (d.prefixMatch ? lowerArg.starts_with(name) : lowerKey == name) {
                match = &d;
                break;
            }
        }
        if (match == nullptr) {
            KDS_INFO("arg " << arg << " is not supported");
            fail(arg, st::ParseErrors);
            continue;
        }
        if (match->msiSwitch) {
            if (match->name == "/l") {
                if (i + 1 >= args.size()) {
                    KDS_INFO("arg " << arg << " is incorrect");
                    fail(arg, st::ParseErrors);
                } else {
                    logFilePath_ = args[++i];
                }
                continue;
            }
            if (!hasSeparator) {
                // A switch is one word: blanks or quotes would pass more
                // options to the installer service.
                if (hasBlankOrQuote(arg)) {
                    KDS_INFO("arg " << arg << " is incorrect");
                    fail(arg, st::ParseErrors);
                    continue;
                }
                msiSwitches += arg + " ";
            } else {
                const std::string_view value = std::string_view(arg).substr(sep + 1);
                msiSwitches += (hasBlankOrQuote(value) || value.empty()
                                    ? quotedProperty(std::string_view(arg).substr(0, sep), value)
                                    : arg) +
                               " ";
            }
        }
        const std::string text = match->prefixMatch ? match->name : arg;
        int code = target.parseString(text);
        if (code == 0 && !target.has(match->name)) {
            code = st::ParseErrors;
        }
        if (code != 0) {
            KDS_INFO("Loading arg " << arg << " failed with " << code);
            fail(arg, code);
        }
    }

    if (!msiSwitches.empty()) {
        KDS_INFO("...adding MSICMDLINE to settingsConfig");
        target.parseString("MSI_CMDLINE=" + msiSwitches);
    }
    if (error != 0) {
        reportSettingsError(st::SwitchErrors, errorList, silent || isSilent(), &target);
        return error;
    }
    return 0;
}

int InstallConfigData::ImportInstallConfigSettings(const std::string& path, Holder& target,
                                                   bool silent) {
    KDS_INFO("...Importing Install Configuration file");
    const int code = target.parseFile(path);
    if (code == st::NullArgument) {
        KDS_WARNING("Install Configuration file path is empty. Ignore it and continue installation.");
        return 0;
    }
    if (code != 0) {
        reportSettingsError(code, path, silent, &target);
        KDS_ERROR("Install Configuration file import failed with " << code);
    }
    return code;
}

int InstallConfigData::ImportRuntimeConfigSettings(Holder& target, bool silent) {
    KDS_INFO("...Importing runtime configuration file...");
    const char* path = nullptr;
    int code = api_.getSystemConfigPath(target.handle(), &path);
    if (code != 0) {
        reportSettingsError(code, "", silent, &target);
        return code;
    }
    KDS_INFO("Runtime config file path is " << path);
    code = target.parseFile(path);
    if (code == st::InvalidValue) {
        KDS_INFO("Runtime configuration file doesn't exist. It will be created later by "
                 "settings_api.");
        return 0;
    }
    if (code != 0) {
        reportSettingsError(code, path, silent, &target);
        KDS_ERROR("Runtime configuration file import failed with " << code);
    }
    return code;
}

int InstallConfigData::CheckParams(Holder& target, bool silent) {
    for (const auto& d : descriptors_) {
        std::string value;
        if (!target.stringValue(d.name, value)) {
            continue;
        }
        const int code = CheckParam(d, value);
        if (code != 0) {
            reportSettingsError(code, "\"" + d.name + "\";", silent, &target);
            KDS_ERROR("CheckParams(" << d.name << ") failed with " << code);
            return code;
        }
    }
    return 0;
}

int InstallConfigData::CheckParam(const Descriptor& d, const std::string& value) {
    if (d.enterpriseOnly && !IsInstallerEnterprise()) {
        KDS_ERROR("The param is not supported.");
        return st::SwitchErrors;
    }
    if (d.mustBeReadableFile) {
        KDS_TRACE("Checking if file is accessible for read...");
        if (!settings_impl::isReadableFile(value)) {
            return st::ReadFailed;
        }
    }
    if (d.plainTextFile) {
        KDS_TRACE("Checking if file is a plain text...");
    }
    return 0;
}

std::string InstallConfigData::cmdlinePropertyList() const {
    std::string list;
    for (const auto& d : descriptors_) {
        std::string value;
        if (d.msiProperty && export_->stringValue(d.name, value)) {
            list += " " + quotedProperty(d.name, value);
        }
    }
    return list;
}

bool InstallConfigData::reportSettingsError(int code, const std::string& argument, bool silent,
                                            const Holder* source) const {
    if (code == 0) {
        return true;
    }
    const unsigned id = messageIdFor(code);
    if (id == 0) {
        KDS_ERROR("Unknown Error code " << code);
        return false;
    }
    std::vector<std::string> args{argument};
    if (code == st::ParseErrors) {
        args.push_back(source != nullptr ? source->firstErrorLine() : "<line number>");
    }
    const std::string text = fillPlaceholders(StringResource::string(id), args);
    KDS_ERROR(text);
    if (code == 300 || code == 308 || code == 309) {
        return false;
    }
    if (!silent) {
        showMessageBox(text, StringResource::string(3073), mb::Ok | mb::IconError);
    }
    return false;
}

bool InstallConfigData::isOptionSet(const std::string& name) const { return working_->has(name); }

bool InstallConfigData::getBoolOption(BoolOption id) const {
    int value = 0;
    const int code = api_.getInt(working_->handle(), kBoolNames[id], &value);
    if (code == st::KeyWithoutValue) {
        bool flag = false;
        // A bare key reads as true.
        const int boolCode = api_.getBool(working_->handle(), kBoolNames[id], &flag);
        if (boolCode != 0) {
            throw settings::Exception(boolCode, kBoolNames[id]);
        }
        return flag;
    }
    if (code != 0) {
        throw settings::Exception(code, kBoolNames[id]);
    }
    return value != 0;
}

bool InstallConfigData::isOptionEnabled(BoolOption id) const {
    return isOptionSet(kBoolNames[id]) && getBoolOption(id);
}

std::string InstallConfigData::getStringOption(StringOption id) const {
    const char* value = nullptr;
    const int code = working_->lookup(kStringNames[id], &value);
    if (code != 0) {
        throw settings::Exception(code, kStringNames[id]);
    }
    return value;
}

std::string InstallConfigData::getStringOptionAcp(StringOption id) const {
    return getStringOption(id);
}

std::string InstallConfigData::getAddLocalOr(const std::string& defaultValue) const {
    return isStringOptionSet(ADDLOCAL) ? getStringOptionAcp(ADDLOCAL) : defaultValue;
}

int InstallConfigData::getIntOption(IntOption id) const {
    int value = 0;
    const int code = api_.getInt(working_->handle(), kIntNames[id], &value);
    if (code != 0) {
        throw settings::Exception(code, kIntNames[id]);
    }
    return value;
}

bool InstallConfigData::isSilent() const {
    return isSwitchSet(SWITCH_S) || isSwitchSet(SWITCH_DOWNLOAD) || isOptionEnabled(INSTALL_SILENT);
}

bool InstallConfigData::IsInstallerEnterprise() const {
    KDS_INFO("IsInstallerEnterprise is " << (enterprise_ ? 1 : 0));
    return enterprise_;
}

void InstallConfigData::removeSystemConfigFile() {
    KDS_INFO("Removing runtime config file IF EXIST.");
    const char* path = nullptr;
    if (api_.getSystemConfigPath(working_->handle(), &path) != 0) {
        return;
    }
    try {
        settings_impl::removeSettingsFile(settings_impl::SettingsPath(path).canonical());
    } catch (const settings::Exception& e) {
        KDS_LOG_CAUGHT(e);
    }
}

std::string InstallConfigData::systemConfigPath() const {
    const char* path = nullptr;
    return api_.getSystemConfigPath(backup_->handle(), &path) == 0 && path != nullptr ? path : "";
}

bool InstallConfigData::mayReplaceSystemConfigFile() {
    using State = settings_impl::SettingsFileSnapshot::State;
    if (original_ == nullptr || original_->state != State::Unrestorable) {
        return true;
    }
    KDS_ERROR("The runtime config file could not be put back after a failed install ("
              << original_->why << "); it is not replaced.");
    reportSettingsError(settings::status::WriteFailed, systemConfigPath(), isSilent(), nullptr);
    return false;
}

int InstallConfigData::putBackSystemConfigFile() {
    if (original_->state == settings_impl::SettingsFileSnapshot::State::Absent) {
        KDS_INFO("Removing runtime config file IF EXIST.");
    } else {
        KDS_INFO("Putting the runtime config file back as it was.");
    }
    try {
        settings_impl::restoreSettingsFile(
            settings_impl::SettingsPath(systemConfigPath()).canonical(), *original_);
        return 0;
    } catch (const settings::Exception& e) {
        KDS_LOG_CAUGHT(e);
        reportSettingsError(e.code(), systemConfigPath(), true, nullptr);
        return e.code();
    }
}

int InstallConfigData::exportSettings() {
    KDS_INFO("...Exporting config settings");
    if (backup_->equals(*export_)) {
        KDS_INFO("Nothing new to export to runtime.");
        return 0;
    }
    if (!mayReplaceSystemConfigFile()) {
        return settings::status::WriteFailed;
    }
    // Until the installation is over, a killed run must find the file as
    // it was: the snapshot goes to disk before the file is touched.
    if (original_ != nullptr && !settings_impl::keepSnapshot(
                                    settings_impl::SettingsPath(systemConfigPath()).canonical(), *original_)) {
        reportSettingsError(settings::status::WriteFailed, systemConfigPath(), isSilent(), nullptr);
        return settings::status::WriteFailed;
    }
    if (export_->empty()) {
        removeSystemConfigFile();
        return 0;
    }
    return ExportConfigSettings(*export_, false);
}

void InstallConfigData::keepExportedSettings() {
    try {
        if (const std::string path = systemConfigPath(); !path.empty()) {
            settings_impl::dropKeptSnapshot(settings_impl::SettingsPath(path).canonical());
        }
    }
    KDS_CATCH_ALL_AND_LOG
}

void InstallConfigData::recoverInterruptedExport() {
    try {
        const std::string path = systemConfigPath();
        if (path.empty()) return;
        const settings_impl::SettingsPath canonical = settings_impl::SettingsPath(path).canonical();
        const auto kept = settings_impl::keptSnapshot(canonical);
        if (!kept) return;
        KDS_WARNING("An installation was interrupted after it exported its settings; putting the runtime config "
                    "file back as it was.");
        settings_impl::restoreSettingsFile(canonical, *kept);
        settings_impl::dropKeptSnapshot(canonical);
    }
    KDS_CATCH_ALL_AND_LOG
}

int InstallConfigData::restoreSettings() {
    KDS_INFO("...Restoring config settings");
    if (backup_->equals(*export_)) {
        return 0;
    }
    if (original_ != nullptr) {
        const int code = putBackSystemConfigFile();
        if (code == 0) {
            settings_impl::dropKeptSnapshot(settings_impl::SettingsPath(systemConfigPath()).canonical());
        }
        return code;
    }
    if (backup_->empty()) {
        removeSystemConfigFile();
        return 0;
    }
    return ExportConfigSettings(*backup_, true);
}

int InstallConfigData::ExportConfigSettings(Holder& config, bool silent) {
    KDS_INFO("...Exporting config settings");
    if (config.empty()) {
        KDS_INFO("Config is empty: don't do export");
        return 0;
    }
    KDS_INFO("Writing to the runtime config file.");
    const char* path = nullptr;
    int code = api_.getSystemConfigPath(config.handle(), &path);
    if (code == 0) {
        code = api_.saveToFile(config.handle(), path);
    }
    reportSettingsError(code, path != nullptr ? path : "", silent || isSilent(), &config);
    if (code != 0) {
        KDS_ERROR("Fails on writing to the runtime config file.");
    }
    return code;
}

const InstallConfigData::Holder& InstallConfigData::holder(Which which) const {
    switch (which) {
        case Which::Export:
            return *export_;
        case Which::Backup:
            return *backup_;
        case Which::Working:
        default:
            return *working_;
    }
}

std::string InstallConfigData::dump(Which which, const std::string& title) const {
    const Holder& h = holder(which);
    std::string out = "|------" + title + "--------|\n\n";
    for (const auto& d : descriptors_) {
        const char* value = nullptr;
        const int code = h.lookup(d.name, &value);
        if (code == 0) {
            out += d.name + " = " + value + "\n";
        } else if (code == st::KeyWithoutValue) {
            bool flag = false;
            api_.getBool(h.handle(), d.name.c_str(), &flag);
            out += d.name + " = " + std::to_string(flag ? 1 : 0) + "\n";
        }
    }
    out += "|-------------------------------------|\n";
    return out;
}
