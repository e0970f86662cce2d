// Install options: precedence of the four sources, the argument table, the
// texts handed to the installer service, error boxes and the machine-wide
// file's export and restore.

#include "config/install_config_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/message_box.h"
#include "base/string_table.h"
#include "base/command_line.h"
#include "config/context.h"
#include "config/test_support.h"

namespace {

using Args = std::vector<std::string>;
using ICD = InstallConfigData;

const char* const kTitle = "Kova Installation Not Completed";

std::string switchError(const std::string& list) {
    return "Unable to install Kova\n\nThere are errors in the following switches:\n" + list +
           ".\n\nCheck that the commands are valid and try again.";
}

class InstallConfigDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        StringResource::setThreadLanguage("en");
        settings_impl::setCommonAppDataFolder(dir.windows("ProgramData"));
        setMessageBoxHost(&boxes);
    }
    void TearDown() override {
        setMessageBoxHost(nullptr);
        settings_impl::setCommonAppDataFolder(std::nullopt);
    }
    std::filesystem::path systemFile() const {
        return dir.host("ProgramData\\Corvid\\Kova\\kova.settings.cfg");
    }
    void writeSystemFile(const std::string& text, mode_t mode = 0644) {
        config_test::writeHost(systemFile(), text, mode);
    }
    int load(ICD& data, Args args) {
        args.insert(args.begin(), "C:\\setup.exe");
        return data.LoadConfigSettings(args);
    }
    std::vector<std::string> boxTexts() const {
        std::vector<std::string> out;
        for (const auto& b : boxes.shown()) {
            EXPECT_EQ(b.caption, kTitle);
            EXPECT_EQ(b.flags, mb::Ok | mb::IconError);
            out.push_back(b.text);
        }
        return out;
    }

    config_test::ScratchFolder dir;
    RecordingMessageBoxHost boxes;
};

TEST_F(InstallConfigDataTest, DefaultsOnlyAndNothingToExport) {
    ICD data;
    ASSERT_EQ(load(data, {}), 0);
    EXPECT_EQ(data.dump(ICD::Which::Working, "W"),
              "|------W--------|\n\n"
              "INSTALL_SILENT = Disable\nSTATIC = Disable\nAUTO_UPDATE = Enable\n"
              "SPONSORS = Enable\nWEB_ANALYTICS = Enable\nEULA = Disable\nOEMUPDATE = Disable\n"
              "|-------------------------------------|\n");
    EXPECT_EQ(data.dump(ICD::Which::Export, "E"),
              "|------E--------|\n\n|-------------------------------------|\n");
    EXPECT_EQ(data.dump(ICD::Which::Backup, "B"),
              "|------B--------|\n\n|-------------------------------------|\n");
    EXPECT_FALSE(data.isSilent());
    EXPECT_FALSE(data.isStringOptionSet(ICD::CMDLINE));
    EXPECT_EQ(data.exportSettings(), 0);
    EXPECT_FALSE(std::filesystem::exists(systemFile()));
    EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(InstallConfigDataTest, MachineFileEqualToTheExportIsLeftAlone) {
    // The comment would be gone from a rewritten file.
    const std::string text = "# written by hand\nEULA=Enable\n";
    writeSystemFile(text);
    ICD data;
    ASSERT_EQ(load(data, {}), 0);
    EXPECT_EQ(data.exportSettings(), 0);
    EXPECT_EQ(config_test::readHost(systemFile()), text);
}

TEST_F(InstallConfigDataTest, SettingsErrorsCanBeReportedByCode) {
    ICD data;
    ASSERT_EQ(load(data, {}), 0);
    EXPECT_TRUE(data.reportSettingsError(0, "ignored", false));
    EXPECT_FALSE(data.reportSettingsError(313, "<path_to_config_file>", true));
    EXPECT_TRUE(boxes.shown().empty());
    EXPECT_FALSE(data.reportSettingsError(313, "<path_to_config_file>", false));
    EXPECT_EQ(boxTexts(), std::vector<std::string>{
                              "Unable to install Kova\n\nConfiguration file <path_to_config_file> "
                              "is malformed in line <line number>.\nCheck data and formatting of the file."});
}

TEST_F(InstallConfigDataTest, SameKeyInAllFourSources) {
    writeSystemFile("AUTO_UPDATE=Disable\nSPONSORS=0\nEULA=Enable\n");
    config_test::writeHost(dir.host("install.cfg"), "AUTO_UPDATE=1\nSPONSORS=Enable\n");
    ICD data;
    ASSERT_EQ(load(data, {"INSTALLCFG=" + dir.windows("install.cfg"), "auto_update=0"}), 0);
    const std::string working = data.dump(ICD::Which::Working, "W");
    EXPECT_NE(working.find("AUTO_UPDATE = 0\n"), std::string::npos) << working;     // command line
    EXPECT_NE(working.find("SPONSORS = Enable\n"), std::string::npos) << working;   // install file
    EXPECT_NE(working.find("EULA = Enable\n"), std::string::npos) << working;       // machine file
    EXPECT_NE(working.find("STATIC = Disable\n"), std::string::npos) << working;    // defaults
    EXPECT_FALSE(data.getBoolOption(ICD::AUTO_UPDATE));
    EXPECT_TRUE(data.isOptionEnabled(ICD::SPONSORS));
    // The export holds every source but the defaults, cut to exported options.
    EXPECT_EQ(data.dump(ICD::Which::Export, "E"),
              "|------E--------|\n\nAUTO_UPDATE = 0\nSPONSORS = Enable\nEULA = Enable\n"
              "|-------------------------------------|\n");
    EXPECT_EQ(data.getStringOption(ICD::CMDLINE),
              "AUTO_UPDATE=\"0\" SPONSORS=\"Enable\" EULA=\"Enable\" INSTALLCFG=\"" +
                  dir.windows("install.cfg") + "\"");
}

struct ArgCase {
    const char* name;
    Args args;
    int code;
    std::vector<std::string> boxes;
};

TEST_F(InstallConfigDataTest, ArgumentTable) {
    const std::vector<ArgCase> cases = {
        {"enable in the table's case", {"INSTALL_SILENT=Enable"}, 0, {}},
        {"enable in lower case", {"INSTALL_SILENT=enable"}, 313,
         {switchError("\"INSTALL_SILENT=enable\";")}},
        {"key in lower case", {"install_silent=1"}, 0, {}},
        {"silent switch", {"/s"}, 0, {}},
        {"switch in another case", {"/S"}, 313, {switchError("\"/S\";")}},
        {"unknown arguments", {"FOO=1", "/x", ""}, 313, {switchError("\"FOO=1\";\"/x\";")}},
        {"log switch without file", {"/l"}, 313, {switchError("\"/l\";")}},
        {"relative install folder", {"INSTALLDIR=relative\\dir"}, 313,
         {switchError("\"INSTALLDIR=relative\\dir\";")}},
        {"enterprise-only option", {"USAGETRACKER_CFG=C:\\x.cfg"}, 3090,
         {switchError("\"USAGETRACKER_CFG\";")}},
        {"silent run shows no box", {"/s", "FOO=1"}, 313, {}},
        {"a line break cannot add a setting", {"SPONSORS=1\nAUTO_UPDATE=0"}, 313,
         {switchError("\"SPONSORS=1\nAUTO_UPDATE=0\";")}},
        {"a switch cannot carry more options", {"/qn /x"}, 313, {switchError("\"/qn /x\";")}},
    };
    for (const auto& c : cases) {
        RecordingMessageBoxHost local;
        setMessageBoxHost(&local);
        ICD data;
        EXPECT_EQ(load(data, c.args), c.code) << c.name;
        std::vector<std::string> texts;
        for (const auto& b : local.shown()) {
            texts.push_back(b.text);
        }
        EXPECT_EQ(texts, c.boxes) << c.name;
    }
    setMessageBoxHost(&boxes);
}

TEST_F(InstallConfigDataTest, SwitchesAndTheirValues) {
    ICD data;
    ASSERT_EQ(load(data, {"/s", "INSTALL_SILENT=Enable", "/lang=3", "AUTO_UPDATE=0",
                          "AUTO_UPDATE=1", "/l", "C:\\logs\\setup.log", "-no_override"}),
              0);
    EXPECT_TRUE(data.isSilent());
    EXPECT_TRUE(data.isSwitchSet(ICD::SWITCH_S));
    EXPECT_TRUE(data.isSwitchSet(ICD::SWITCH_NO_OVERRIDE));
    EXPECT_FALSE(data.isSwitchSet(ICD::SWITCH_L));
    EXPECT_FALSE(data.isSwitchSet(ICD::SWITCH_H));
    EXPECT_EQ(data.getIntOption(ICD::LANG), 3);
    EXPECT_TRUE(data.getBoolOption(ICD::AUTO_UPDATE));  // the later value
    EXPECT_EQ(data.logFilePath(), "C:\\logs\\setup.log");
    EXPECT_FALSE(data.isOptionSet("C:\\logs\\setup.log"));

    ICD lower;
    ASSERT_EQ(load(lower, {"install_silent=1"}), 0);  // stored under the table's name
    EXPECT_TRUE(lower.isOptionEnabled(ICD::INSTALL_SILENT));

    ICD lang;
    ASSERT_EQ(load(lang, {"/lang", "C:\\x.log"}), 0);  // "/lang" alone is "/l"
    EXPECT_EQ(lang.logFilePath(), "C:\\x.log");
    EXPECT_FALSE(lang.isIntOptionSet(ICD::LANG));
}

TEST_F(InstallConfigDataTest, MsiSwitchTextAndPropertyList) {
    ICD data;
    ASSERT_EQ(load(data, {"/qn", "ADDLOCAL=FeatureA", "INSTALL_SILENT=Enable",
                          "AUTO_UPDATE=0", "INSTALLDIR=C:\\Program Files\\Kova caf\xc3\xa9",
                          "WEB_KOVA_SECURITY_LEVEL=VH"}),
              0);
    EXPECT_TRUE(data.isSwitchSet(ICD::SWITCH_Q));
    EXPECT_EQ(data.getStringOption(ICD::ADDLOCAL), "FeatureA");
    EXPECT_EQ(data.getAddLocalOr("ALL"), "FeatureA");
    EXPECT_EQ(data.getIntOption(ICD::WEB_KOVA_SECURITY_LEVEL), 4);
    EXPECT_EQ(data.getStringOption(ICD::MSI_CMDLINE), "/qn ADDLOCAL=FeatureA");
    EXPECT_EQ(data.getStringOption(ICD::CMDLINE),
              "INSTALL_SILENT=\"Enable\" AUTO_UPDATE=\"0\" "
              "INSTALLDIR=\"C:\\Program Files\\Kova caf\xc3\xa9\" WEB_KOVA_SECURITY_LEVEL=\"VH\"");
}

TEST_F(InstallConfigDataTest, ValuesCannotAddProperties) {
    ICD data;
    ASSERT_EQ(load(data, {"ADDLOCAL=a REBOOT=Force", "REBOOT=R\"S", "ProductCode=x\" EVIL=\"1"}),
              0);
    EXPECT_EQ(data.getStringOption(ICD::MSI_CMDLINE),
              "ADDLOCAL=\"a REBOOT=Force\" REBOOT=\"R\"\"S\"");
    EXPECT_EQ(data.getStringOption(ICD::CMDLINE), "ProductCode=\"x\"\" EVIL=\"\"1\"");
    EXPECT_EQ(data.getAddLocalOr("ALL"), "a REBOOT=Force");
}

TEST_F(InstallConfigDataTest, InstallFileErrors) {
    config_test::writeHost(dir.host("bad.cfg"), "SPONSORS=0\n# fine\nNOT_AN_OPTION=1\nEULA=1\n");
    ICD data;
    EXPECT_EQ(load(data, {"INSTALLCFG=" + dir.windows("bad.cfg")}), 313);
    EXPECT_EQ(boxTexts(), std::vector<std::string>{
                              "Unable to install Kova\n\nConfiguration file " +
                              dir.windows("bad.cfg") +
                              " is malformed in line 3.\nCheck data and formatting of the file."});
    EXPECT_TRUE(data.getBoolOption(ICD::SPONSORS));  // nothing from that file is used

    RecordingMessageBoxHost missing;
    setMessageBoxHost(&missing);
    ICD other;
    EXPECT_EQ(load(other, {"INSTALLCFG=C:\\cfg.txt"}), 304);
    ASSERT_EQ(missing.shown().size(), 1u);
    EXPECT_EQ(missing.shown()[0].text,
              "Unable to install Kova\n\nUnable to open file C:\\cfg.txt.\nCheck that the "
              "configuration file exists and that the path to the file is correct.");
    setMessageBoxHost(&boxes);
}

TEST_F(InstallConfigDataTest, ExportWritesNewOptionsAndRestoreRemovesThem) {
    ICD data;
    ASSERT_EQ(load(data, {"INSTALL_SILENT=Enable", "STATIC=1"}), 0);
    EXPECT_EQ(data.exportSettings(), 0);
    EXPECT_EQ(config_test::readHost(systemFile()), "INSTALL_SILENT=Enable\n");
    EXPECT_EQ(config_test::modeOf(systemFile()), 0644u);
    EXPECT_EQ(data.restoreSettings(), 0);
    EXPECT_FALSE(std::filesystem::exists(systemFile()));
}

TEST_F(InstallConfigDataTest, ExportRewritesTheMachineFileAndRestorePutsItBack) {
    writeSystemFile("SPONSORS=0\nEULA=Enable\n", 0640);
    ICD data;
    ASSERT_EQ(load(data, {"SPONSORS=1", "AUTO_UPDATE=Disable"}), 0);
    EXPECT_EQ(data.exportSettings(), 0);
    EXPECT_EQ(config_test::readHost(systemFile()),
              "AUTO_UPDATE=Disable\r\nEULA=Enable\r\nSPONSORS=1\r\n");
    EXPECT_EQ(config_test::modeOf(systemFile()), 0640u);
    EXPECT_EQ(data.restoreSettings(), 0);
    EXPECT_EQ(config_test::readHost(systemFile()), "SPONSORS=0\nEULA=Enable\n");
    EXPECT_EQ(config_test::modeOf(systemFile()), 0640u);
}

TEST_F(InstallConfigDataTest, AnExportLeftByAKilledRunIsPutBackByTheNextAndAKeptOneStays) {
    const std::filesystem::path pending = systemFile().string() + ".pending";
    for (bool installed : {false, true}) {
        writeSystemFile("SPONSORS=0\nEULA=Enable\n", 0640);
        {
            ICD data;
            ASSERT_EQ(load(data, {"AUTO_UPDATE=Disable"}), 0);
            EXPECT_EQ(data.exportSettings(), 0);
            EXPECT_TRUE(std::filesystem::exists(pending));
            EXPECT_EQ(config_test::modeOf(pending), 0600u);
            if (installed) data.keepExportedSettings();
            // The run ends here without restoring: killed, or done.
        }
        ICD next;
        next.recoverInterruptedExport();
        EXPECT_FALSE(std::filesystem::exists(pending)) << installed;
        if (installed) {
            EXPECT_EQ(config_test::readHost(systemFile()), "AUTO_UPDATE=Disable\r\nEULA=Enable\r\nSPONSORS=0\r\n");
        } else {
            EXPECT_EQ(config_test::readHost(systemFile()), "SPONSORS=0\nEULA=Enable\n");
            EXPECT_EQ(config_test::modeOf(systemFile()), 0640u);
        }
    }
    // A restore after a failed install leaves nothing for the next run.
    ICD failed;
    ASSERT_EQ(load(failed, {"AUTO_UPDATE=Disable"}), 0);
    EXPECT_EQ(failed.exportSettings(), 0);
    EXPECT_EQ(failed.restoreSettings(), 0);
    EXPECT_FALSE(std::filesystem::exists(pending));
    // A snapshot another account could have written is never applied.
    std::filesystem::remove(systemFile());
    {
        std::ofstream(pending) << "KOVA-SETTINGS-SNAPSHOT 1\n1 420 0 0 4\nBAD\n";
    }
    std::filesystem::permissions(pending, std::filesystem::perms(0666));
    ICD planted;
    planted.recoverInterruptedExport();
    EXPECT_FALSE(std::filesystem::exists(systemFile()));
    std::filesystem::remove(pending);
}

namespace {

// Everything of the entry at a host path that a restore must bring back.
struct EntryState {
    bool exists = false;
    bool link = false;
    std::string content;  // bytes, or the link's target
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    bool operator==(const EntryState&) const = default;
};

EntryState entryState(const std::filesystem::path& p) {
    EntryState e;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return e;
    e.exists = true;
    e.link = S_ISLNK(st.st_mode);
    e.owner = st.st_uid;
    e.group = st.st_gid;
    if (e.link) {
        e.content = std::filesystem::read_symlink(p).string();
    } else {
        e.mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) e.content = config_test::readHost(p);
    }
    return e;
}

}  // namespace

TEST_F(InstallConfigDataTest, RestorePutsBackEveryMachineFileExactlyTrustedOrNot) {
    const bool root = ::geteuid() == 0;
    const auto elsewhere = dir.host("elsewhere.cfg");
    const struct {
        const char* name;
        std::function<void()> make;
        bool needsRoot;
    } cases[] = {
        {"trusted, with comments and LF ends",
         [&] { writeSystemFile("# mine\nSPONSORS=0\n\nEULA=Enable\n", 0640); }, false},
        {"group-writable", [&] { writeSystemFile("AUTO_UPDATE=Disable\n# keep\n", 0664); }, false},
        {"writable by everyone", [&] { writeSystemFile("junk that is not settings\n", 0666); },
         false},
        {"another user's",
         [&] {
             writeSystemFile("AUTO_UPDATE=Disable\n", 0600);
             ASSERT_EQ(::chown(systemFile().c_str(), 12345, 23456), 0);
         },
         true},
        {"a link",
         [&] {
             config_test::writeHost(elsewhere, "AUTO_UPDATE=Disable\n");
             std::filesystem::create_directories(systemFile().parent_path());
             std::filesystem::create_symlink(elsewhere, systemFile());
         },
         false},
        {"a dangling link",
         [&] {
             std::filesystem::create_directories(systemFile().parent_path());
             std::filesystem::create_symlink(dir.host("nowhere.cfg"), systemFile());
         },
         false},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;
        std::filesystem::remove(systemFile());
        std::filesystem::remove(elsewhere);
        c.make();
        const EntryState before = entryState(systemFile());
        const EntryState target = entryState(elsewhere);
        ICD data;
        ASSERT_EQ(load(data, {"EULA=Enable", "AUTO_UPDATE=1"}), 0) << c.name;
        EXPECT_EQ(data.exportSettings(), 0) << c.name;
        EXPECT_FALSE(entryState(systemFile()) == before) << c.name << ": nothing was exported";
        EXPECT_EQ(data.restoreSettings(), 0) << c.name;
        EXPECT_TRUE(entryState(systemFile()) == before) << c.name;
        EXPECT_TRUE(entryState(elsewhere) == target) << c.name << ": the link's target changed";
    }
    EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(InstallConfigDataTest, MachineFileThatCouldNotBePutBackIsNotReplaced) {
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a pipe",
         [&] {
             std::filesystem::create_directories(systemFile().parent_path());
             ASSERT_EQ(::mkfifo(systemFile().c_str(), 0644), 0);
         }},
        {"too large to keep, and untrusted",
         [&] { writeSystemFile(std::string(2 * 1048576, '#'), 0666); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(systemFile());
        c.make();
        const EntryState before = entryState(systemFile());
        ICD data;
        ASSERT_EQ(load(data, {"EULA=Enable", "/s"}), 0) << c.name;
        EXPECT_EQ(data.exportSettings(), 306) << c.name;
        EXPECT_TRUE(entryState(systemFile()) == before) << c.name;
        EXPECT_NE(data.restoreSettings(), 0) << c.name;
        EXPECT_TRUE(entryState(systemFile()) == before) << c.name;
    }
}

TEST_F(InstallConfigDataTest, UntrustedMachineFilesAreIgnoredAndReplaced) {
    // Writable by others, and a link: neither is read; export replaces them.
    for (int variant = 0; variant < 2; ++variant) {
        std::filesystem::remove(systemFile());
        if (variant == 0) {
            writeSystemFile("AUTO_UPDATE=Disable\n", 0666);
        } else {
            config_test::writeHost(dir.host("elsewhere.cfg"), "AUTO_UPDATE=Disable\n");
            std::filesystem::create_directories(systemFile().parent_path());
            std::filesystem::create_symlink(dir.host("elsewhere.cfg"), systemFile());
        }
        ICD data;
        ASSERT_EQ(load(data, {"EULA=Enable"}), 0) << variant;
        EXPECT_TRUE(data.getBoolOption(ICD::AUTO_UPDATE)) << variant;
        EXPECT_EQ(data.exportSettings(), 0);
        EXPECT_FALSE(std::filesystem::is_symlink(systemFile()));
        EXPECT_EQ(config_test::readHost(systemFile()), "EULA=Enable\n") << variant;
        EXPECT_EQ(config_test::modeOf(systemFile()), 0644u);
    }
    EXPECT_EQ(config_test::readHost(dir.host("elsewhere.cfg")), "AUTO_UPDATE=Disable\n");
}

TEST_F(InstallConfigDataTest, MachineFileOfAnotherUserIsIgnored) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    writeSystemFile("AUTO_UPDATE=Disable\n");
    ASSERT_EQ(::chown(systemFile().c_str(), 12345, 12345), 0);
    ICD data;
    ASSERT_EQ(load(data, {}), 0);
    EXPECT_TRUE(data.getBoolOption(ICD::AUTO_UPDATE));
    EXPECT_EQ(data.dump(ICD::Which::Backup, "B"),
              "|------B--------|\n\n|-------------------------------------|\n");
}

TEST_F(InstallConfigDataTest, BadMachineFileIsReported) {
    writeSystemFile("AUTO_UPDATE=maybe\n");
    ICD data;
    EXPECT_EQ(load(data, {}), 313);
    ASSERT_EQ(boxTexts().size(), 1u);
    EXPECT_NE(boxTexts()[0].find("kova.settings.cfg is malformed in line 1."), std::string::npos);
}

TEST_F(InstallConfigDataTest, CommandLineIsSplitWithWindowsRules) {
    ICD data;
    EXPECT_EQ(data.loadFromCommandLine(
                  std::u16string(u"\"C:\\Program Files\\setup.exe\" INSTALLDIR=\"C:\\a b\" /s")),
              0);
    EXPECT_EQ(data.getStringOption(ICD::INSTALLDIR), "C:\\a b");
    EXPECT_TRUE(data.isSilent());
    // The Linux entry point joins its argument vector into one line.
    ICD joined;
    EXPECT_EQ(joined.loadFromCommandLine(std::string_view(cmdline::join(
                  {"/opt/kova/setup", "INSTALLDIR=C:\\dir \"x\\", "/l", "C:\\my logs\\a.log"}))),
              313);  // a quote is no path character
    ICD viaJoin;
    EXPECT_EQ(viaJoin.loadFromCommandLine(std::string_view(cmdline::join(
                  {"/opt/kova/setup", "SPONSORPREF=a \"b\" c\\", "/l", "C:\\my logs\\a.log"}))),
              0);
    EXPECT_EQ(viaJoin.logFilePath(), "C:\\my logs\\a.log");
    EXPECT_EQ(viaJoin.getStringOption(ICD::SPONSORPREF), "a \"b\" c\\");
    ICD broken;
    EXPECT_EQ(broken.loadFromCommandLine(std::u16string(1, char16_t(0xD800))), 200);
    ICD empty;
    EXPECT_EQ(empty.loadFromCommandLine(std::string_view("")), 0);
}

TEST_F(InstallConfigDataTest, QueriesOfMissingOptionsThrow) {
    ICD data;
    ASSERT_EQ(load(data, {}), 0);
    EXPECT_THROW(data.getStringOption(ICD::INSTALLDIR), settings::Exception);
    EXPECT_THROW(data.getIntOption(ICD::LANG), settings::Exception);
    EXPECT_FALSE(data.isOptionEnabled(ICD::PIP));
    EXPECT_EQ(data.getAddLocalOr("ALL"), "ALL");
    EXPECT_FALSE(data.IsInstallerEnterprise());
}

}  // namespace
