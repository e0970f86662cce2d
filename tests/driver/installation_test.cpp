#include "driver/installation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_utils.h"
#include "config/install_config_data.h"
#include "machine/installer_service.h"
#include "msi_fixtures.h"
#include "progress/progress_controller.h"

namespace fs = std::filesystem;

namespace {

class Page : public progress::ProgressPage {
public:
    void setProgress(double percent) override {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(percent);
    }
    std::vector<double> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    std::mutex mutex;
    std::vector<double> values;
};

std::string stage(const char* fixture) {
    const std::string path = "C:\\Windows\\Temp\\" + std::string(fixture);
    fs::copy_file(fs::path(msi_fixtures::kDir) / fixture, FileUtils::hostPath(path),
                  fs::copy_options::overwrite_existing);
    return path;
}

void removeProduct(const std::string& package) {
    std::unique_ptr<machine::msi::Package> p;
    ASSERT_EQ(machine::msi::openPackage(package, p), 0u);
    std::vector<machine::msi::Row> rows;
    p->query("SELECT Value FROM Property WHERE Property = ?", {"ProductCode"}, rows);
    ASSERT_EQ(rows.size(), 1u);
    machine::msi::configureProductEx(*rows[0][0], 65535, 2, "");
}

TEST(Installation, ProgressFollowsTheInstallationsOwnReports) {
    InstallConfigData options;
    const std::string package = stage("krt-1.8.0_60-x86.msi");
    Page page;
    progress::ProgressController controller(&page);
    controller.start();
    EXPECT_EQ(ExecuteInstallation(options, package, ""), 0);
    // The last operation reported itself complete: the model reaches its end.
    for (int i = 0; i < 100 && !controller.isFinished(); ++i) ::usleep(50 * 1000);
    EXPECT_TRUE(controller.isFinished());
    controller.stop();
    const auto values = page.snapshot();
    ASSERT_FALSE(values.empty());
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "never backwards";
    // The end of every operation before the last is shown, in order.
    std::size_t at = 0;
    for (double boundary : {14.8, 22.2, 44.4, 74.1, 88.9, 96.3}) {
        const auto it = std::find(values.begin() + static_cast<long>(at), values.end(), boundary);
        ASSERT_NE(it, values.end()) << boundary;
        at = static_cast<std::size_t>(it - values.begin());
    }
    removeProduct(package);
}

TEST(Installation, ResultsOfTheInstallerService) {
    InstallConfigData options;
    EXPECT_EQ(ExecuteInstallation(options, stage("fail-1603.msi"), ""), 1603);
    EXPECT_EQ(ExecuteInstallation(options, "C:\\Windows\\Temp\\missing.msi", ""), 1619);
    const std::string reboot = stage("reboot-3010.msi");
    EXPECT_EQ(ExecuteInstallation(options, reboot, ""), 0) << "a restart request is a success";
    removeProduct(reboot);
}

}  // namespace
