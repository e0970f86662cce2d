#include "driver/usage_ping.h"

#include <cctype>
#include <mutex>
#include <vector>
#include <string_view>

#include "base/logger.h"
#include "base/registry.h"
#include "base/sysinfo.h"
#include "base/browsers.h"
#include "base/tstrings.h"
#include "config/install_config_data.h"
#include "driver/installer_state.h"
#include "driver/ping_settings.h"
#include "net/http_connection.h"
#include "net/net_utils.h"

namespace {

std::string escaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

class Document {
public:
    Document() : text_("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <request> ") {}
    void add(const char* name, std::string_view value) {
        text_ += "<";
        text_ += name;
        text_ += ">";
        text_ += escaped(value);
        text_ += "</";
        text_ += name;
        text_ += ">";
    }
    void add(const char* name, int value) { add(name, std::to_string(value)); }
    std::string finish() { return text_ + "</request>"; }

private:
    std::string text_;
};

std::string readDefault(const Registry& root, const char* path) {
    const Registry key = Registry::open(root, path);
    return key.getString("");
}

}  // namespace

std::string reportPassword(const std::string& postStatusUrl) {
    const std::string https = "https://";
    if (postStatusUrl.rfind(https, 0) != 0) {
        return ping_settings::kOtherPassword;
    }
    const std::string production = https + ping_settings::kProductionHost;
    return postStatusUrl.rfind(production, 0) == 0 ? ping_settings::kProductionPassword
                                                   : ping_settings::kHttpsPassword;
}

std::string buildPingDocument(const PingArguments& a, const PingFacts& f, int exitCode) {
    Document d;
    d.add("sc_xml_ver", "1.0");
    const auto comma = a.postStatusUrl.find(',');
    d.add("reportsuiteid", comma != std::string::npos ? a.postStatusUrl.substr(comma + 1)
                                                      : a.reportSuite.value_or("helioinstallstat"));
    d.add("visitorid", f.visitorId);
    d.add("prop21", f.visitorId);
    d.add("prop20", reportPassword(a.postStatusUrl));
    d.add("pagename", a.installType);
    d.add("evar42", a.deployStatus.value_or("XX"));
    d.add("evar24", a.detail1);
    d.add("evar25", a.detail2);
    d.add("evar2", a.version);
    d.add("evar15", a.version2.size() < 2 ? std::string("XX") : a.version2);
    d.add("evar40", f.offeredSponsorCount);
    d.add("evar26", a.auResult);
    d.add("evar27", a.auVersion);
    d.add("evar28", a.auState);
    d.add("evar4", f.process32 ? "i586" : "amd64");
    d.add("evar5", f.nativeArch);
    d.add("evar6", f.osName);
    d.add("evar7", a.installMethod ? *a.installMethod : f.storedMethod.value_or("XX"));
    d.add("evar8", a.countryCode);
    d.add("events", "event6,event7");
    d.add("evar17", f.installAttempts);
    d.add("evar18", f.machineCounted);
    d.add("evar19", f.updateCount);
    d.add("evar29", f.defaultBrowser);
    d.add("evar30", a.spStatus);
    const std::string arch = a.archLabel.value_or(f.process32 ? "32bit" : "64bit");
    d.add("evar31", arch);
    const bool has32 = arch.find("32bit") != std::string::npos;
    const bool has64 = arch.find("64bit") != std::string::npos;
    if (has32) {
        const bool none = !a.oldVersion || a.oldVersion->size() < 2 || *a.oldVersion == "NA";
        d.add("evar33", none ? std::string("XX") : *a.oldVersion);
    }
    if (has64) {
        d.add("evar34", a.extraText.empty() ? std::string("XX") : a.extraText);
    }
    d.add("evar43", f.oemUpdate ? "1" : "0");
    std::string browsers = "B";
    for (bool installed : f.browserInstalled) browsers += installed ? '1' : '0';
    d.add("evar50", browsers + "00");
    std::string products;
    if (has32) {
        products = ";krt|" + std::to_string(exitCode) + "~32bit";
        if (has64) products += ",;krt|" + std::to_string(exitCode) + "~64bit";
    } else {
        products = ";krt|" + std::to_string(exitCode) + "~64bit";
    }
    if (!f.installStatus.empty() && f.installStatus != "exists") products += f.installStatus;
    d.add("products", products);
    if (a.removalText && !a.removalText->empty()) {
        d.add("list1", *a.removalText);
    }
    return d.finish();
}

std::string pingLogText(const std::string& document) {
    std::string masked = document;
    // The element's content, wherever the word appears elsewhere.
    const auto open = masked.find("<prop20>");
    if (open != std::string::npos) {
        const auto start = open + 8;
        const auto end = masked.find("</prop20>", start);
        if (end != std::string::npos) masked.replace(start, end - start, end - start, 'X');
    }
    std::string out = "Ping Values: ";
    bool started = false;
    bool expectName = true;
    std::size_t pos = 0;
    while (pos <= masked.size()) {
        const auto next = masked.find_first_of("<> ", pos);
        const std::string token = masked.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        pos = next == std::string::npos ? masked.size() + 1 : next + 1;
        if (token.empty()) continue;
        if (!started) {
            started = tstrings::equalsIgnoreCase(token, "request");
            continue;
        }
        if (token.find('/') == std::string::npos) {
            out += (expectName ? "$" : "#") + token;
            expectName = !expectName;
        } else {
            if (!expectName) out += "#";
            expectName = true;
        }
    }
    return out;
}

void LogHeadRequestBuffer(const std::string& document) { KDS_INFO(pingLogText(document)); }

int defaultBrowserCode() {
    bool missingDdeMeansFirefox = false;
    if (SysInfo::osLevel() >= 2) {
        const char* userChoice = "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
        if (Registry::keyExists(Registry::currentUser(), userChoice)) {
            try {
                const std::string progId = Registry::open(Registry::currentUser(), userChoice).getString("Progid");
                if (progId == "FirefoxURL") return 2;
                if (progId == "IE.HTTP") return 1;
                return 3;
            } catch (const std::exception& e) {
                KDS_LOG_CAUGHT(e);
                return 0;
            }
        }
        missingDdeMeansFirefox = true;
    }
    try {
        if (readDefault(Registry::classesRoot(), "http\\shell\\open\\command").find("chrome.exe") != std::string::npos) {
            return 3;
        }
    } catch (const std::exception&) {
        // No command: the DDE application decides.
    }
    const char* dde = "http\\shell\\open\\ddeexec\\Application";
    if (!Registry::keyExists(Registry::classesRoot(), dde)) {
        return missingDdeMeansFirefox ? 2 : 0;
    }
    try {
        const std::string application = readDefault(Registry::classesRoot(), dde);
        if (application == "IExplore") return 1;
        if (application == "Firefox") return 2;
        return 3;
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return 0;
    }
}

namespace {

// This installer is a 32-bit program on every Windows it runs on.
constexpr bool kProcess32 = true;

bool oemUpdateEnabled(const InstallConfigData& config) {
    bool set = false;
    try {
        const Registry key = Registry::open(Registry::localMachine(), installer_state::kKovaSoftKey);
        set = key.getDword("OEMUPDATE") != 0;
    } catch (const std::exception& e) {
        KDS_INFO("Registry value for OEMUPDATE is not found: " << e.what());
        set = config.isOptionEnabled(InstallConfigData::OEMUPDATE);
    }
    KDS_TRACE("OEMUpdate after registry check is " << set);
    return set;
}

// The facts of the document's first elements, read before anything of the
// ping's own changes the registry.
PingFacts leadingFacts() {
    PingFacts f;
    readPolicyValue(32, &f.visitorId, "VisitorId");
    // Read, not taken: the count is deleted only once this ping has gone.
    f.offeredSponsorCount = peekOfferedSponsorCount();
    f.process32 = kProcess32;
    f.nativeArch = SysInfo::arch();
    f.osName = SysInfo::osName();
    std::string method;
    if (readPolicyValue(20, &method, "Method")) f.storedMethod = method;
    return f;
}

void addTrailingFacts(PingFacts& f, const InstallConfigData& config, const PingArguments& args, int exitCode) {
    GetUpdatedKrtMetrics(exitCode, args.version, &f.machineCounted, &f.updateCount, &f.installAttempts);
    f.defaultBrowser = defaultBrowserCode();
    f.oemUpdate = oemUpdateEnabled(config);
    for (int id = 0; id < 3; ++id) {
        f.browserInstalled[id] = browsers::isInstalled(id, kProcess32);
    }
}

bool postPing(const std::string& url, const std::string& document) {
    bool sent = false;
    try {
        HttpConnection::Request request;
        request.url = url;
        request.method = HttpConnection::POST;
        request.userAgent = "kupdate";
        request.body = document;
        HttpConnection::Response response = HttpConnection::connect(request, true);
        std::vector<char> discarded;
        response.saveToBuffer(discarded);
        sent = true;
    } catch (const std::exception& e) {
        KDS_ERROR("SendHeadRequest: " << e.what());
    }
    LogHeadRequestBuffer(document);
    return sent;
}

}  // namespace

int SendHeadRequest(const InstallConfigData& config, const PingArguments& args) {
    if (!config.isOptionEnabled(InstallConfigData::WEB_ANALYTICS)) {
        logit("Pings disabled.");
        return 1;
    }
    logit("Pings enabled");
    if (args.postStatusUrl.empty() || !NetUtils::isAllowedUrl(args.postStatusUrl)) {
        KDS_ERROR("No pings: unallowed url: " << net::redactUrl(args.postStatusUrl));
        return 1;
    }
    static std::once_flag visitorIdOnce;
    std::call_once(visitorIdOnce, [] { ensureVisitorId(); });
    PingFacts facts = leadingFacts();

    std::string status;
    readKovaSoftValue("InstallStatus", &status);
    appendInstallStatus("");
    if (status == "reinstall") {
        KDS_INFO("No pings: reinstall");
        return 1;
    }
    int exitCode = args.exitCode;
    if ((status == "exists" && (exitCode == 1603 || exitCode == 1602)) || exitCode == 1638) {
        exitCode = -128;
    }
    if (exitCode != 0 || status == "decline") {
        writePolicyValue(std::nullopt, "VisitorId");
        writePolicyValue(std::nullopt, "Method");
    }
    addTrailingFacts(facts, config, args, exitCode);
    facts.installStatus = status;
    if (status == "decline") {
        KDS_INFO("No pings: decline");
        return 1;
    }
    if (args.removalText && !args.removalText->empty()) {
        KDS_INFO("Kova Removal Tool ping: " << *args.removalText);
    }
    const std::string document = buildPingDocument(args, facts, exitCode);
    if (!postPing(args.postStatusUrl, document)) {
        return 0;
    }
    takeOfferedSponsorCount();
    return 1;
}
