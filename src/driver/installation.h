#pragma once
// The one installer-service run of the downloaded package, with the progress
// callback and the optional verbose log, turned into an integer result.

#include <string>

class InstallConfigData;

// 0 on success (restart statuses included), otherwise the installer's code,
// 1603 when a failure has none. Never throws.
int ExecuteInstallation(const InstallConfigData& options, const std::string& packagePath,
                        const std::string& commandLine);
