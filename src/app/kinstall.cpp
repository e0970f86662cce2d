#include "app/kinstall.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "autoupdate/au_msi.h"
#include "base/command_line.h"
#include "base/deletion_list.h"
#include "base/file_utils.h"
#include "base/locale.h"
#include "base/logger.h"
#include "base/message_box.h"
#include "base/string_table.h"
#include "base/sysinfo.h"
#include "base/tstrings.h"
#include "closing/security_prompts.h"
#include "config/install_config_data.h"
#include "config/run_state.h"
#include "driver/installation.h"
#include "driver/installer_files.h"
#include "driver/installer_options.h"
#include "driver/installer_state.h"
#include "driver/machine_checks.h"
#include "driver/reinstall_checks.h"
#include "driver/usage_ping.h"
#include "net/hash_sha256.h"
#include "net/http_connection.h"
#include "net/installer_downloader.h"
#include "net/net_settings.h"
#include "net/net_utils.h"
#include "partners/deploy_lib_loader.h"
#include "partners/library_signature.h"
#include "partners/sponsor_lib_loader.h"
#include "products/bundle.h"
#include "products/kova_environment.h"
#include "progress/progress_controller.h"
#include "removal/scrub_sequence.h"
#include "ui/download_dialog.h"
#include "ui/gtk_dialogs.h"
#include "ui/pages.h"
#include "ui/progress_page.h"
#include "ui/proxy_credentials_dialog.h"
#include "ui/ui_settings.h"

// Every record of the sequence names it, whichever step wrote it.
#define WINMAIN_LOG(level, expr)                                                             \
    do {                                                                                     \
        std::ostringstream winmain_log_stream_;                                              \
        winmain_log_stream_ << expr;                                                         \
        ::Logger::instance().log((level), ::SourceLocation(__FILE__, "WinMain", __LINE__),   \
                                 winmain_log_stream_.str());                                 \
    } while (0)
#define WINMAIN_TRACE(expr) WINMAIN_LOG(::LogLevel::Trace, expr)
#define WINMAIN_INFO(expr) WINMAIN_LOG(::LogLevel::Info, expr)
#define WINMAIN_ERROR(expr) WINMAIN_LOG(::LogLevel::Error, expr)
#define WINMAIN_WARNING(expr) WINMAIN_LOG(::LogLevel::Warning, expr)

namespace {

constexpr const char* kAutoUpdateVersion = "2.8.60.27";
constexpr const char* kArchLabel = "32bit";
constexpr std::size_t kMaxFolderChars = 2047;

std::string formatted(const std::string& pattern, const std::string& value) {
    // The string tables hold one "%s" at most.
    std::string out = pattern;
    const auto at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

std::string formatted(const std::string& pattern, int value) {
    std::string out = pattern;
    const auto at = out.find("%d");
    if (at != std::string::npos) out.replace(at, 2, std::to_string(value));
    return out;
}

// The sponsor library is a shared object with the signature it carries
// appended (the code signing of such libraries here, in place of a signed
// executable's): checked against the machine's trust store, like the
// packages. `digest` gets the SHA-256 of the very bytes checked, which the
// loader demands again of what it loads. A refused library is deleted.
bool sponsorLibraryTrusted(const std::string& path, std::string* digest) {
    std::vector<std::uint8_t> bytes;
    if (FileUtils::FilePtr file = FileUtils::openRegularHostFile(FileUtils::hostPath(path))) {
        std::uint8_t buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0 &&
               bytes.size() <= partners::SponsorLibLoader::kMaxLibraryBytes) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
    }
    std::string detail;
    const bool trusted = !bytes.empty() && bytes.size() <= partners::SponsorLibLoader::kMaxLibraryBytes &&
                         partners::verifyAppendedSignature(bytes, &detail) == partners::kSignatureValid;
    if (!trusted) {
        KDS_WARNING("sponsor library " << path << " not trusted: " << detail);
        try {
            FileUtils::deleteFile(path);
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
        }
        return false;
    }
    *digest = partners::sha256Hex(bytes);
    return true;
}

// "8 Update 60" of "Kova 8 Update 60".
std::string versionDisplayText() {
    std::string name = Bundle::thisBuild().displayName();
    const std::string prefix = "Kova ";
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
    return name;
}

class Run {
public:
    Run(ModuleHandle instance, std::string commandLine, const KinstallHost& host)
        : instance_(instance), commandLine_(std::move(commandLine)), host_(host) {}

    int execute();

private:
    // Steps that end the whole run through its normal end.
    int startUp();
    int machineChecks();
    int download();
    int afterDownload();
    int pagesBeforeInstallation();
    int installation();
    void afterInstallation();
    int endOfRun();

    bool testHooks(int* result);
    int reachability();
    void ping(bool final, std::optional<std::string> removalText = std::nullopt);
    void tearDownDownload();
    static std::string drive() { return userShellFolder().substr(0, 2) + "\\"; }
    bool roomToUnpack() const;
    void reportNoRoom();
    void showBox(const std::string& text, const std::string& caption, unsigned flags) const;
    std::string packageUrl(const std::string& name) const {
        FileRequest request;
        request.name = name;
        return msiUrlResolver(request, remote_);
    }

    ModuleHandle instance_;
    std::string commandLine_;
    const KinstallHost& host_;

    int exitCode_ = 0;
    bool silent_ = false;
    bool downloadOnly_ = false;
    bool bShowVerifyPage_ = true;
    bool showUsage_ = false;
    bool familyUpgrade_ = false;
    bool sponsorsEnabled_ = false;
    int spStatus_ = 0;
    bool changeFolderRequested_ = false;
    bool mediumToHigh_ = false;
    std::string installerXmlUrl_;
    Locale locale_ = Locale::current();
    std::string transforms_;
    InstallerOptionString options_;
    std::string installDir_;
    std::string oldVersion_;
    std::string auStateText_ = "XX";
    int auResult_ = -99;
    int downloadDetail1_ = 0, downloadDetail2_ = 0;
    bool downloadDetails_ = false;
    std::string caption_;
    std::string text_;

    std::unique_ptr<InstallConfigData> config_;
    InstallerFiles files_ = InstallerFiles::forThisBuild();
    std::unique_ptr<FileRecord> mainMsi_, auMsi_, sponsorLib_, sponsorImage_;
    DeletionList cleanup_;
    InstallerConfigXml remote_;

    // Declared before the downloader: its controller reports into them.
    std::unique_ptr<ui::CDownloadDialog> downloadDialog_;
    std::unique_ptr<ui::DownloadDialogController> downloadController_;
    std::unique_ptr<InstallerDownloader> downloader_;

    std::unique_ptr<ui::WelcomeDialog> welcome_;
    ui::GtkFolderBrowser folderBrowser_;
    std::unique_ptr<ui::ChangeFolderDialog> changeFolder_;
    partners::SponsorLibLoader sponsor_;
    std::string sponsorDigest_;
    std::unique_ptr<ui::ProgressDialog> progressPage_;
    std::unique_ptr<ui::ProgressPageAdapter> progressAdapter_;
    std::unique_ptr<progress::ProgressController> progress_;
    std::optional<InstalledKova> environment_;
    std::uint32_t msiStatus_ = 0, msiExtendedStatus_ = 0;
};

void Run::showBox(const std::string& text, const std::string& caption, unsigned flags) const {
    if (!silent_) showMessageBox(text, caption, flags);
}

int Run::execute() {
    int result = 0;
    try {
        result = startUp();
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        result = exitCode_;
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
        result = exitCode_;
    }
    // Nothing may still write what the cleanup removes.
    tearDownDownload();
    progress_.reset();
    cleanup_.execute();
    return result;
}

int Run::startUp() {
    removeStaleBaseImages();
    const std::vector<InstalledKova> installed =
        KovaEnvironment::detect(kova_filter::Runtimes | kova_filter::Bits32 | kova_filter::Bits64);
    familyUpgrade_ = IsThisAFamilyUpgrade(installed);

    resetRunState();
    RunState& state = runState();
    const ProductFacts& product = productFacts();
    const KovaTable newest = newestPerKind(installed);
    if (const InstalledKova* old = newest[itemIndex(product.type, product.bitness)]; old != nullptr) {
        oldVersion_ = old->version.toString();
        WINMAIN_TRACE("Old KRT found: " << oldVersion_);
    } else {
        WINMAIN_TRACE("No Old KRT Version found");
    }
    auStateText_ = au::InstalledState::detect().pingText();
    appendInstallStatus("");
    std::string storedUrl;
    installerXmlUrl_ = readKovaSoftValue("InstallerXmlURL", &storedUrl) ? storedUrl : net::settings::kConfigUrl;

    // A run killed between exporting its settings and the end of its
    // installation left the settings file changed for nothing.
    if (!isInstallInProgress()) InstallConfigData(instance_).recoverInterruptedExport();
    config_ = std::make_unique<InstallConfigData>(instance_);
    if (config_->loadFromCommandLine(std::string_view(commandLine_)) != 0) {
        logit("Error occurred while loading configuration settings. Exiting installer.");
        return -80;
    }
    using O = InstallConfigData;
    silent_ = config_->isSwitchSet(O::SWITCH_S) || config_->isSwitchSet(O::SWITCH_DOWNLOAD) ||
              config_->isOptionEnabled(O::INSTALL_SILENT);
    bShowVerifyPage_ = !config_->isOptionEnabled(O::NO_VERIFY);
    state.sponsorPreference = config_->isStringOptionSet(O::SPONSORPREF) ? config_->getStringOption(O::SPONSORPREF) : "";
    downloadOnly_ = config_->isSwitchSet(O::SWITCH_DOWNLOAD);
    if (!silent_ && !host_.displayAvailable) {
        WINMAIN_ERROR("No display for the installer's windows.");
        std::cerr << "kinstall: no display to show the installer on; run it with /s to install silently\n";
        return kNoDisplayExitCode;
    }

    if (config_->isStringOptionSet(O::INSTALLURL)) {
        installerXmlUrl_ = config_->getStringOption(O::INSTALLURL);
        if (!NetUtils::isValidUrl(installerXmlUrl_)) showUsage_ = true;
    }
    if (config_->isSwitchSet(O::SWITCH_H)) showUsage_ = true;
    if (config_->isStringOptionSet(O::INSTALLMETHOD)) {
        state.installMethod = config_->getStringOption(O::INSTALLMETHOD).substr(0, 18);
    }
    if (config_->isIntOptionSet(O::LANG)) {
        try {
            locale_ = Locale::fromLangId(static_cast<unsigned>(config_->getIntOption(O::LANG)));
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
        }
    }
    if (locale_.langId() != 1033) transforms_ = " TRANSFORMS=:" + std::to_string(locale_.langId());
    if (config_->isStringOptionSet(O::COUNTRYOVERRIDE)) {
        writePolicyValue(config_->getStringOption(O::COUNTRYOVERRIDE), "Country");
    }
    if (config_->isStringOptionSet(O::INSTALLDIR)) {
        installDir_ = config_->getStringOption(O::INSTALLDIR).substr(0, kMaxFolderChars);
    }
    int hookResult = 0;
    if (testHooks(&hookResult)) return hookResult;

    const auto given = [&](O::StringOption id) {
        return config_->isStringOptionSet(id) ? std::optional<std::string>(config_->getStringOption(id))
                                              : std::nullopt;
    };
    const std::optional<std::string> msiCmdline = given(O::MSI_CMDLINE);
    const std::optional<std::string> cmdline = given(O::CMDLINE);
    options_.appendCommandLineOptions(msiCmdline ? &*msiCmdline : nullptr, cmdline ? &*cmdline : nullptr);
    if (product.bitness == 64) {
        WINMAIN_INFO("The installer is 64 bit, set bShowVerifyPage = FALSE");
        bShowVerifyPage_ = false;
    }
    return machineChecks();
}

bool Run::testHooks(int* result) {
    using O = InstallConfigData;
    *result = 0;
    const ui::UiSettings& settings = ui::UiSettings::process();
    if (config_->isOptionEnabled(O::TEST_FINAL_DIALOG)) {
        closing::ShowCompleteDialogOnly(bShowVerifyPage_);
    } else if (config_->isOptionEnabled(O::TEST_SETUPERROR_DIALOG)) {
        ui::ErrorDialog(settings).showModal();
    } else if (config_->isOptionEnabled(O::TEST_PROGRESS_DIALOG)) {
        ui::ProgressDialog(settings).showModal();
    } else if (config_->isOptionEnabled(O::TEST_WELCOME_DIALOG)) {
        ui::WelcomeDialog(settings).showModal();
    } else if (config_->isOptionEnabled(O::TEST_CHANGE_DIALOG)) {
        ui::ChangeFolderDialog page(settings, folderBrowser_, ui::programStrings());
        page.folder = defaultInstallDir();
        page.showModal();
    } else if (config_->isOptionEnabled(O::TEST_ERRORHELP_DIALOG)) {
        ui::CErrorHelpDialog(2029).doModal();
    } else if (config_->isIntOptionSet(O::TEST_CONFIG_FILE_ERRORS)) {
        const int n = config_->getIntOption(O::TEST_CONFIG_FILE_ERRORS);
        logit("TEST_CONFIG_FILE_ERRORS enabled.");
        logit("Show error " + std::to_string(n));
        config_->reportSettingsError(n, "<path_to_config_file>", silent_);
    } else {
        return false;
    }
    return true;
}

int Run::machineChecks() {
    if (isInstallInProgress()) {
        showBox(StringResource::string(119), StringResource::string(118), mb::IconInformation);
        logit("Another Kova installation is in progress. You must complete that installation before you can "
              "run this installer.");
        return -1;
    }
    if (CheckForReinstallCase(*config_) == 0) {
        WINMAIN_INFO("A newer KRT  build already exists. Exit install");
        return 0;
    }
    // The second look repeats the removals, not the boxes already shown.
    if (CheckForReinstallCase(*config_, false) < 0) return -1;
    if (SysInfo::osLevel() <= 1) {
        showBox(formatted(StringResource::string(120), "8"), StringResource::string(2006), mb::IconInformation);
        logit("This is an unsupported operationg system.");
    }
    if (!setInstallFlag()) return -1;
    if (showUsage_) {
        const std::vector<std::string> args = cmdline::split(commandLine_);
        showBox(formatted(StringResource::string(2003), args.empty() ? std::string() : args[0]),
                StringResource::string(2004), mb::IconError);
        exitCode_ = -2;
        return endOfRun();
    }
    caption_ = StringResource::string(2004);
    sponsorsEnabled_ = config_->isOptionEnabled(InstallConfigData::SPONSORS);
    if (!sponsorsEnabled_) {
        WINMAIN_INFO("Sponsors is disabled with installer option");
        appendInstallStatus(formatted(",;s300|%d;;;event7=1", -149));
    }
    const int reachable = reachability();
    if (reachable != 0) return reachable;

    if (!hasEnoughDiskSpace(drive())) {
        reportNoRoom();
        return endOfRun();
    }
    if (silent_ && !downloadOnly_) sponsorsEnabled_ = false;
    return download();
}

void Run::reportNoRoom() {
    if (!silent_ || downloadOnly_) {
        const std::string text = StringResource::string(2024) + StringResource::string(2022);
        if (downloadOnly_) {
            logit(text);
        } else {
            showMessageBox(text, StringResource::string(2004), mb::IconError);
        }
    }
    exitCode_ = -3;
}

// Whether the drive holds what the packages unpack to, each beside its
// download, so that no unpack stops half-way for want of space.
bool Run::roomToUnpack() const {
    std::uint64_t needed = 0;
    for (const FileRecord* file : {downloadOnly_ ? nullptr : mainMsi_.get(), auMsi_.get()}) {
        if (file == nullptr) continue;
        if (const auto size = unpackedSizeOf(file)) needed += *size;
    }
    if (hasRoomFor(drive(), needed)) return true;
    WINMAIN_ERROR("Not enough disk space to unpack " << needed << " bytes");
    return false;
}

// The user's answer goes to the connection settings only: never to the
// log, the options or a file.
bool askProxyCredentials() {
    ui::ProxyCredentialsDialog dialog;
    if (dialog.doModal() != ui::kIdOk) return false;
    HttpConnection::setProxyCredentials(dialog.user(), dialog.password());
    WINMAIN_INFO("Proxy credentials given, testing reachability again");
    return true;
}

// 0 to go on, else the run's (early) result.
int Run::reachability() {
    for (;;) {
        const int status = NetUtils::isResourceReachable(installerXmlUrl_);
        if (status == NetUtils::Reachable) return 0;
        if (status == NetUtils::ProxyAuthRequired) {
            // A person can give the proxy what it asks for, and the test
            // runs again; without that the run goes on without the offer.
            if (!silent_ && askProxyCredentials()) continue;
            sponsorsEnabled_ = false;
            return 0;
        }
        if (status == NetUtils::NotFound) {
            showBox(formatted(StringResource::string(2005), net::redactUrl(installerXmlUrl_)),
                    StringResource::string(2004), mb::IconError);
            clearInstallFlag();
            return -1;
        }
        if (silent_) {
            clearInstallFlag();
            return -1;
        }
        if (ui::CErrorHelpDialog(2029).doModal() == ui::kIdCancel) {
            clearInstallFlag();
            return -1;
        }
    }
}

int Run::download() {
    const ProductFacts& product = productFacts();
    mainMsi_ = FileUtils::fileExists(files_.patchBaseImage()) ? files_.patch() : files_.full();
    auMsi_ = files_.autoUpdate();
    sponsorLib_ = sponsorsEnabled_ ? files_.sponsorLibrary() : nullptr;
    if (sponsorsEnabled_ && sponsorLib_ == nullptr) sponsorsEnabled_ = false;
    if (!silent_ && locale_.langId() != 1033) sponsorImage_ = files_.sponsorImage(locale_.aliasOrName());
    files_.prepareWorkDir();

    std::vector<FileRequest> requests;
    // Packages without a digest in the build are never fetched: nothing
    // could check them.
    const auto addPackage = [&](std::unique_ptr<FileRecord>& file) {
        if (file->expectedDigest.empty()) {
            WINMAIN_ERROR("required " << file->name << " is not supported");
            file.reset();
            return;
        }
        requests.push_back(FileRequest{file->name, file->localPath, true, msiUrlResolver, -1});
    };
    addPackage(mainMsi_);
    if (sponsorLib_) {
        requests.push_back(FileRequest{sponsorLib_->name, sponsorLib_->localPath, false, sponsorResolver, -1});
    }
    addPackage(auMsi_);
    if (sponsorImage_) {
        requests.push_back(FileRequest{sponsorImage_->name, sponsorImage_->localPath, false, msiUrlResolver, -1});
    }

    downloadDialog_ = std::make_unique<ui::CDownloadDialog>();
    downloadController_ = std::make_unique<ui::DownloadDialogController>(*downloadDialog_);
    downloadDialog_->setCancelHandler(downloadController_.get());
    downloader_ = std::make_unique<InstallerDownloader>(installerXmlUrl_, locale_,
                                                        silent_ ? nullptr : downloadController_.get());
    // The files must fit before the first of them is written.
    downloader_->setRoomCheck([root = drive()](std::uint64_t bytes) { return hasRoomFor(root, bytes); });
    downloader_->setCleanupList(&cleanup_);
    downloader_->downloadFiles(requests);

    if (!silent_) {
        welcome_ = std::make_unique<ui::WelcomeDialog>(ui::UiSettings::process());
        ui::CancelConfirmation confirmation(versionDisplayText(), ui::programStrings());
        welcome_->setCancelHandler(&confirmation);
        const int result = welcome_->showModal();
        welcome_->setCancelHandler(nullptr);
        if (result != ui::Dialog::kNext) {
            WINMAIN_INFO("The user cancelled from Welcome dialog.");
            tearDownDownload();
            return endOfRun();
        }
        changeFolderRequested_ = welcome_->changeFolder;
        if (downloader_->isBusy()) downloadDialog_->doModal();
    }
    RunState& state = runState();
    std::optional<InstallerDownloader::Response> response;
    try {
        response = downloader_->waitForCompletion();
        remote_ = response->config;
    } catch (const InstallerDownloader::DownloadingError& e) {
        exitCode_ = silent_ ? -62 : -63;
        text_ = "Download failed: from=" + net::redactUrl(e.url()) + ", to=" + e.path();
        WINMAIN_ERROR(text_);
        downloadDetails_ = true;
        downloadDetail1_ = e.errorCode();
        downloadDetail2_ = static_cast<int>(e.errorDetail());
    } catch (const InstallerDownloader::ConfigParsingError&) {
        exitCode_ = silent_ ? -62 : -63;
        text_ = "Invalid configuration file syntax: from=" + net::redactUrl(installerXmlUrl_);
        WINMAIN_ERROR(text_);
    } catch (const InstallerDownloader::NoRoomError& e) {
        WINMAIN_ERROR("Not enough disk space to download " << e.bytes() << " bytes");
        reportNoRoom();
    } catch (const InstallerDownloader::CancelledError&) {
        exitCode_ = -65;
        text_ = "Download Cancelled by User";
        WINMAIN_INFO(text_);
    }

    if (exitCode_ == 0) {
        if (!config_->isStringOptionSet(InstallConfigData::SPONSORPREF)) {
            state.sponsorPreference = remote_.sponsorPreference;
        }
        if (remote_.postStatus.size() < 256) state.postStatusUrl = remote_.postStatus;
        if (product.type != 1) {
            state.postStatusEnabled = !state.postStatusUrl.empty() && state.postStatusUrl != "0";
        }
        if (!state.postStatusEnabled) writePolicyValue(std::nullopt, "PostStatusUrl");
        state.countryLookupUrl = remote_.countryLookup.substr(0, 255);
        options_.mergeOnlineOptions(remote_.onlineOptions, state.installMethod,
                                    config_->isSwitchSet(InstallConfigData::SWITCH_NO_OVERRIDE));
    }
    if (silent_ && downloadOnly_ && remote_.ignoreNbi) {
        clearInstallFlag();
        tearDownDownload();
        return 0;
    }
    if (state.postStatusEnabled) {
        std::string country;
        if (readPolicyValue(3, &country, "Country")) {
            state.countryCode = country;
        } else {
            GetCountry();
        }
        writePolicyValue(state.installMethod, "Method");
        writePolicyValue(state.postStatusUrl, "PostStatusUrl");
    }
    if (exitCode_ == 0) {
        const auto statusOf = [&](const FileRecord& file) {
            try {
                return response->fileForPath(file.localPath).status;
            } catch (const std::exception&) {
                return static_cast<int>(InstallerDownloader::Pending);
            }
        };
        if (sponsorImage_ && statusOf(*sponsorImage_) != InstallerDownloader::Completed) sponsorImage_.reset();
        if (mainMsi_) {
            WINMAIN_INFO("Msi file from URL=" << net::redactUrl(packageUrl(mainMsi_->name))
                                              << ", downloaded to=" << mainMsi_->localPath);
        }
        if (sponsorsEnabled_ && (!sponsorLib_ || statusOf(*sponsorLib_) != InstallerDownloader::Completed)) {
            sponsorsEnabled_ = false;
        }
        if (!roomToUnpack()) {
            reportNoRoom();
        } else if (!mainMsi_ || !IsFileDownloaded(mainMsi_.get(), &text_)) {
            exitCode_ = -63;
            WINMAIN_ERROR("!IsFileDownloaded");
            if (!text_.empty()) WINMAIN_ERROR(text_);
        } else if (auMsi_) {
            if (!IsFileDownloaded(auMsi_.get(), &text_)) {
                exitCode_ = -63;
                WINMAIN_ERROR("!IsFileDownloaded for au.msi");
                WINMAIN_ERROR(text_);
            } else if (!UncompressDownloadedFile(auMsi_.get(), &text_)) {
                exitCode_ = -64;
                WINMAIN_ERROR("UncompressDownloadedFiles failed when uncompressing Auto Update MSI");
            }
        }
        if (exitCode_ == 0 && !downloadOnly_ && !UncompressDownloadedFile(mainMsi_.get(), &text_)) {
            exitCode_ = -64;
            WINMAIN_ERROR("UncompressDownloadedFile failed for 32-bit KRT MSI");
        }
    }
    return afterDownload();
}

int Run::afterDownload() {
    RunState& state = runState();
    if (exitCode_ != 0) {
        if (!silent_ && (exitCode_ == -62 || exitCode_ == -63 || exitCode_ == -64)) {
            showMessageBox(text_, caption_, mb::IconError);
        }
        if (state.postStatusEnabled) ping(false);
        tearDownDownload();
        return endOfRun();
    }
    if (sponsorsEnabled_) {
        HashSHA256 hash;
        hash.appendFile(sponsorLib_->localPath);
        if (tstrings::toLower(hash.getValue()) != tstrings::toLower(remote_.sponsorInfo)) {
            spStatus_ = -30;
            WINMAIN_WARNING("Invalid SP DLL checksum. Disabling SP.");
        } else if (!UncompressDownloadedFile(sponsorLib_.get(), nullptr)) {
            spStatus_ = -31;
            WINMAIN_WARNING("Uncompressing SP DLL failure.Disabling SP.");
        } else if (!sponsorLibraryTrusted(sponsorLib_->localPath, &sponsorDigest_)) {
            spStatus_ = -32;
            WINMAIN_WARNING("SP Integration failure. Disabling SP.");
        }
        if (spStatus_ != 0) sponsorsEnabled_ = false;
    }
    if (downloadOnly_) {
        clearInstallFlag();
        tearDownDownload();
        return 0;
    }
    const std::string source = packageUrl(mainMsi_->name);
    exitCode_ = CheckFileIntegrity(mainMsi_->localPath, &source);
    if (exitCode_ != 0) {
        ping(false);
        tearDownDownload();
        return endOfRun();
    }
    options_.appendMethod(state.postStatusEnabled, state.installMethod);
    tearDownDownload();
    return pagesBeforeInstallation();
}

void Run::tearDownDownload() {
    if (downloader_) downloader_->cancel();
    downloader_.reset();
    downloadController_.reset();
    downloadDialog_.reset();
}

int Run::pagesBeforeInstallation() {
    if (!silent_) {
        const ui::UiSettings& settings = ui::UiSettings::process();
        if (!welcome_) welcome_ = std::make_unique<ui::WelcomeDialog>(settings);
        changeFolder_ = std::make_unique<ui::ChangeFolderDialog>(settings, folderBrowser_, ui::programStrings());
        changeFolder_->folder = !installDir_.empty() ? installDir_ : defaultInstallDir();
        int status = ui::Dialog::kNext;
        bool leave = false;
        while (!leave) {
            if (changeFolderRequested_) {
                status = changeFolder_->showModal();
                if (status == ui::Dialog::kClosed) {
                    exitCode_ = -20;
                    leave = true;
                } else if (status == ui::Dialog::kBack) {
                    welcome_->changeFolder = true;
                    status = welcome_->showModal();
                    if (status == ui::Dialog::kNext) {
                        changeFolderRequested_ = welcome_->changeFolder;
                    } else {
                        leave = true;
                    }
                } else if (status == ui::Dialog::kNext) {
                    break;
                } else {
                    leave = true;
                }
            } else if (status == ui::Dialog::kNext) {
                break;
            } else {
                leave = true;
            }
        }
        if (leave) {
            if (exitCode_ != 0) ping(false);
            WINMAIN_INFO("Exited install ChangeFolder dialog: dlgStatus=" << status << ", return=" << exitCode_);
            welcome_.reset();
            changeFolder_.reset();
            return endOfRun();
        }
        if (changeFolderRequested_) installDir_ = changeFolder_->folder.substr(0, kMaxFolderChars);
    }
    return installation();
}

int Run::installation() {
    RunState& state = runState();
    if (sponsorsEnabled_ && sponsor_.init(sponsorLib_->localPath, sponsorDigest_)) {
        const int offer = sponsor_.getOffer(state.sponsorPreference);
        logit("First call to kova_sp.dll returned: " + std::to_string(offer) + "\n");
        if (offer == -2) {
            exitCode_ = -2;
            ping(false);
            logit("Exited install at Sponsor Offer Dialog");
            welcome_.reset();
            changeFolder_.reset();
            return endOfRun();
        }
        state.sponsorOfferResult = offer;
    }
    if (silent_) createSilentMarker();
    if (const int r = ClearMSIStatus(); r != 0) {
        exitCode_ = r;
        logit("initial ClearMSIStatus() failed.  Return Code: " + std::to_string(r) +
              ", ErrorCode: " + std::to_string(errno));
        welcome_.reset();
        changeFolder_.reset();
        return endOfRun();
    }
    options_.appendInstallDir(installDir_);
    logit("szInstallerOptions = " + options_.text() + "\n");
    if (config_->exportSettings() != 0) {
        // Ends like any failure: the settings come back and the pings go.
        logit("Error occurred while exporting configuration settings. Exiting installer.");
        exitCode_ = -80;
        welcome_.reset();
        changeFolder_.reset();
        return endOfRun();
    }
    progressPage_ = std::make_unique<ui::ProgressDialog>(ui::UiSettings::process());
    progressAdapter_ = std::make_unique<ui::ProgressPageAdapter>(*progressPage_);
    progress_ = std::make_unique<progress::ProgressController>(progressAdapter_.get());
    if (!silent_) {
        if (sponsorImage_) progressPage_->banners = {NetUtils::toFileUrl(sponsorImage_->localPath)};
        progressPage_->show();
        progress_->start();
    }
    options_.appendTransforms(transforms_);
    exitCode_ = ExecuteInstallation(*config_, mainMsi_->localPath, options_.text());
    if (exitCode_ == 0) config_->keepExportedSettings();
    if (exitCode_ != 0) {
        config_->restoreSettings();
        if (GetMSIStatus(&msiStatus_, &msiExtendedStatus_) != 0) {
            logit("GetMSIStatus() failed.  Return Code: " + std::to_string(exitCode_) +
                  ", ErrorCode: " + std::to_string(errno));
        }
        if (ClearMSIStatus() != 0) {
            logit("ClearMSIStatus() after get failed.  Return Code: " + std::to_string(exitCode_) +
                  ", ErrorCode: " + std::to_string(errno));
        }
    }
    afterInstallation();
    return endOfRun();
}

void Run::afterInstallation() {
    RunState& state = runState();
    try {
        environment_ = KovaEnvironment::fromMsi(mainMsi_->localPath);
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
    if (config_->isOptionEnabled(InstallConfigData::DYNAMICBASELINEOFF) && environment_) {
        const std::string path = FileUtils::join(FileUtils::join(environment_->home, "lib"), "deployment.properties");
        if (FileUtils::fileExists(path)) {
            WINMAIN_INFO("Deployment configuration file already exists: " << path);
        } else {
            // Created only where nothing is, a link included.
            std::FILE* file = std::fopen(FileUtils::hostPath(path).c_str(), "wx");
            if (file != nullptr && std::fputs("deployment.baseline.url=\n", file) >= 0 && std::fclose(file) == 0) {
                WINMAIN_INFO("Deployment configuration file created at: " << path);
            } else {
                if (file != nullptr) std::fclose(file);
                WINMAIN_ERROR("Could not create " << path);
            }
        }
    }
    if (exitCode_ == 0 && auMsi_) {
        const bool autoUpdate = config_->getBoolOption(InstallConfigData::AUTO_UPDATE);
        auResult_ = au::msi::install{auMsi_->localPath, autoUpdate}();
        if (!autoUpdate) partners::TurnOffSecurityBaselineCheck(environment_ ? environment_->home : std::string());
    }
    if (sponsorsEnabled_ && exitCode_ == 0 && state.sponsorOfferResult != 0 && state.sponsorOfferResult != -2 &&
        sponsor_.loaded()) {
        const int offer = state.sponsorOfferResult;
        const std::string value = options_.valueOf(offer == 8 || offer == 9 ? "MSDIR=" : "SPWEB=");
        logit("Parsed SPWEB as: " + value + "\n");
        const int deployed = sponsor_.deploy(offer, value);
        logit("Second call to kova_sp.dll returned: " + std::to_string(deployed) + "\n");
    }
    if (config_->isIntOptionSet(InstallConfigData::WEB_KOVA_SECURITY_LEVEL) &&
        config_->getIntOption(InstallConfigData::WEB_KOVA_SECURITY_LEVEL) == 2) {
        logit("WEB_KOVA_SECURITY_LEVEL set to MED/2");
    } else if (familyUpgrade_) {
        logit("Upgrade install and Security level >2, show the Med->High Security text");
        mediumToHigh_ = true;
    }

    std::optional<kscrub::KovaScrubPingData> removal;
    kscrub::KovaScrubSequence::Context scrub;
    if (environment_) scrub.justInstalled.productCode = environment_->productCode;
    if (!silent_) {
        progress_->stop();
        progress_->detachPage();
        progressPage_->hide();
        if (exitCode_ == 0) {
            removal = kscrub::KovaScrubSequence::run(false, scrub);
            if (environment_) {
                closing::ClosingContext closing;
                closing.sponsorOfferResult = state.sponsorOfferResult;
                closing::FinishUIInstallationWithSecurityPrompts(environment_->home, bShowVerifyPage_, mediumToHigh_,
                                                                 state.installMethod, closing);
            } else {
                WINMAIN_ERROR("Unexpected!");
            }
        } else {
            ui::ErrorDialog error(ui::UiSettings::process());
            error.isUpdate = InstallerOptionString::isAutoUpdateMethod(state.installMethod) ? 1 : 0;
            error.errorCode = exitCode_;
            error.showModal();
        }
    } else if (exitCode_ == 0 && config_->isOptionEnabled(InstallConfigData::REMOVEOUTOFDATEKRTS)) {
        removal = kscrub::KovaScrubSequence::run(true, scrub);
    }
    removeStaleLaunchers();
    if (!oldVersion_.empty()) {
        std::string current;
        if (QueryCurMSIValue(100, &current)) {
            if (current.empty()) {
                logit("No old KRT version found for the same release\n");
            } else {
                oldVersion_ = current;
            }
        }
    }
    ping(true, removal ? std::optional<std::string>(removal->createUninstallPing()) : std::nullopt);
    if (!config_->isOptionEnabled(InstallConfigData::OEMUPDATE)) ensureSchedulerRunEntry();
    environment_.reset();
    progress_.reset();
    progressAdapter_.reset();
    progressPage_.reset();
    welcome_.reset();
    changeFolder_.reset();
}

void Run::ping(bool final, std::optional<std::string> removalText) {
    const RunState& state = runState();
    const ProductFacts& product = productFacts();
    PingArguments a;
    a.postStatusUrl = state.postStatusUrl;
    a.installMethod = state.installMethod;
    a.countryCode = state.countryCode;
    a.version = product.fullVersion;
    a.oldVersion = oldVersion_;
    a.version2 = product.fullVersion;
    a.exitCode = exitCode_;
    a.auResult = auResult_;
    a.spStatus = spStatus_;
    a.auState = auStateText_;
    a.auVersion = kAutoUpdateVersion;
    a.archLabel = kArchLabel;
    if (final) {
        char buffer[64] = {};
        std::uint32_t size = sizeof buffer - 1;
        a.deployStatus = GetKrtMetrics(nullptr, "RegDeployStatus", buffer, &size) == 0
                             ? std::string(buffer, strnlen(buffer, sizeof buffer))
                             : std::string("YY");
        a.detail1 = static_cast<int>(msiStatus_);
        a.detail2 = static_cast<int>(msiExtendedStatus_);
        a.removalText = std::move(removalText);
    } else {
        a.deployStatus = "0";
        if (downloadDetails_ && (exitCode_ == -62 || exitCode_ == -63)) {
            a.detail1 = downloadDetail1_;
            a.detail2 = downloadDetail2_;
        } else {
            a.detail1 = state.lastErrorDetail;
        }
    }
    SendHeadRequest(*config_, a);
}

int Run::endOfRun() {
    config_.reset();
    appendInstallStatus("");
    if (writePolicyValue(std::nullopt, "Country")) logit("Country Code deleted");
    logit("Country code is deleted after installation");
    removeSilentMarker();
    const std::string& method = runState().installMethod;
    if (tstrings::equalsIgnoreCase(method, "kau") || tstrings::equalsIgnoreCase(method, "kau-m")) {
        clearUpdateCheckState();
    }
    clearInstallFlag();
    removeWorkingFolders(files_);
    WINMAIN_INFO("Wrapper exit code: " << exitCode_);
    return exitCode_;
}

}  // namespace

int WinMain(ModuleHandle instance, const void* /*previous*/, const std::string& commandLine, int /*show*/,
            const KinstallHost& host) {
    Run run(instance, commandLine, host);
    return run.execute();
}
