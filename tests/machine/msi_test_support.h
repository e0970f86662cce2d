#pragma once
// Helpers for tests of the installer service and of what builds on it:
// a machine of the test process's own (installs take a machine-wide lock,
// so parallel test processes must not share one) and the fixture packages.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine/installer_service.h"
#include "machine/machine.h"
#include "msi_fixtures.h"

namespace kova_test {

// Points KOVA_MACHINE at a fresh folder before the first use of the
// process's machine and removes it at the end. Register once per program:
//   static auto* env = testing::AddGlobalTestEnvironment(new OwnMachine);
class OwnMachine : public testing::Environment {
public:
    void SetUp() override {
        const char* base = std::getenv("KOVA_MACHINE");
        std::filesystem::path dir = base != nullptr && base[0] != '\0'
                                        ? std::filesystem::path(base)
                                        : std::filesystem::temp_directory_path() / "kova-msi";
        dir += "-" + std::to_string(::getpid());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        ::setenv("KOVA_MACHINE", dir.c_str(), 1);
        root_ = dir;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    std::filesystem::path root_;
};

// The Windows path of a fixture package copied into the machine
// (C:\Packages\<file>).
inline std::string fixturePackage(const char* file) {
    auto& m = machine::Machine::current();
    const std::string win = "C:\\Packages\\" + std::string(file);
    std::error_code ec;
    std::filesystem::create_directories(m.hostPath("C:\\Packages"), ec);
    std::filesystem::copy_file(std::filesystem::path(msi_fixtures::kDir) / file, m.hostPath(win),
                               std::filesystem::copy_options::overwrite_existing, ec);
    return win;
}

inline std::string fixturePackage(const msi_fixtures::Package& p) {
    return fixturePackage(p.file);
}

inline unsigned installFixture(const msi_fixtures::Package& p, const std::string& commandLine = "") {
    return machine::msi::installProduct(fixturePackage(p), commandLine);
}

inline unsigned removeProduct(const std::string& productCode) {
    return machine::msi::configureProductEx(productCode, machine::msi::kInstallLevelDefault,
                                            machine::msi::kInstallStateAbsent, "");
}

}  // namespace kova_test
