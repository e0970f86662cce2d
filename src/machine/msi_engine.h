#pragma once
// The engine of the installer service: walks a package's
// InstallExecuteSequence and performs the standard actions and custom
// actions the test and product packages use (folders, files from cabinets,
// registry rows, registration, type-51 property setting, type-19 failure,
// programs run on the host); every other action is logged and skipped.
// All changes go through the journal, so a failure rolls back completely.
// Internal to the machine layer.

#include <string>

#include "machine/installer_service.h"
#include "machine/machine.h"
#include "machine/msi_text.h"

namespace machine::msi {

class MsiDatabase;

// Where the messages of a run go: the external handler and the log.
class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void message(unsigned type, const std::string& text) = 0;
    virtual void log(const std::string& line) = 0;
};

// "Action 10:31:07: CostInitialize. Computing space requirements" as
// Windows Installer sends it.
std::string actionStartText(const std::string& action, const std::string& description);
// The description Windows shows for a standard action; empty for others.
std::string actionDescription(const std::string& action);

// The properties the machine gives every install (folders, versions).
Properties machineProperties(Machine& machine);
// The local time in strftime's format.
std::string localTime(const char* format);

// Both take the machine's install lock themselves (1618 when taken) and
// undo a journal a killed run left first.
UINT runInstall(Machine& machine, const std::string& packagePath, const std::string& commandLine,
                Reporter& reporter);
UINT runRemove(Machine& machine, const std::string& productCode, const std::string& commandLine,
               Reporter& reporter);

}  // namespace machine::msi
