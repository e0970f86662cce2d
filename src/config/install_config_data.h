#pragma once
// The installer's options: the fixed option table, loading from defaults,
// the machine-wide settings file, the install configuration file and the
// command line (later sources win), checks, localised error reports, and the
// export and restore of the machine-wide file.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "config/settings_api.h"
#include "config/settings_exception.h"

namespace settings_impl {
struct SettingsFileSnapshot;
}

class InstallConfigData {
public:
    // Query identifiers; each family is numbered from 0 in table order.
    enum BoolOption {
        INSTALL_SILENT, STATIC, AUTO_UPDATE, SPONSORS, WEB_KOVA, WEB_ANALYTICS, EULA, OEMUPDATE,
        DYNAMICBASELINEOFF, NO_VERIFY, REPAIRMODE, LAUNCHEDFROMKDK, REMOVEOUTOFDATEKRTS,
        FAMILYUPGRADE, RUNONCE, PIP, REINSTALL_NO_PROMPT, NOSTARTMENU, TEST_FINAL_DIALOG,
        TEST_PROGRESS_DIALOG, TEST_WELCOME_DIALOG, TEST_CHANGE_DIALOG, TEST_SETUPERROR_DIALOG,
        TEST_ERRORHELP_DIALOG, TEST_RETRYSPLASH_DIALOG, BOOL_OPTION_COUNT
    };
    enum StringOption {
        INSTALLDIR, INSTALLCFG, INSTALLDIRPUBKRT, COUNTRYOVERRIDE, INSTALLURL, INSTALLMETHOD,
        SPONSORPREF, ADDLOCAL, REBOOT, USAGETRACKER_CFG, DEPLOYMENT_RULE_SET, MSI_CMDLINE, CMDLINE,
        ProductCode, STRING_OPTION_COUNT
    };
    enum IntOption { WEB_KOVA_SECURITY_LEVEL, LANG, TEST_CONFIG_FILE_ERRORS, INT_OPTION_COUNT };
    enum Switch { SWITCH_S, SWITCH_H, SWITCH_DOWNLOAD, SWITCH_NO_OVERRIDE, SWITCH_Q, SWITCH_L,
                  SWITCH_COUNT };

    static const char* boolOptionName(BoolOption id) noexcept;
    static const char* stringOptionName(StringOption id) noexcept;
    static const char* intOptionName(IntOption id) noexcept;
    static const char* switchName(Switch id) noexcept;

    struct Descriptor {
        std::string name;
        bool exportFlag = false;
        bool msiProperty = false;
        bool msiSwitch = false;
        bool prefixMatch = false;
        bool mustBeReadableFile = false;
        bool plainTextFile = false;
        bool enterpriseOnly = false;
        bool isSwitch = false;
    };

    // Builds the table, validator, key mapper and the three configurations
    // and loads the defaults.
    explicit InstallConfigData(ModuleHandle module = nullptr);
    ~InstallConfigData();
    InstallConfigData(const InstallConfigData&) = delete;
    InstallConfigData& operator=(const InstallConfigData&) = delete;

    // Splits the line with the Windows rules (argument 0 is the program) and
    // loads every source. 0 or the failing status code.
    int loadFromCommandLine(std::u16string_view commandLine);
    int loadFromCommandLine(std::string_view utf8CommandLine);

    bool isOptionSet(const std::string& name) const;
    bool isSwitchSet(Switch id) const { return isOptionSet(switchName(id)); }
    bool isStringOptionSet(StringOption id) const { return isOptionSet(stringOptionName(id)); }
    bool isIntOptionSet(IntOption id) const { return isOptionSet(intOptionName(id)); }
    // Failures of the library are thrown as settings::Exception.
    bool getBoolOption(BoolOption id) const;
    bool isOptionEnabled(BoolOption id) const;
    std::string getStringOption(StringOption id) const;
    // The value in the narrow system encoding (UTF-8 on this platform).
    std::string getStringOptionAcp(StringOption id) const;
    std::string getAddLocalOr(const std::string& defaultValue) const;
    int getIntOption(IntOption id) const;
    bool isSilent() const;
    bool IsInstallerEnterprise() const;

    // Writes the options to the machine-wide settings file (before the
    // product's install) / puts the file back as it was (after a failed one):
    // the same bytes, mode and owner, or the same link, whether or not the
    // file was trusted enough to be read. A file that could not be put back
    // that way is not replaced: export fails with 306.
    int exportSettings();
    int restoreSettings();
    // The installation went through: the settings it exported stay, and the
    // next run has nothing to put back.
    void keepExportedSettings();
    // Puts back the settings file a killed run had replaced for an
    // installation that never finished. Call only while no other installer
    // runs. Never throws.
    void recoverInterruptedExport();

    // Logs and (unless silent) shows the settings error `code` with its
    // argument; true only for 0. Without a parsed file, a parse error names
    // "<line number>". The test hook for configuration-file errors uses it.
    bool reportSettingsError(int code, const std::string& argument, bool silent) const {
        return reportSettingsError(code, argument, silent, nullptr);
    }

    const std::string& logFilePath() const noexcept { return logFilePath_; }
    // The module the message strings are loaded from.
    ModuleHandle module() const noexcept { return module_; }
    const std::vector<Descriptor>& descriptors() const noexcept { return descriptors_; }

    // The steps of a load, in the order LoadConfigSettings runs them.
    int LoadConfigSettings(const std::vector<std::string>& args);

    // The configurations, as one dump each (for the log and for tests).
    enum class Which { Working, Export, Backup };
    std::string dump(Which which, const std::string& title) const;

    class Holder;
    class HandleHolder;

private:
    void InitConfig();
    int fullLoad(Holder& target, const std::string& installCfgPath,
                 const std::vector<std::string>& args, bool silent);
    int ImportArgsConfigSettings(Holder& target, const std::vector<std::string>& args, bool silent);
    int ImportInstallConfigSettings(const std::string& path, Holder& target, bool silent);
    int ImportRuntimeConfigSettings(Holder& target, bool silent);
    int CheckParams(Holder& target, bool silent);
    int CheckParam(const Descriptor& descriptor, const std::string& value);
    int ExportConfigSettings(Holder& config, bool silent);
    bool reportSettingsError(int code, const std::string& argument, bool silent,
                             const Holder* source) const;
    std::string cmdlinePropertyList() const;
    void removeSystemConfigFile();
    std::string systemConfigPath() const;
    bool mayReplaceSystemConfigFile();
    int putBackSystemConfigFile();
    const Holder& holder(Which which) const;

    settings::settings_api api_;
    std::vector<Descriptor> descriptors_;
    std::unique_ptr<HandleHolder> validator_;
    std::unique_ptr<HandleHolder> keyMapper_;
    std::unique_ptr<Holder> working_;
    std::unique_ptr<Holder> export_;
    std::unique_ptr<Holder> backup_;
    ModuleHandle module_;
    bool enterprise_ = false;
    bool defaultsLoaded_ = false;
    std::string logFilePath_;
    // The machine-wide file as the load found it; null before a load.
    std::unique_ptr<settings_impl::SettingsFileSnapshot> original_;
};
