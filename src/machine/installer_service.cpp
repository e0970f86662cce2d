#include "machine/installer_service.h"

#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "machine/machine.h"
#include "machine/msi_engine.h"
#include "machine/msi_journal.h"
#include "machine/msi_package.h"
#include "machine/msi_text.h"
#include "machine/product_store.h"

namespace machine::msi {

namespace {

// The process-wide UI settings msi.dll keeps.
struct UiState {
    std::mutex mutex;
    int level = kUiLevelDefault;
    unsigned logMode = 0;
    std::string logPath;
    unsigned logAttributes = 0;
    bool truncateLog = false;
    ExternalUIHandler handler = nullptr;
    unsigned filter = 0;
    void* context = nullptr;
};

UiState& ui() {
    static UiState state;
    return state;
}

std::string now(const char* format) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Sends a run's messages to the external handler and its verbose log, with
// the settings in force when the run began.
class ServiceReporter : public Reporter {
public:
    explicit ServiceReporter(Machine& m) {
        UiState& s = ui();
        std::lock_guard<std::mutex> lock(s.mutex);
        handler_ = s.handler;
        filter_ = s.filter;
        context_ = s.context;
        if (s.logMode != 0 && !s.logPath.empty()) {
            try {
                const auto host = m.hostPath(s.logPath);
                const bool append = (s.logAttributes & kLogAttributesAppend) != 0 || !s.truncateLog;
                log_.open(host, append ? std::ios::app : std::ios::trunc);
                s.truncateLog = false;
            } catch (const Error&) {
                // A log that cannot be written never stops the install.
            }
            flush_ = (s.logAttributes & kLogAttributesFlushEachLine) != 0;
        }
        if (log_) log_ << "=== Verbose logging started: " << now("%m/%d/%Y  %H:%M:%S") << " ===\n";
    }
    ~ServiceReporter() override {
        if (log_.is_open()) log_ << "=== Verbose logging stopped: " << now("%m/%d/%Y  %H:%M:%S") << " ===\n";
    }

    void message(unsigned type, const std::string& text) override {
        if (handler_ != nullptr && (filter_ & (1u << ((type >> 24) & 31))) != 0) {
            const std::u16string wide = toUtf16(text);
            handler_(context_, type, &wide);
        }
        if ((type & 0xFF000000u) == kInstallMessageError) log("Error: " + text);
    }
    void log(const std::string& line) override {
        if (!log_.is_open()) return;
        log_ << "MSI (s) [" << now("%H:%M:%S") << "]: " << line << '\n';
        if (flush_) log_.flush();
    }
    void result(UINT code) {
        log("MainEngineThread is returning " + std::to_string(code));
        if (handler_ != nullptr && (filter_ & (1u << (kInstallMessageTerminate >> 24))) != 0) {
            const std::u16string empty;
            handler_(context_, kInstallMessageTerminate, &empty);
        }
    }

private:
    ExternalUIHandler handler_ = nullptr;
    unsigned filter_ = 0;
    void* context_ = nullptr;
    std::ofstream log_;
    bool flush_ = false;
};

const std::pair<UINT, const char*> kMessages[] = {
    {1602, "The installation was cancelled by the user."},
    {1603, "The installation ended with a fatal error."},
    {1605, "The product is not installed; this action applies only to installed products."},
    {1608, "The property is not known."},
    {1612, "The installation source of this product cannot be found."},
    {1618, "Another installation is running. Finish it before starting this one."},
    {1619, "The installation package cannot be opened. Check that it exists and can be read."},
    {1620, "The file is not a valid installation package."},
    {1633, "This installation package is not supported on this processor type."},
    {1638, "Another version of this product is already installed. Remove that version first."},
    {1639, "The command line is not valid."},
    {1641, "The installer has started a restart to complete the installation."},
    {3010, "A restart is required to complete the installation."},
};

const char kMessageTableHeader[] = "KOVA MESSAGE TABLE 1";
constexpr std::size_t kMaxMessageTable = 1u << 20;

class FileMessageTable : public MessageTable {
public:
    explicit FileMessageTable(std::map<UINT, std::string> texts) : texts_(std::move(texts)) {}
    UINT text(UINT id, std::string& out) const override {
        const auto it = texts_.find(id);
        if (it == texts_.end()) {
            out.clear();
            return 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND
        }
        out = it->second;
        return kSuccess;
    }

private:
    std::map<UINT, std::string> texts_;
};

}  // namespace

std::string messageTableText() {
    std::string out = std::string(kMessageTableHeader) + "\n";
    for (const auto& [id, text] : kMessages) out += std::to_string(id) + "\t" + text + "\n";
    return out;
}

namespace {

// The machine, after the service's start: an install a killed run left
// half done is undone before anyone is told what is installed.
Machine& startedService() {
    Machine& m = Machine::current();
    try {
        Journal::recoverAbandoned(m);
    } catch (const std::exception&) {
        // A machine the service cannot write to still answers queries.
    }
    return m;
}

}  // namespace

UINT openPackage(const std::string& windowsPath, std::unique_ptr<Package>& out) {
    std::unique_ptr<MsiDatabase> db;
    const UINT rc = MsiDatabase::open(windowsPath, db);
    out = std::move(db);
    return rc;
}

UINT getProductInfo(const std::string& productCode, const std::string& property,
                    std::string& value) {
    return ProductStore(startedService()).info(productCode, property, value);
}

UINT enumProducts(unsigned index, std::string& productCode) {
    return ProductStore(startedService()).product(index, productCode);
}

UINT enumRelatedProducts(const std::string& upgradeCode, unsigned index, std::string& productCode) {
    return ProductStore(startedService()).related(upgradeCode, index, productCode);
}

int setInternalUI(int level) {
    UiState& s = ui();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int previous = s.level;
    if (level != kUiLevelNoChange) s.level = level;
    return previous;
}

UINT enableLog(unsigned logMode, const std::string& windowsLogPath, unsigned attributes) {
    UiState& s = ui();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (logMode == 0) {
        s.logMode = 0;
        s.logPath.clear();
        return kSuccess;
    }
    try {
        Machine::current().hostPath(windowsLogPath);
    } catch (const Error&) {
        return 87;  // ERROR_INVALID_PARAMETER
    }
    s.logMode = logMode;
    s.logPath = windowsLogPath;
    s.logAttributes = attributes;
    s.truncateLog = true;
    return kSuccess;
}

ExternalUIHandler setExternalUI(ExternalUIHandler handler, unsigned messageFilter, void* context) {
    UiState& s = ui();
    std::lock_guard<std::mutex> lock(s.mutex);
    const ExternalUIHandler previous = s.handler;
    s.handler = handler;
    s.filter = handler != nullptr ? messageFilter : 0;
    s.context = handler != nullptr ? context : nullptr;
    return previous;
}

UINT installProduct(const std::string& packagePath, const std::string& commandLine) {
    Machine& m = Machine::current();
    ServiceReporter reporter(m);
    UINT rc;
    try {
        rc = runInstall(m, packagePath, commandLine, reporter);
    } catch (const std::exception& e) {
        reporter.log(std::string("Installation failed: ") + e.what());
        rc = kInstallFailure;
    }
    reporter.result(rc);
    return rc;
}

UINT configureProductEx(const std::string& productCode, int /*installLevel*/, int installState,
                        const std::string& commandLine) {
    Machine& m = Machine::current();
    ServiceReporter reporter(m);
    UINT rc;
    try {
        if (!isBracedGuid(productCode)) {
            rc = 87;
        } else if (installState == kInstallStateAbsent) {
            rc = runRemove(m, productCode, commandLine, reporter);
        } else {
            // Every feature of an installed product is already local here.
            rc = ProductStore(m).isInstalled(productCode) ? kSuccess : kUnknownProduct;
        }
    } catch (const std::exception& e) {
        reporter.log(std::string("Configuration failed: ") + e.what());
        rc = kInstallFailure;
    }
    reporter.result(rc);
    return rc;
}

bool openMessageTable(std::unique_ptr<MessageTable>& out, UINT& errorCode) {
    out.reset();
    Machine& m = Machine::current();
    std::ifstream in;
    try {
        in.open(m.hostPath(m.systemDir() + "\\msimsg.dll"), std::ios::binary);
    } catch (const Error&) {
    }
    if (!in) {
        errorCode = 126;  // ERROR_MOD_NOT_FOUND, as LoadLibraryEx says
        return false;
    }
    std::map<UINT, std::string> texts;
    std::string line;
    std::size_t total = 0;
    bool first = true;
    while (std::getline(in, line)) {
        total += line.size() + 1;
        if (total > kMaxMessageTable) break;
        if (first) {
            first = false;
            if (line != kMessageTableHeader) {
                errorCode = 193;  // ERROR_BAD_EXE_FORMAT
                return false;
            }
            continue;
        }
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab > 9) continue;
        try {
            texts[static_cast<UINT>(std::stoul(line.substr(0, tab)))] = line.substr(tab + 1);
        } catch (const std::exception&) {
        }
    }
    if (first) {
        errorCode = 193;
        return false;
    }
    errorCode = kSuccess;
    out = std::make_unique<FileMessageTable>(std::move(texts));
    return true;
}

}  // namespace machine::msi
