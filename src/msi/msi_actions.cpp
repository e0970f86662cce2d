// The scope of an action's installer settings, the external message
// handler, and the two actions.
#include <memory>

#include "base/logger.h"
#include "base/tstrings.h"
#include "machine/installer_service.h"
#include "msi/action_data.h"
#include "msi/msi_error.h"

namespace msi {

namespace {

namespace service = machine::msi;

constexpr int INSTALLLEVEL_MAXIMUM = 65535;
constexpr int INSTALLSTATE_ABSENT = 2;
constexpr unsigned INSTALLLOGMODE_VERBOSE = 0x1000;

struct CallbackTrigger {
    // Called by the installer for every message; never stops it.
    static int adapter(void* context, unsigned messageType, const std::u16string* message) {
        if (context == nullptr || message == nullptr) {
            return 0;
        }
        try {
            const std::string text = tstrings::toUtf8(*message);
            static_cast<Callback*>(context)->onMessage(static_cast<int>(messageType & 0xFF000000u),
                                                       static_cast<int>(messageType & 0x00FFFFFFu),
                                                       text);
        }
        KDS_CATCH_ALL_AND_LOG
        return 0;
    }
};

class StateImpl : public ActionData::State {
public:
    explicit StateImpl(const ActionData& data) {
        previousUiLevel_ = service::setInternalUI(data.uiLevel);
        if (!data.logFile.empty()) {
            service::enableLog(INSTALLLOGMODE_VERBOSE, data.logFile, 0);
        } else {
            service::enableLog(0, std::string(), 0);
        }
        if (data.callback != nullptr) {
            service::setExternalUI(&CallbackTrigger::adapter, 0xFFFFFFFFu, data.callback);
            handlerInstalled_ = true;
        }
    }
    ~StateImpl() override {
        if (handlerInstalled_) {
            service::setExternalUI(nullptr, 0, nullptr);
        }
        service::enableLog(0, std::string(), 0);
        service::setInternalUI(previousUiLevel_);
    }
    StateImpl(const StateImpl&) = delete;
    StateImpl& operator=(const StateImpl&) = delete;

private:
    int previousUiLevel_ = 0;
    bool handlerInstalled_ = false;
};

}  // namespace

std::unique_ptr<ActionData::State> ActionData::createState() const {
    return std::make_unique<StateImpl>(*this);
}

void installProduct(const ActionData& data) {
    const std::unique_ptr<ActionData::State> state = data.createState();
    const std::string commandLine = data.buildCommandLine();
    const unsigned status = service::installProduct(data.packagePath, commandLine);
    handleMsiStatus("MsiInstallProduct(" + data.packagePath + ", " + commandLine + ") ", status);
}

void uninstallProduct(const ActionData& data) {
    const std::unique_ptr<ActionData::State> state = data.createState();
    const std::string commandLine = data.buildCommandLine();
    const std::string code = data.productCode.toString();
    const unsigned status =
        service::configureProductEx(code, INSTALLLEVEL_MAXIMUM, INSTALLSTATE_ABSENT, commandLine);
    handleMsiStatus("MsiConfigureProductEx(" + code + ", " + std::to_string(INSTALLLEVEL_MAXIMUM) +
                        ", " + std::to_string(INSTALLSTATE_ABSENT) + ", " + commandLine + ") ",
                    status);
}

}  // namespace msi
