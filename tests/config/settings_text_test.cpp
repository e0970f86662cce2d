// The text layer: UTF-8 rule, line scanner, text sources, paths and saving.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/context.h"
#include "config/plain_text_parser.h"
#include "config/settings_exception.h"
#include "config/settings_file.h"
#include "config/settings_path.h"
#include "config/utf8.h"
#include "config/test_support.h"

using namespace settings_impl;
using config_test::ScratchFolder;

namespace {

// Returns the settings::Exception code thrown by the callable, or 0 if none is thrown; other
// exception types propagate.
template <class F>
int codeOf(F&& f) {
    try {
        f();
    } catch (const settings::Exception& e) {
        return e.code();
    }
    return 0;
}

// --- UTF-8 -----------------------------------------------------------------

struct Utf8Case {
    std::string text;
    bool wellFormed;
};

// Only the lead byte's length and the continuation bytes are checked. The rows show that five- and
// six-byte forms, overlong forms and surrogates pass, while stray, truncated or missing
// continuations fail.
TEST(SettingsUtf8Test, LaxRuleTable) {
    const std::vector<Utf8Case> cases = {
        {"", true},
        {"plain ASCII \x01\x7f", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf8\x88\x80\x80\x80", true},          // five-byte form
        {"\xfc\x84\x80\x80\x80\x80", true},      // six-byte form
        {"\xc0\xaf", true},                      // overlong: not examined
        {"\xed\xa0\x80", true},                  // surrogate: not examined
        {"\xe9x", false},                        // the Latin-1 "é" before a letter
        {"\x80", false},                         // continuation in lead position
        {"a\xfe", false},
        {"\xff", false},
        {"\xe2\x82", false},                     // cut off by the end
        {"\xe2\x28\xa1", false},                 // missing continuation
    };
    for (const auto& c : cases) {
        // PrintToString escapes the bytes so that a failing row shows up readably.
        EXPECT_EQ(isWellFormedUtf8(c.text), c.wellFormed) << testing::PrintToString(c.text);
    }
}

// --- line scanner ----------------------------------------------------------

// Records every event as a short text: "E <cursor> key=value", "K <cursor>
// key" (no value), "C <cursor> text", "X <cursor> code".
class Recorder : public IConfigParserCallback {
public:
    // The value onEntry returns is handed back to the scanner. In these tests, 300 causes no error
    // event, while any other value is reported as an X event with that code. A comment the
    // callback refuses is reported as 305.
    explicit Recorder(int entryResult = 300, bool acceptComments = true)
        : entryResult_(entryResult), acceptComments_(acceptComments) {}
    bool onComment(const IParserCursor& c, const std::string& text) override {
        events.push_back("C " + c.toString() + " " + text);
        return acceptComments_;
    }
    int onEntry(const IParserCursor& c, const std::string& key, const std::string* value) override {
        events.push_back(value ? "E " + c.toString() + " " + key + "=" + *value
                               : "K " + c.toString() + " " + key);
        return entryResult_;
    }
    void onError(const IParserCursor& c, int code) override {
        events.push_back("X " + c.toString() + " " + std::to_string(code));
    }
    // Events are kept in the order the scanner raised them.
    std::vector<std::string> events;

private:
    int entryResult_;
    bool acceptComments_;
};

struct ScanCase {
    const char* name;
    std::string text;
    bool stopOnError;
    bool allowKeyWithoutValue;
    std::vector<std::string> events;
};

TEST(SettingsLineScannerTest, EventTable) {
    const std::vector<ScanCase> cases = {
        {"blanks around key and value", "KEY = some value ", true, false,
         {"E line 1; char 1 KEY=some value"}},
        {"colon separator", "KEY:VALUE", true, false, {"E line 1; char 1 KEY=VALUE"}},
        {"first separator wins", "A=B=C", true, false, {"E line 1; char 1 A=B=C"}},
        {"colon before equals", "A:B=C", true, false, {"E line 1; char 1 A=B=C"}},
        {"comment after blanks", "  # word", true, false, {"C line 1; char 3 # word"}},
        {"hash inside a value", "KEY=#x", true, false, {"E line 1; char 1 KEY=#x"}},
        {"empty value", "KEY=", true, false, {"E line 1; char 1 KEY="}},
        {"=value", "=value", true, false, {"X line 1; char 1 302"}},
        {"blanks then =x", "   =x", true, false, {"X line 1; char 4 302"}},
        {"tab indent", "\tK=v", true, false, {"E line 1; char 2 K=v"}},
        {"key without value", "FLAG", true, false, {"X line 1; char 1 301"}},
        {"key without value allowed", "FLAG  ", true, true, {"K line 1; char 1 FLAG"}},
        {"CRLF, CR and LF", "A=1\r\nB=2\rC=3\n", true, false,
         {"E line 1; char 1 A=1", "E line 2; char 1 B=2", "E line 3; char 1 C=3"}},
        {"LF CR ends two lines", "A=1\n\rB=2", true, false,
         {"E line 1; char 1 A=1", "E line 3; char 1 B=2"}},
        {"blank lines make no events", "\n  \n\t\n\r\n", true, false, {}},
        {"empty text", "", true, false, {}},
        {"stop at the first failed line", "A=1\nBAD\nC=3", true, false,
         {"E line 1; char 1 A=1", "X line 2; char 1 301"}},
        {"go on without stopOnError", "A=1\nBAD\n=x\nC=3", false, false,
         {"E line 1; char 1 A=1", "X line 2; char 1 301", "X line 3; char 1 302",
          "E line 4; char 1 C=3"}},
        {"a BOM stays part of the key", "\xef\xbb\xbfK=v", true, false,
         {"E line 1; char 1 \xef\xbb\xbfK=v"}},
    };
    for (const auto& c : cases) {
        Recorder r;
        scanLines(c.text, r, c.stopOnError, c.allowKeyWithoutValue);
        EXPECT_EQ(r.events, c.events) << c.name;
    }
}

TEST(SettingsLineScannerTest, RejectedEntryAndCommentReportTheirCodes) {
    Recorder entries(303);
    // A refused entry yields its own X event at the same cursor, and without stopOnError the scan
    // moves on to the next line.
    scanLines("  K=v\nL=w", entries, false, false);
    EXPECT_EQ(entries.events, (std::vector<std::string>{"E line 1; char 3 K=v", "X line 1; char 3 303",
                                                        "E line 2; char 1 L=w", "X line 2; char 1 303"}));
    Recorder comments(300, false);
    scanLines("#c", comments, true, false);
    EXPECT_EQ(comments.events, (std::vector<std::string>{"C line 1; char 1 #c", "X line 1; char 1 305"}));
}

// An exception from a callback escapes scanLines only with stopOnError. Otherwise it is swallowed,
// and the scan continues to B.
TEST(SettingsLineScannerTest, ExceptionsEndTheScanOnlyWithStopOnError) {
    class Throwing : public Recorder {
    public:
        int onEntry(const IParserCursor& c, const std::string& k, const std::string* v) override {
            Recorder::onEntry(c, k, v);
            if (k == "T") {
                throw std::runtime_error("boom");
            }
            return 300;
        }
    };
    Throwing stop;
    EXPECT_THROW(scanLines("T=1\nB=2", stop, true, false), std::runtime_error);
    EXPECT_EQ(stop.events.size(), 1u);
    Throwing go;
    EXPECT_NO_THROW(scanLines("T=1\nB=2", go, false, false));
    EXPECT_EQ(go.events.size(), 2u);
}

TEST(SettingsConfigBuilderTest, ErrorMessagesQuoteTheTextAndTheCursor) {
    struct Listener : IParserErrorListener {
        void onError(const IParserCursor&, const std::string& m) override { messages.push_back(m); }
        std::vector<std::string> messages;
    } listener;
    ParserErrorCounter counter(&listener);
    // The builder has a null validator and mapper. Each error goes to the counter, which counts it
    // and then passes a message to the listener.
    ConfigBuilder builder(nullptr, nullptr, &counter);
    for (int code : {301, 302, 303, 304, 305, 313}) {
        builder.onError(PlainTextFileConfigParser::Cursor(3, 0), code);
    }
    EXPECT_EQ(counter.count(), 6u);
    EXPECT_EQ(listener.messages,
              (std::vector<std::string>{"\"Key without value\" at line 4; char 1",
                                        "\"Empty key\" at line 4; char 1",
                                        "\"Invalid key\" at line 4; char 1",
                                        "\"Invalid value\" at line 4; char 1",
                                        "\"Invalid comment\" at line 4; char 1",
                                        "\"Unknown error\" at line 4; char 1"}));
}

// --- text sources ----------------------------------------------------------

TEST(SettingsBufferTest, StringBufferRefusesIllFormedText) {
    std::string text;
    // read copies the text out only after it passes the UTF-8 check; otherwise it throws 314.
    PlainTextFileConfigParser::StringBuffer good("K=caf\xc3\xa9");
    good.read(text);
    EXPECT_EQ(text, "K=caf\xc3\xa9");
    PlainTextFileConfigParser::StringBuffer bad("K=\xe9t\xe9");
    EXPECT_EQ(codeOf([&] { bad.read(text); }), 314);
}

class SettingsFileBufferTest : public ::testing::Test {
protected:
    // Canonicalises the Windows-style path inside the scratch folder, opens it as a FileBuffer,
    // reads it, and returns the resulting code.
    int readCode(const std::string& relative) {
        std::string text;
        return codeOf([&] {
            PlainTextFileConfigParser::FileBuffer(SettingsPath(dir.windows(relative)).canonical())
                .read(text);
        });
    }
    ScratchFolder dir;
};

TEST_F(SettingsFileBufferTest, SizeLimitAndCodes) {
    // kMaxFileBytes - 1 bytes is accepted while kMaxFileBytes bytes gives 315, so a file must be
    // strictly smaller than kMaxFileBytes.
    config_test::writeHost(dir.host("max.cfg"), std::string(kMaxFileBytes - 1, 'x'));
    config_test::writeHost(dir.host("over.cfg"), std::string(kMaxFileBytes, 'x'));
    config_test::writeHost(dir.host("latin1.cfg"), "K=\xe9t\xe9\n");
    std::filesystem::create_directories(dir.host("folder.cfg"));
    EXPECT_EQ(readCode("max.cfg"), 0);
    EXPECT_EQ(readCode("over.cfg"), 315);
    EXPECT_EQ(readCode("latin1.cfg"), 314);
    EXPECT_EQ(readCode("missing.cfg"), 304);
    EXPECT_EQ(readCode("folder.cfg"), 304);  // a folder cannot be opened as a file
}

// --- paths -----------------------------------------------------------------

struct PathCase {
    std::string input;
    int code;               // of canonicalisation (0 = success)
    std::string canonical;  // when code == 0
};

TEST(SettingsPathTest, RulesTable) {
    // Relative inputs resolve against this directory. It is cleared again at the end so that other
    // tests see no current directory.
    setCurrentDirectory("C:\\work\\dir");
    // Both slash kinds separate components, and output uses "/". "." is dropped, ".." removes the
    // previous component, doubled and trailing separators collapse, and the drive letter keeps its
    // case. Upper-case device names as whole components, and characters such as | : ? * < > " or
    // control bytes, give 311. A step above the root also gives 311, and text failing UTF-8 gives
    // 312. "C:/" plus 256 letters is 259 characters and passes, but 257 letters give 310. The 255
    // relative letters grow to 267 characters once "C:/work/dir/" is put in front, which also
    // gives 310.
    const std::vector<PathCase> cases = {
        {"C:\\a\\.\\b\\..\\c.cfg", 0, "C:/a/c.cfg"},
        {"c:/x//y/", 0, "c:/x/y"},
        {"rel\\file.cfg", 0, "C:/work/dir/rel/file.cfg"},
        {"..\\up.cfg", 0, "C:/work/up.cfg"},
        {"..\\..\\..\\x", 311, ""},
        {"C:\\..\\x", 311, ""},
        {"C:\\a\\CON\\x", 311, ""},
        {"C:\\a\\con\\x", 0, "C:/a/con/x"},
        {"C:\\a\\LPT9", 311, ""},
        {"C:\\a\\CON.txt", 0, "C:/a/CON.txt"},
        {"C:\\a|b", 311, ""},
        {"C:\\a\\b:c", 311, ""},
        {"C:\\a\\b?", 311, ""},
        {"C:\\a\\b*", 311, ""},
        {"C:\\a\\<b>", 311, ""},
        {"C:\\a\\\"b\"", 311, ""},
        {"C:\\a\\b\x01", 311, ""},
        {"C:\\caf\xc3\xa9.cfg", 0, "C:/caf\xc3\xa9.cfg"},
        {"C:\\caf\xe9.cfg", 312, ""},
        {"C:\\" + std::string(256, 'a'), 0, "C:/" + std::string(256, 'a')},
        {"C:\\" + std::string(257, 'a'), 310, ""},
        {std::string(255, 'a'), 310, ""},  // fine alone, too long once resolved
    };
    for (const auto& c : cases) {
        std::string result;
        const int code = codeOf([&] {
            const auto p = SettingsPath(c.input).canonical();
            // Every path that canonicalises successfully reports itself as canonical.
            EXPECT_TRUE(p.isCanonical());
            result = p.text();
        });
        EXPECT_EQ(code, c.code) << c.input;
        if (c.code == 0) {
            EXPECT_EQ(result, c.canonical) << c.input;
        }
    }
    setCurrentDirectory(std::nullopt);
}

TEST(SettingsPathTest, RelativePathsNeedACurrentDirectoryOnTheMachine) {
    // Relative paths fail with 200 when there is no current directory or when it is itself
    // relative; absolute paths never need it.
    setCurrentDirectory(std::nullopt);
    EXPECT_EQ(codeOf([] { (void)SettingsPath("file.cfg").canonical(); }), 200);
    EXPECT_EQ(codeOf([] { (void)SettingsPath("C:\\file.cfg").canonical(); }), 0);
    setCurrentDirectory("relative\\dir");
    EXPECT_EQ(codeOf([] { (void)SettingsPath("file.cfg").canonical(); }), 200);
    setCurrentDirectory(std::nullopt);
}

TEST(SettingsPathTest, EmptyTextSkipsTheChecks) {
    // Constructing an empty path does not throw: it has no components and is not absolute.
    const SettingsPath empty("");
    EXPECT_TRUE(empty.components().empty());
    EXPECT_FALSE(empty.isAbsolute());
    // wide() keeps the backslashes exactly as they were given.
    EXPECT_EQ(SettingsPath("C:\\a\\b").wide(), u"C:\\a\\b");
}

// --- saving ----------------------------------------------------------------

class SettingsSaveTest : public ::testing::Test {
protected:
    Context context;
    ScratchFolder dir;
};

TEST_F(SettingsSaveTest, NewFileGetsLfSortedKeysMode0644AndItsFolders) {
    // A strict umask is active during the save, yet the file ends up 0644 and the created folder
    // 0755, so saving sets these modes itself. The old umask is restored afterwards.
    const mode_t old = ::umask(077);
    context.parseString("b=2\nA=1\na\n", nullptr, nullptr, true, true);
    context.saveToFile(dir.windows("new\\sub\\kova.cfg"));
    ::umask(old);
    // A key without a value is written as the bare key, and keys are in byte order.
    EXPECT_EQ(config_test::readHost(dir.host("new\\sub\\kova.cfg")), "A=1\na\nb=2\n");
    EXPECT_EQ(config_test::modeOf(dir.host("new\\sub\\kova.cfg")), 0644u);
    EXPECT_EQ(config_test::modeOf(dir.host("new")), 0755u);
}

TEST_F(SettingsSaveTest, EmptyConfigurationWritesOneSpace) {
    // An empty configuration produces a file containing one space, not an empty file.
    context.saveToFile(dir.windows("empty.cfg"));
    EXPECT_EQ(config_test::readHost(dir.host("empty.cfg")), " ");
}

TEST_F(SettingsSaveTest, ExistingFileIsRewrittenWithCrLfKeepingItsMode) {
    // When an existing file is rewritten, it gets CRLF line ends and keeps its 0600 mode.
    config_test::writeHost(dir.host("old.cfg"), "OLD=1\n", 0600);
    context.parseString("K=v\nL=w", nullptr, nullptr, true, false);
    context.saveToFile(dir.windows("old.cfg"));
    EXPECT_EQ(config_test::readHost(dir.host("old.cfg")), "K=v\r\nL=w\r\n");
    EXPECT_EQ(config_test::modeOf(dir.host("old.cfg")), 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.host("")),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(SettingsSaveTest, RewriteKeepsTheOwnerAsRoot) {
    // chown to root needs root rights, so the test is skipped for other users.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    config_test::writeHost(dir.host("owned.cfg"), "OLD=1\n", 0640);
    // After the rewrite, the group 12345 and the mode 0640 set here must both still be in place.
    ASSERT_EQ(::chown(dir.host("owned.cfg").c_str(), 0, 12345), 0);
    context.parseString("K=v", nullptr, nullptr, true, false);
    context.saveToFile(dir.windows("owned.cfg"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.host("owned.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 12345u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(config_test::readHost(dir.host("owned.cfg")), "K=v\r\n");
}

TEST_F(SettingsSaveTest, UntrustedExistingFilesAreReplacedNotFollowed) {
    // A link and a world-writable file are replaced by a new file; the link's
    // target is untouched.
    config_test::writeHost(dir.host("target.txt"), "precious");
    // The symlink and the world-writable file are each replaced by a new regular file written with
    // LF and mode 0644, rather than being rewritten in place.
    std::filesystem::create_symlink(dir.host("target.txt"), dir.host("link.cfg"));
    config_test::writeHost(dir.host("open.cfg"), "x", 0666);
    context.parseString("K=v", nullptr, nullptr, true, false);
    context.saveToFile(dir.windows("link.cfg"));
    context.saveToFile(dir.windows("open.cfg"));
    EXPECT_EQ(config_test::readHost(dir.host("target.txt")), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.host("link.cfg")));
    EXPECT_EQ(config_test::readHost(dir.host("link.cfg")), "K=v\n");
    EXPECT_EQ(config_test::readHost(dir.host("open.cfg")), "K=v\n");
    EXPECT_EQ(config_test::modeOf(dir.host("open.cfg")), 0644u);
}

TEST_F(SettingsSaveTest, FailureCodes) {
    context.parseString("K=v", nullptr, nullptr, true, false);
    // A folder where the file should be: it cannot be replaced.
    std::filesystem::create_directories(dir.host("isdir.cfg"));
    // A folder standing where the file should be gives 304, and so does a plain file standing
    // where a parent folder should be.
    EXPECT_EQ(codeOf([&] { context.saveToFile(dir.windows("isdir.cfg")); }), 304);
    // A file where a folder should be: the file cannot be created in it.
    config_test::writeHost(dir.host("plain"), "x");
    EXPECT_EQ(codeOf([&] { context.saveToFile(dir.windows("plain\\k.cfg")); }), 304);
    // A folder that cannot be created under that file.
    EXPECT_EQ(codeOf([&] { context.saveToFile(dir.windows("plain\\sub\\k.cfg")); }), 311);
    // Another drive does not exist on this machine.
    EXPECT_EQ(codeOf([&] { context.saveToFile("D:\\k.cfg"); }), 304);
    EXPECT_EQ(codeOf([&] { context.saveToFile("D:\\sub\\k.cfg"); }), 311);
    // A forbidden character fails the path check with 311.
    EXPECT_EQ(codeOf([&] { context.saveToFile(dir.windows("a|b.cfg")); }), 311);
}

TEST_F(SettingsSaveTest, FailedWriteLeavesTheOriginalWhole) {
    config_test::writeHost(dir.host("keep.cfg"), "OLD=1\n");
    // The content is well over the 100-byte limit set below, so the write has to fail part-way.
    context.parseString("K=" + std::string(4096, 'v'), nullptr, nullptr, true, false);
    // A file-size limit makes the write fail part-way, even for root.
    auto saveUnderLimit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 100;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child exits with 0 only if the save threw 306.
        std::exit(codeOf([&] { context.saveToFile(dir.windows("keep.cfg")); }) == 306 ? 0 : 1);
    };
    EXPECT_EXIT(saveUnderLimit(), ::testing::ExitedWithCode(0), "");
    // The parent then checks that the original file is intact and that no temporary file was left
    // beside it.
    EXPECT_EQ(config_test::readHost(dir.host("keep.cfg")), "OLD=1\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.host("")),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
