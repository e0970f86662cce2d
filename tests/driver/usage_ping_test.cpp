#include "driver/usage_ping.h"

#include <gtest/gtest.h>

#include <string>

#include "base/registry.h"
#include "driver/ping_settings.h"

namespace {

PingArguments successArgs() {
    PingArguments a;
    a.postStatusUrl = "https://stats.kova.com/b/ss/,kovainstall";
    a.installMethod = "kxpi";
    a.countryCode = "DE";
    a.version = "1.8.0_60-b27";
    a.oldVersion = "1.8.0_45";
    a.version2 = "1.8.0_60-b27";
    a.auResult = 0;
    a.auState = "2.8.51.1";
    a.auVersion = "2.8.60.27";
    a.archLabel = "32bit";
    a.deployStatus = "YY";
    return a;
}

PingFacts facts() {
    PingFacts f;
    f.visitorId = "0123abcd-4567ef89";
    f.offeredSponsorCount = 2;
    f.nativeArch = "amd64";
    f.osName = "10.0";
    f.installAttempts = "1";
    f.machineCounted = "true";
    f.updateCount = "3";
    f.defaultBrowser = 2;
    f.browserInstalled[1] = true;
    return f;
}

TEST(UsagePing, WholeDocumentOfASuccessfulRun) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <request> <sc_xml_ver>1.0</sc_xml_ver>"
        "<reportsuiteid>kovainstall</reportsuiteid><visitorid>0123abcd-4567ef89</visitorid>"
        "<prop21>0123abcd-4567ef89</prop21><prop20>" + std::string(ping_settings::kProductionPassword) +
        "</prop20><pagename>ic</pagename><evar42>YY</evar42><evar24>0</evar24><evar25>0</evar25>"
        "<evar2>1.8.0_60-b27</evar2><evar15>1.8.0_60-b27</evar15><evar40>2</evar40><evar26>0</evar26>"
        "<evar27>2.8.60.27</evar27><evar28>2.8.51.1</evar28><evar4>i586</evar4><evar5>amd64</evar5>"
        "<evar6>10.0</evar6><evar7>kxpi</evar7><evar8>DE</evar8><events>event6,event7</events>"
        "<evar17>1</evar17><evar18>true</evar18><evar19>3</evar19><evar29>2</evar29><evar30>0</evar30>"
        "<evar31>32bit</evar31><evar33>1.8.0_45</evar33><evar43>0</evar43><evar50>B01000</evar50>"
        "<products>;krt|0~32bit</products></request>";
    EXPECT_EQ(buildPingDocument(successArgs(), facts(), 0), expected);
}

TEST(UsagePing, FieldRulesAndEscaping) {
    PingArguments a = successArgs();
    a.postStatusUrl = "https://elsewhere.kova.com/ping";
    a.installMethod.reset();
    a.oldVersion = "NA";
    a.version2 = "1";
    a.archLabel = "32bit,64bit";
    a.countryCode = "<x>&";
    a.removalText = "removed|1.6.0_20";
    PingFacts f = facts();
    f.storedMethod = "kau";
    f.installStatus = "decline";
    const std::string doc = buildPingDocument(a, f, -128);
    const std::string parts[] = {"<reportsuiteid>helioinstallstat</reportsuiteid>", "<evar7>kau</evar7>", "<evar15>XX</evar15>",
          "<evar33>XX</evar33>", "<evar34>XX</evar34>", "<evar8>&lt;x&gt;&amp;</evar8>",
          "<products>;krt|-128~32bit,;krt|-128~64bit" "decline</products>",
          "<list1>removed|1.6.0_20</list1>", "<prop20>" + std::string(ping_settings::kHttpsPassword) + "</prop20>"};
    for (const std::string& part : parts) {
        EXPECT_NE(doc.find(part), std::string::npos) << part;
    }
    a.archLabel = "64bit";
    a.extraText = "extra";
    const std::string doc64 = buildPingDocument(a, facts(), 0);
    EXPECT_EQ(doc64.find("evar33"), std::string::npos);
    EXPECT_NE(doc64.find("<evar34>extra</evar34>"), std::string::npos);
    EXPECT_NE(doc64.find("<products>;krt|0~64bit</products>"), std::string::npos);
    EXPECT_EQ(reportPassword("http://stats.kova.com/"), ping_settings::kOtherPassword);
}

TEST(UsagePing, LogMasksThePasswordElementOnly) {
    PingArguments a = successArgs();
    a.extraText = "prop20";
    a.archLabel = "64bit";
    const std::string doc = buildPingDocument(a, facts(), 0);
    const std::string log = pingLogText(doc);
    const std::string password = ping_settings::kProductionPassword;
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_NE(log.find("$prop20#" + std::string(password.size(), 'X')), std::string::npos) << log;
    EXPECT_NE(log.find("$evar34#prop20"), std::string::npos) << "the word elsewhere is left alone";
    EXPECT_EQ(log.rfind("Ping Values: $sc_xml_ver#1.0$reportsuiteid#kovainstall", 0), 0u) << log;
    EXPECT_NE(log.find("$evar42#YY$evar24#0"), std::string::npos);
    const std::string empty = pingLogText("<request> <a></a><b>1</b></request>");
    EXPECT_EQ(empty, "Ping Values: $a#$b#1");
}

TEST(UsagePing, DefaultBrowserCode) {
    const char* choice = "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
    const Registry hkcr = Registry::classesRoot();
    auto clear = [&] {
        if (Registry::keyExists(Registry::currentUser(), choice)) Registry::currentUser().deleteSubkey(choice, true);
        if (Registry::keyExists(Registry::currentUser(), "Software\\Classes\\http")) {
            Registry::currentUser().deleteSubkey("Software\\Classes\\http", true);
        }
        if (Registry::keyExists(Registry::localMachine(), "SOFTWARE\\Classes\\http")) {
            Registry::localMachine().deleteSubkey("SOFTWARE\\Classes\\http", true);
        }
    };
    clear();
    EXPECT_EQ(defaultBrowserCode(), 2) << "no choice and no DDE application on a recent Windows";
    struct Case {
        const char* progId;
        int code;
    } choices[] = {{"FirefoxURL", 2}, {"IE.HTTP", 1}, {"ChromeHTML", 3}};
    for (const auto& c : choices) {
        Registry::create(Registry::currentUser(), choice).setString("Progid", c.progId);
        EXPECT_EQ(defaultBrowserCode(), c.code) << c.progId;
    }
    clear();
    const Registry classes = Registry::create(Registry::localMachine(), "SOFTWARE\\Classes\\http\\shell\\open");
    Registry::create(classes, "command").setString("", "\"C:\\Chrome\\chrome.exe\" -- \"%1\"");
    EXPECT_EQ(defaultBrowserCode(), 3);
    Registry::create(classes, "command").setString("", "\"C:\\IE\\iexplore.exe\" \"%1\"");
    Registry::create(classes, "ddeexec\\Application").setString("", "IExplore");
    EXPECT_EQ(defaultBrowserCode(), 1);
    Registry::create(classes, "ddeexec\\Application").setString("", "Firefox");
    EXPECT_EQ(defaultBrowserCode(), 2);
    clear();
}

}  // namespace
