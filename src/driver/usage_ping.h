#pragma once
// The usage pings: a small XML document about one installation attempt,
// POSTed to the vendor's analytics address, and the registry state pings
// rely on. Every value is escaped as XML text; the document grows as needed;
// the endpoint's report password is a build setting and never reaches the
// log, where ping documents appear with it masked and addresses redacted.

#include <optional>
#include <string>

class InstallConfigData;

// What the installer reports, in the order the sequence passes it.
struct PingArguments {
    std::string postStatusUrl;  // address, optionally "," and a report-suite id
    std::optional<std::string> installMethod;
    std::string installType = "ic";
    std::string countryCode;
    std::string version;
    std::optional<std::string> oldVersion;
    std::string version2;
    int exitCode = 0;
    int auResult = -99;
    int spStatus = 0;
    std::string auState;
    std::string auVersion;
    std::string extraText;
    std::optional<std::string> archLabel;
    std::optional<std::string> reportSuite;
    std::optional<std::string> deployStatus;
    int detail1 = 0;
    int detail2 = 0;
    // The removal result, final ping only.
    std::optional<std::string> removalText;
};

// What the machine tells about itself and the counters, gathered by
// SendHeadRequest.
struct PingFacts {
    std::string visitorId;
    int offeredSponsorCount = -1;
    bool process32 = true;
    std::string nativeArch;         // "i586" or "amd64"
    std::string osName;
    std::optional<std::string> storedMethod;  // "Method" of the policy key
    std::string installAttempts = "XX", machineCounted = "XX", updateCount = "XX";
    int defaultBrowser = 0;
    bool oemUpdate = false;
    bool browserInstalled[3] = {false, false, false};
    std::string installStatus;
};

// The report password for an address (build settings).
std::string reportPassword(const std::string& postStatusUrl);
// The ping document for these arguments and facts; `exitCode` is the value
// reported in the product entries.
std::string buildPingDocument(const PingArguments& args, const PingFacts& facts, int exitCode);
// "Ping Values: $name#value..." with the password masked; logged at INFO.
std::string pingLogText(const std::string& document);
void LogHeadRequestBuffer(const std::string& document);
// 0 unknown, 1 the Windows browser, 2 Firefox, 3 Chrome or another.
int defaultBrowserCode();

// Builds and sends one ping: 1 when none was due or it was sent, 0 when
// sending failed.
int SendHeadRequest(const InstallConfigData& config, const PingArguments& args);
