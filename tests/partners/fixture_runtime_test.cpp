// The deployment pair as the fixture runtimes install it, and the baseline
// check going to the runtime this run installed rather than to the newest.

#include <gtest/gtest.h>

#include "machine/msi_test_support.h"
#include "partners/deploy_lib_loader.h"
#include "partners_test_support.h"
#include "products/kova_environment.h"

namespace {

using namespace partnertest;
namespace fx = msi_fixtures;

std::string homeOf(const fx::Package& p) {
    for (const auto& r : KovaEnvironment::detectRuntimes(32)) {
        if (r.home.find(p.folder) != std::string::npos) return r.home;
    }
    return {};
}

class FixtureRuntimeTest : public LoggedTest {};

TEST_F(FixtureRuntimeTest, BaselineCheckGoesToTheInstalledRuntimeNotTheNewest) {
    // The machine outlives a run: start from both removed.
    for (const fx::Package* p : {&fx::kRuntime11x86, &fx::kRuntime8u60x86}) {
        kova_test::removeProduct(p->productCode);
        ASSERT_EQ(kova_test::installFixture(*p), machine::msi::kSuccess) << p->file;
    }
    const std::string newest = homeOf(fx::kRuntime11x86);
    const std::string installed = homeOf(fx::kRuntime8u60x86);
    ASSERT_FALSE(newest.empty());
    ASSERT_FALSE(installed.empty());
    const auto calls = [](const std::string& home) { return readFile(host(home + "\\bin\\deploy.calls")); };
    // Records of an earlier run are not the package's: they stay behind it.
    for (const auto& home : {newest, installed}) fs::remove(host(home + "\\bin\\deploy.calls"));

    // The package put the pair into bin.
    partners::DeployLibLoader loader(installed);
    EXPECT_FALSE(loader.isKovaPluginDisabled());
    EXPECT_EQ(calls(installed), "RegisterDeployEx size=56 fixed=4,0,0,0,2 flags=10000 number=0 text= entries=1\n");

    partners::TurnOffSecurityBaselineCheck(installed);
    EXPECT_NE(calls(installed).find("flags=00001"), std::string::npos);
    EXPECT_EQ(calls(newest), "");

    // Only a run that does not know its runtime falls back to the newest.
    partners::TurnOffSecurityBaselineCheck();
    EXPECT_NE(calls(newest).find("flags=00001"), std::string::npos);
    EXPECT_FALSE(logHas("DeployLibLoaderError"));
}

}  // namespace
