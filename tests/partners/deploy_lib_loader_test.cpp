// The deployment library's loader against the stand-in library: loading
// rules, the query record it receives, and how replies are decoded.

#include "partners/deploy_lib_loader.h"

#include <functional>

#include "partners_test_support.h"

namespace {

using namespace partnertest;
using partners::DeployLibLoader;


class DeployLibLoaderTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // Cases may run side by side on the one machine.
        kHome = std::string("C:\\Program Files\\Kova\\krt-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        installDeployPair(kHome);
    }
    std::string kHome;
    void state(const std::string& text) { writeFile(host(kHome + "\\bin\\deploy.state"), text); }
    std::string calls() { return readFile(host(kHome + "\\bin\\deploy.calls")); }

    std::string loadError(const std::string& home) {
        try {
            DeployLibLoader loader(home);
        } catch (const DeployLibLoader::DeployLibLoaderError& e) {
            return e.what();
        }
        return "<loaded>";
    }
};

TEST_F(DeployLibLoaderTest, EmptyHomeIsRefusedBeforeAnythingLoads) {
    EXPECT_EQ(loadError(""), "kovaHome is empty. Fail to load deploy lib");
    EXPECT_TRUE(logHas("kovaHome is empty. Fail to load deploy lib."));
    EXPECT_FALSE(logHas("msvcrLib path is"));
}

TEST_F(DeployLibLoaderTest, MissingCLibraryFailsBeforeTheDeploymentLibrary) {
    installDeployPair(kHome, /*withMsvcr=*/false);
    EXPECT_EQ(loadError(kHome), "Failed to load msvcr library");
    EXPECT_TRUE(logHas("msvcrLib path is " + kHome + "\\bin\\msvcr100.dll"));
    EXPECT_FALSE(logHas("DeployLib path is"));
}

TEST_F(DeployLibLoaderTest, MissingDeploymentLibraryOrExport) {
    installDeployPair(kHome, true, /*withDeploy=*/false);
    EXPECT_EQ(loadError(kHome), "Failed to load Deploy library");
    EXPECT_TRUE(logHas("DeployLib path is " + kHome + "\\bin\\deploy.dll"));
    // A library without RegisterDeployEx in deploy.dll's place.
    fs::copy_file(KOVA_STANDIN_DIR "/msvcr100.dll", host(kHome + "\\bin\\deploy.dll"));
    EXPECT_EQ(loadError(kHome), "Failed to GetProcAddress(RegisterDeployEx)");
}

TEST_F(DeployLibLoaderTest, EachOperationSendsItsQueryAndDecodesTheReply) {
    struct Case {
        const char* name;
        std::function<bool(DeployLibLoader&)> op;
        const char* stateKey;
        const char* record;  // what the library received
        int trueFor;         // the reply that makes the operation true
    };
    const Case cases[] = {
        {"isKovaPluginDisabled", &DeployLibLoader::isKovaPluginDisabled, "status",
         "size=56 fixed=4,0,0,0,2 flags=10000 number=0 text= entries=1", 0},
        {"isPreviousSecurityDecisionsExist", &DeployLibLoader::isPreviousSecurityDecisionsExist, "decisions",
         "size=56 fixed=4,0,0,0,2 flags=01000 number=30 text= entries=1", 1},
        {"doClearUserPreviousDecisions", &DeployLibLoader::doClearUserPreviousDecisions, "clear",
         "size=56 fixed=4,0,0,0,2 flags=00100 number=30 text= entries=1", 1},
        {"doResetUserPreviousDecisions", &DeployLibLoader::doResetUserPreviousDecisions, "reset",
         "size=56 fixed=4,0,0,0,2 flags=00010 number=0 text= entries=1", 1},
        {"turnOffSecurityBaselineCheck", &DeployLibLoader::turnOffSecurityBaselineCheck, "config",
         "size=56 fixed=4,0,0,0,2 flags=00001 number=0 "
         "text=deployment.expiration.check.enabled false entries=1",
         1},
    };
    static_assert(sizeof(void*) == 8, "the records below are those of a 64-bit build");
    DeployLibLoader loader(kHome);
    for (const auto& c : cases) {
        for (int reply : {1, 0, -1}) {
            fs::remove(host(kHome + "\\bin\\deploy.calls"));
            state(std::string(c.stateKey) + "=" + std::to_string(reply) + "\n");
            const bool expected = reply == c.trueFor;
            EXPECT_EQ(c.op(loader), expected) << c.name << " " << reply;
            EXPECT_EQ(calls(), std::string("RegisterDeployEx ") + c.record + "\n") << c.name;
            EXPECT_TRUE(logHas("RegisterDeployEx call returned query_res = " + std::to_string(reply) +
                               " ( 1 - yes/ok, 0 - no/(not found), -1 - error during execution)"));
            EXPECT_TRUE(logHas(std::string("DeployLibLoader::") + c.name +
                               (expected ? "() succeed" : "() return false")))
                << c.name << " " << reply;
        }
    }
}

TEST_F(DeployLibLoaderTest, AFailedCallMakesEveryOperationFalse) {
    state("call=0\nstatus=0\ndecisions=1\nclear=1\nreset=1\nconfig=1\n");
    DeployLibLoader loader(kHome);
    EXPECT_EQ(loader.QueryDeploy(DeployLibLoader::kUserWebKovaStatus, 0, {}), -1);
    EXPECT_FALSE(loader.isKovaPluginDisabled());
    EXPECT_FALSE(loader.isPreviousSecurityDecisionsExist());
    EXPECT_FALSE(loader.doClearUserPreviousDecisions());
    EXPECT_FALSE(loader.doResetUserPreviousDecisions());
    EXPECT_FALSE(loader.turnOffSecurityBaselineCheck());
    EXPECT_TRUE(logHas("RegisterDeployEx call failed"));
    EXPECT_TRUE(logHas("DeployLibLoader::isKovaPluginDisabled() return false"));
    EXPECT_FALSE(logHas("succeed"));
}

TEST_F(DeployLibLoaderTest, BaselineCheckGoesToTheRuntimeJustInstalled) {
    fs::remove(host(kHome + "\\bin\\deploy.calls"));
    partners::TurnOffSecurityBaselineCheck(kHome);
    EXPECT_NE(calls().find("flags=00001 number=0 text=deployment.expiration.check.enabled false"),
              std::string::npos);
    EXPECT_TRUE(logHas("DeployLibLoader: kovaHome is " + kHome));
    EXPECT_FALSE(logHas("DeployLibLoaderError"));
}

TEST_F(DeployLibLoaderTest, BaselineCheckWithoutAnyRuntimeLogsOneError) {
    // This machine has no runtime registered: the home stays empty.
    partners::TurnOffSecurityBaselineCheck();
    const std::string text = log();
    const auto first = text.find("DeployLibLoaderError kovaHome is empty. Fail to load deploy lib");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("DeployLibLoaderError", first + 1), std::string::npos);
}

}  // namespace
