#include <gtest/gtest.h>

#include "base/errors.h"

namespace {

TEST(SourceLocationTest, QualifiedNamesFromSignatures) {
    const struct {
        const char* pretty;
        const char* name;
    } cases[] = {
        {"void ipc::ThreadPool::Job::run()", "ipc::ThreadPool::Job::run"},
        {"ipc::ThreadPool::~ThreadPool()", "ipc::ThreadPool::~ThreadPool"},
        {"static ipc::Thread ipc::Thread::start(ipc::Runnable*, bool)", "ipc::Thread::start"},
        {"std::vector<std::pair<int, int> > a::b(int) const", "a::b"},
        {"void Foo::operator()(int)", "Foo::operator()"},
        {"int main()", "main"},
        {"logit", "logit"},
        {"void ns::f()::<lambda()>", "ns::f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qualifiedFunctionName(c.pretty), c.name) << c.pretty;
    }
}

TEST(KdsErrorTest, DecoratesWithThrowSiteAndKeepsBaseType) {
    try {
        KDS_THROW(std::invalid_argument, "Unexpected bundle type");
        FAIL();
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what.starts_with("errors_test.cpp(")) << what;
        EXPECT_NE(what.find(") at "), std::string::npos);
        EXPECT_TRUE(what.ends_with("(): Unexpected bundle type")) << what;
        // The E part is a copy of the plain error.
        EXPECT_STREQ(static_cast<const std::invalid_argument&>(e).std::invalid_argument::what(),
                     "Unexpected bundle type");
    }
}

TEST(KdsErrorTest, ExactDecorationFormat) {
    const SourceLocation where("/src/driver/InstallerFiles.cpp", "InstallerFiles::workDir", 42);
    const KdsError<std::runtime_error> e(std::runtime_error("GetUserShellFolder failed"), where);
    EXPECT_STREQ(e.what(),
                 "InstallerFiles.cpp(42) at InstallerFiles::workDir(): GetUserShellFolder failed");
}

TEST(SysErrorTest, JoinsContextAndCodeAsTheRulesSay) {
    const struct {
        const char* context;
        const char* kind;
        const char* expected;
    } cases[] = {
        {"LoadLibraryW(x.dll) failed", "System error", "LoadLibraryW(x.dll) failed. System error [5]"},
        {"Open failed.", "System error", "Open failed. System error [5]"},
        {"Open failed.  \t", "System error", "Open failed. System error [5]"},
        {"Call(x)", "System error", "Call(x). System error [5]"},
        {"Really?", "System error", "Really? System error [5]"},
        {"a;", "System error", "a; System error [5]"},
        {"a:", "System error", "a: System error [5]"},
        {"", "System error", "System error [5]"},
        {"   ", "System error", "System error [5]"},
        {"ctx", nullptr, "ctx. Some error [5]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(SysError(c.context, 5, c.kind).what()), c.expected) << c.context;
        EXPECT_EQ(SysError(c.context, 5, c.kind).code(), 5u);
    }
}

TEST(SysErrorTest, AppendsSystemTextWhenTheFailingFunctionIsKnown) {
    const SysError e("DeleteFile(C:\\x) failed", 2, "System error",
                     reinterpret_cast<const void*>(&systemErrorText));
    EXPECT_STREQ(e.what(),
                 "DeleteFile(C:\\x) failed. System error [2](system error 2 (The system cannot find "
                 "the file specified))");
}

TEST(SystemErrorTextTest, CleansAndFallsBack) {
    const struct {
        unsigned long code;
        const char* description;
    } cases[] = {
        {2, "The system cannot find the file specified"},
        {5, "Access is denied"},
        {120, "This function is not supported on this system"},
        {0xDEAD, "No description available"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(systemErrorDescription(c.code), c.description) << c.code;
    }
    EXPECT_EQ(systemErrorText(2), "system error 2 (The system cannot find the file specified)");
    EXPECT_EQ(cleanSystemMessage("Text ends here.\r\n"), "Text ends here");
    EXPECT_EQ(cleanSystemMessage(" . .. \r\n"), "");
    EXPECT_EQ(cleanSystemMessage("a\tb\nc"), "a b c");
}

TEST(ComErrorTest, UsesWin32DescriptionForFacilitySeven) {
    EXPECT_EQ(comErrorText(static_cast<std::int32_t>(0x80070005)),
              "COM error 0x80070005 (Access is denied)");
    EXPECT_EQ(comErrorText(static_cast<std::int32_t>(0x80004005)),
              "COM error 0x80004005 (No description available)");
    // Facility 0 looks up the whole value.
    EXPECT_EQ(comErrorText(5), "COM error 0x00000005 (Access is denied)");
}

TEST(ComErrorTest, AddsTheThreadsErrorObjectOnce) {
    setComErrorInfo("Invalid at the top level of the document.");
    const ComError first("load failed", static_cast<std::int32_t>(0xC00CE556));
    EXPECT_STREQ(first.what(),
                 "load failed: COM error 0xC00CE556 (No description available) - Invalid at the top "
                 "level of the document.");
    const ComError second("load failed", 5);
    EXPECT_STREQ(second.what(), "load failed: COM error 0x00000005 (Access is denied)");
}

TEST(ErrnoMappingTest, MapsCommonCodes) {
    EXPECT_EQ(winErrorFromErrno(ENOENT), 2u);
    EXPECT_EQ(winErrorFromErrno(EACCES), 5u);
    EXPECT_EQ(winErrorFromErrno(EEXIST), 183u);
    EXPECT_EQ(winErrorFromErrno(ENOSPC), 112u);
    EXPECT_EQ(winErrorFromErrno(ENOTEMPTY), 145u);
}

}  // namespace
