#include "driver/usage_ping.h"

#include <cctype>
#include <string_view>

#include "base/logger.h"
#include "base/registry.h"
#include "base/sysinfo.h"
#include "base/tstrings.h"
#include "driver/ping_settings.h"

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
