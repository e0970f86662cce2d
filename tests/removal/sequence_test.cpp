// The removal step on a machine with fixture runtimes installed through the
// installer service, against baselines served by the vendor's site. The
// tests share the machine and run one at a time; each installs what it
// needs when it is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_utils.h"
#include "msi/action_data.h"
#include "msi/database.h"
#include "msi_fixtures.h"
#include "net/net_test_support.h"
#include "removal/baselines_document.h"
#include "removal/scrub_sequence.h"

namespace {

namespace fx = msi_fixtures;
using kscrub::KovaScrubSequence;

bool installed(const fx::Package& p) {
    return !msi::getProductInfoOrEmpty(p.productCode, "LocalPackage").empty();
}

void ensureInstalled(const fx::Package& p) {
    if (installed(p)) return;
    const std::string path = std::string("C:\\fixtures\\") + p.file;
    FileUtils::createDirectory("C:\\fixtures");
    std::filesystem::copy_file(std::filesystem::path(fx::kDir) / p.file, FileUtils::hostPath(path),
                               std::filesystem::copy_options::overwrite_existing);
    msi::ActionData data = msi::ActionData::forInstall();
    data.packagePath = path;
    msi::installProduct(data);
}

class SequenceTest : public nettest::SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        for (const fx::Package* p : {&fx::kRuntime8u60x64, &fx::kRuntime8u45x64, &fx::kRuntime7u80x86,
                                     &fx::kStaticRuntime8u51x64, &fx::kRuntime11x64}) {
            ensureInstalled(*p);
        }
        std::filesystem::remove(FileUtils::hostPath(KovaScrubSequence::defaultRuleSetPath()));
        const std::string address = url("/applet/kovaLatestVersion.xml", "www.kova.com");
        context.sources.loadBaselines = [address] { return kscrub::SecurityBaselines(address); };
        // This installer's build, with the product code its package gave.
        context.justInstalled.productCode = Guid(fx::kRuntime8u60x64.productCode);
    }
    void TearDown() override {
        std::filesystem::remove(FileUtils::hostPath(KovaScrubSequence::defaultRuleSetPath()));
    }

    void serve(const std::vector<kscrub::BaselineFamily>& families) {
        site.addFile("/applet/kovaLatestVersion.xml", kscrub::writeBaselinesDocument(families));
    }

    KovaScrubSequence::Context context;
};

std::vector<std::string> removed(const kscrub::KovaScrubPingData& ping) {
    std::vector<std::string> out;
    for (const auto& [record, result] : ping.results()) {
        out.push_back(record.version.toString() + ":" + std::to_string(record.bits) + "=" + std::to_string(result));
    }
    return out;
}

TEST_F(SequenceTest, NothingOutOfDateShowsNoPageAndRemovesNothing) {
    nettest::LogCapture log("sequence-nothing.log");
    serve({{"1.8.0", "1.8.0_45", "1.8.0_60", true, {}}, {"1.7.0", "1.7.0_80", "1.7.0_80", false, {}}});
    // Interactive: with no candidate no page is made (this program has no UI thread).
    const auto ping = KovaScrubSequence::run(false, context);
    EXPECT_EQ(ping.installed().size(), 4u);
    EXPECT_TRUE(ping.results().empty());
    EXPECT_FALSE(ping.isDrs());
    EXPECT_NE(log.text().find("Out-of-date Kova versions detected: 0"), std::string::npos);
    EXPECT_EQ(ping.createUninstallPing(),
              "unkrt~-22~11.0.2:64;unkrt~-22~1.8.0_51:64;unkrt~-22~1.8.0_45:64;unkrt~-22~1.7.0_80:32;"
              "uninstaller~ua100~XX");
}

TEST_F(SequenceTest, SilentRunRemovesTheOutOfDateAndKeepsTheJustInstalled) {
    // The installed build 1.8.0_60-b27 is below this baseline: only its
    // product code keeps it.
    serve({{"1.8.0", "1.8.0_60-b30", "1.8.0_60-b30", true, {}}});
    context.justInstalled.version = KovaVersion("1.8.0_60-b30");
    const auto ping = KovaScrubSequence::run(true, context);
    EXPECT_EQ(removed(ping), (std::vector<std::string>{"1.8.0_45-b15:64=1", "1.7.0_80-b15:32=1"}));
    EXPECT_FALSE(installed(fx::kRuntime8u45x64));
    EXPECT_FALSE(installed(fx::kRuntime7u80x86));
    EXPECT_TRUE(installed(fx::kRuntime8u60x64));
    EXPECT_TRUE(installed(fx::kStaticRuntime8u51x64));
    EXPECT_TRUE(installed(fx::kRuntime11x64));
    EXPECT_EQ(ping.createUninstallPing(),
              "unkrt~-22~11.0.2:64;unkrt~-22~1.8.0_51:64;unkrt~1~1.8.0_45:64;unkrt~1~1.7.0_80:32;"
              "uninstaller~ua500~XX");
}

TEST_F(SequenceTest, RuleSetPresentRemovesNothingAndShowsNothingWhenSilent) {
    serve({{"1.8.0", "1.8.0_51", "1.8.0_60", true, {}}});
    const std::string ruleSet = FileUtils::hostPath(KovaScrubSequence::defaultRuleSetPath());
    std::filesystem::create_directories(std::filesystem::path(ruleSet).parent_path());
    nettest::replaceFile(ruleSet, "rules");
    const auto ping = KovaScrubSequence::run(true, context);
    EXPECT_TRUE(ping.isDrs());
    EXPECT_TRUE(ping.results().empty());
    EXPECT_TRUE(installed(fx::kRuntime8u45x64));
    EXPECT_TRUE(installed(fx::kRuntime7u80x86));
    EXPECT_EQ(ping.createUninstallPing(), "uninstaller~ua102~XX");
}

TEST_F(SequenceTest, UnreachableOrStalledBaselinesRemoveNothing) {
    const auto saved = HttpConnection::settings();
    HttpConnection::setSettings({2, 1, saved.proxy});
    vendor::Fault stall;
    stall.stall = true;
    vendor::Fault failing;
    failing.status = 500;
    struct Case {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"missing document", [] {}},
        {"server error", [&] { site.setFault("/applet/kovaLatestVersion.xml", failing); }},
        {"stalled server", [&] { site.setFault("/applet/kovaLatestVersion.xml", stall); }},
        {"not a baselines document", [&] {
             site.clearFaults();
             site.addFile("/applet/kovaLatestVersion.xml", "<krtVersions><family id=\"1.8.0\" default=\"\"/>"
                                                           "<family id=\"1.7.0\" default=\"\"/></krtVersions>");
         }},
    };
    for (const Case& c : cases) {
        nettest::LogCapture log("sequence-unreachable.log");
        c.arrange();
        const auto ping = KovaScrubSequence::run(true, context);
        EXPECT_TRUE(ping.results().empty()) << c.what;
        EXPECT_TRUE(ping.installed().empty()) << c.what;
        EXPECT_EQ(ping.createUninstallPing(), "") << c.what;
        EXPECT_NE(log.text().find("caught"), std::string::npos) << c.what;
    }
    HttpConnection::setSettings(saved);
    site.stop();
    EXPECT_TRUE(KovaScrubSequence::run(true, context).results().empty());
    EXPECT_TRUE(installed(fx::kRuntime8u45x64));
    EXPECT_TRUE(installed(fx::kRuntime7u80x86));
}

}  // namespace
