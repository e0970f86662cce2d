#pragma once
// What an installation or a removal needs: the properties and extra text of
// the installer command line, the UI level, the message callback, the
// verbose log and the target (a package path or a product code), and the
// scope during which the installer's process-wide UI settings are the
// action's.
//
// It refuses: a property value that would add another property to the
// command line. Values with blanks, quotes or line breaks are quoted, and
// quotes inside are doubled; a property name that is not a plain name
// throws.

#include <map>
#include <memory>
#include <string>

#include "base/guid.h"

namespace msi {

// Receives the installer's UI messages during an action.
class Callback {
public:
    virtual ~Callback() = default;
    // `messageType` is the message's top byte (an INSTALLMESSAGE_* value
    // such as 0x08000000 for an action start), `flags` its low 24 bits and
    // `text` the message in UTF-8.
    virtual void onMessage(int messageType, int flags, const std::string& text) = 0;
};

// Internal UI levels.
inline constexpr int INSTALLUILEVEL_NONE = 2;

struct ActionData {
    std::map<std::string, std::string> properties;
    std::string commandLine;
    int uiLevel = INSTALLUILEVEL_NONE;
    Callback* callback = nullptr;  // not owned
    std::string logFile;
    std::string packagePath;  // target of an installation
    Guid productCode;         // target of a removal

    // For installations.
    static ActionData forInstall();
    // For removals: REBOOT=ReallySuppress and a null product code.
    static ActionData forRemoval();

    // The caller's text trimmed of blanks, a space, and " NAME=VALUE" for
    // every property in name order (trimmed as a whole).
    std::string buildCommandLine() const;

    // The installer runs with the action's settings while a State lives;
    // destroying it puts the previous ones back.
    class State {
    public:
        virtual ~State() = default;
    };
    std::unique_ptr<State> createState() const;
};

// A property value as the installer command line needs it: quotes doubled,
// the whole value quoted when it is empty or holds a blank, a tab or a line
// break.
std::string quotePropertyValue(const std::string& value);

// Installs the package of `data` / removes its product; both throw
// msi::Error for any status but 0, 1641 and 3010.
void installProduct(const ActionData& data);
void uninstallProduct(const ActionData& data);

}  // namespace msi
