// The texts of real failures of the registry and file wrappers: each names
// the operation that failed (not a helper of it) and, for a failed system
// call, its code and description.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "base/errors.h"
#include "base/file_utils.h"
#include "base/registry.h"

namespace {

const std::string kNotFound =
    "System error [2](system error 2 (The system cannot find the file "
    "specified))";
const std::string kPathNotFound =
    "System error [3](system error 3 (The system cannot find the "
    "path specified))";

std::string escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The whole message: "<file>(<line>) at <function>(): <text>".
void expectFailure(const std::function<void()>& operation, const std::string& file,
                   const std::string& function, const std::string& text) {
    try {
        operation();
        ADD_FAILURE() << function << " did not fail";
    } catch (const std::exception& e) {
        const std::regex whole(escape(file) + R"(\(\d+\) at )" + escape(function) + R"(\(\): )" +
                               escape(text));
        EXPECT_TRUE(std::regex_match(std::string(e.what()), whole)) << e.what();
    }
}

std::string unique(const std::string& name) {
    return name + "-" + std::to_string(::getpid());
}

TEST(FailureTextTest, RegistryFailuresNameTheOperationAndTheSystemError) {
    const std::string missing = "SOFTWARE\\" + unique("KovaMissing");
    expectFailure([&] { Registry::open(Registry::localMachine(), missing); }, "registry.cpp",
                  "Registry::open",
                  "open key (HKEY_LOCAL_MACHINE\\" + missing + ") error. " + kNotFound);

    const std::string keyName = "SOFTWARE\\" + unique("KovaFailureTexts");
    const Registry key = Registry::create(Registry::localMachine(), keyName);
    key.setString("Text", "x");
    const std::string path = "HKEY_LOCAL_MACHINE\\" + keyName;
    expectFailure([&] { key.getValue("Nope"); }, "registry.cpp", "Registry::getValue",
                  "query value (" + path + "\\Nope) error. " + kNotFound);
    expectFailure([&] { key.deleteValue("Nope"); }, "registry.cpp", "Registry::deleteValue",
                  "delete value (" + path + "\\Nope) error. " + kNotFound);
    // A logic failure has no system error, but names its operation too.
    expectFailure([&] { key.getDword("Text"); }, "registry.cpp", "Registry::getDword",
                  "query dword value (" + path + "\\Text) error: wrong type");
    Registry::localMachine().deleteSubkey(keyName, true);
}

TEST(FailureTextTest, FileFailuresNameTheOperationAndTheSystemError) {
    const std::string folder = "C:\\" + unique("kova-missing");
    const std::string file = folder + "\\file.txt";
    FileUtils::createDirectory(folder);
    expectFailure([&] { FileUtils::deleteFile(file); }, "file_utils_posix.cpp",
                  "FileUtils::deleteFile", "DeleteFile(" + file + ") failed. " + kNotFound);
    expectFailure([&] { FileUtils::moveFile(file, folder + "\\b", 0); }, "file_utils_posix.cpp",
                  "FileUtils::moveFile",
                  "MoveFileEx(" + file + ", " + folder + "\\b, 0) failed. " + kNotFound);
    FileUtils::DeleteFilesCallback callback;
    expectFailure([&] { FileUtils::iterateDirectory(folder + "\\sub", callback); },
                  "file_utils_posix.cpp", "FileUtils::iterateDirectory",
                  "FindFirstFile(" + folder + "\\sub\\*) failed. " + kPathNotFound);
    // Refused by the path mapping, through the helper that maps paths.
    expectFailure([&] { FileUtils::hostPath("C:\\..\\..\\outside"); }, "file_utils_posix.cpp",
                  "FileUtils::hostPath", "Path(C:\\..\\..\\outside) refused. " + kPathNotFound);
    FileUtils::deleteDirectory(folder, true);
}

}  // namespace
