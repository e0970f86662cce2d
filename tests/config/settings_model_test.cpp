// The model: numbers and booleans, validators, key mapping, contexts and the
// library's function table.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_model.h"
#include "config/context.h"
#include "config/settings_api.h"
#include "config/settings_exception.h"
#include "config/test_support.h"

using namespace settings_impl;

namespace {

// Runs the callable and returns the code of a thrown settings::Exception, or 0 when the call
// returns normally; any other exception type is not caught and reaches the test framework.
template <class F>
int codeOf(F&& f) {
    try {
        f();
    } catch (const settings::Exception& e) {
        return e.code();
    }
    return 0;
}

// One row of the integer table: the input text, the expected exception code (0 means success), and
// the value, which is checked only when the code is 0.
struct IntCase {
    const char* text;
    int code;
    int value;
};

// The rows pin down readInt's C-style rules. Leading whitespace is skipped. A leading 0 means
// octal, so "010" gives 8, and "09" stops before the 9 and gives 0. A 0x or 0X prefix means hex,
// and reading stops at the first character that is not a digit ("12abc" gives 12). "0x80000000" is
// one past the largest int, so it fails with 302. The minimum is written as -2147483647 - 1
// because the literal 2147483648 does not fit in an int.
TEST(SettingsNumberTest, IntegersTable) {
    const std::vector<IntCase> cases = {
        {"42", 0, 42},          {"  \t\n\v7", 0, 7},    {"-15", 0, -15},
        {"010", 0, 8},          {"09", 0, 0},           {"-010", 0, -8},
        {"0x1F", 0, 31},        {"0X1f", 0, 31},        {"-0x10", 0, -16},
        {"12abc", 0, 12},       {"0", 0, 0},            {"2147483647", 0, 2147483647},
        {"-2147483648", 0, -2147483647 - 1},             {"2147483648", 302, 0},
        {"0x80000000", 302, 0}, {"", 302, 0},           {"abc", 302, 0},
        {"0x", 302, 0},         {"-", 302, 0},          {" ", 302, 0},
    };
    for (const auto& c : cases) {
        // The value starts at -1 so that a call which throws leaves a visible marker; the value is
        // compared only for rows that expect success.
        int value = -1;
        EXPECT_EQ(codeOf([&] { value = readInt(c.text); }), c.code) << c.text;
        if (c.code == 0) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(SettingsNumberTest, DoublesAndBooleans) {
    // readDouble also skips leading blanks and ignores trailing text ("-1e3x" gives -1000). Text
    // that does not start with a number, "inf", and a value that overflows a double each fail with
    // 302.
    EXPECT_DOUBLE_EQ(readDouble(" 2.5"), 2.5);
    EXPECT_DOUBLE_EQ(readDouble("-1e3x"), -1000.0);
    EXPECT_EQ(codeOf([] { readDouble("x1"); }), 302);
    EXPECT_EQ(codeOf([] { readDouble("inf"); }), 302);
    EXPECT_EQ(codeOf([] { readDouble("1e999"); }), 302);

    // Words are matched without regard to case. Numeric texts go through the integer rules, so
    // "0x0" is false and any nonzero number, such as 7, is true.
    const std::vector<std::pair<const char*, bool>> truths = {
        {"yes", true}, {"TRUE", true}, {"No", false}, {"false", false},
        {"1", true},   {"0", false},   {"0x0", false}, {"7", true}};
    for (const auto& [text, expected] : truths) {
        EXPECT_EQ(readBool(text), expected) << text;
    }
    EXPECT_EQ(codeOf([] { readBool("maybe"); }), 302);
}

TEST(SettingsConfigValueTest, TextsOfTypedValues) {
    // Typed values format their own text. A value built from text keeps that exact text while also
    // parsing it: "010" reads as 8 but still prints "010".
    EXPECT_EQ(ConfigValue::fromInt(-3).text(), "-3");
    EXPECT_EQ(ConfigValue::fromBool(true).text(), "true");
    EXPECT_EQ(ConfigValue::fromDouble(0.5).text(), "0.5");
    EXPECT_EQ(ConfigValue::fromText(type::Int, "010").intValue(), 8);
    EXPECT_EQ(ConfigValue::fromText(type::Int, "010").text(), "010");
    // A String value whose text fails the UTF-8 check is refused with 302 at construction.
    EXPECT_EQ(codeOf([] { ConfigValue::fromText(type::String, "\xe9x"); }), 302);
}

// Raw values are converted on demand by each getter: raw "0x10" gives 16 as an int and true as a
// bool. Typed values must match the getter, or the getter fails with 301. A key stored with no
// value gives 301 from getString and getType, and an absent key gives 303.
TEST(SettingsConfigTest, GettersByTypeAndMissingKeys) {
    Entries e;
    e.emplace("raw", ConfigValue::fromText(type::Raw, "0x10"));
    e.emplace("int", ConfigValue::fromInt(5));
    e.emplace("str", ConfigValue::fromText(type::String, "s"));
    e.emplace("flag", std::nullopt);
    // Config takes its entries by move.
    const Config c(std::move(e));
    EXPECT_EQ(c.getInt("raw"), 16);
    EXPECT_TRUE(c.getBool("raw"));
    EXPECT_EQ(c.getInt("int"), 5);
    EXPECT_STREQ(c.getString("str"), "s");
    EXPECT_EQ(c.getType("int"), type::Int);
    EXPECT_EQ(codeOf([&] { c.getInt("str"); }), 301);
    EXPECT_EQ(codeOf([&] { c.getBool("int"); }), 301);
    EXPECT_EQ(codeOf([&] { c.getString("flag"); }), 301);
    EXPECT_EQ(codeOf([&] { c.getType("flag"); }), 301);
    EXPECT_EQ(codeOf([&] { c.getString("none"); }), 303);
    EXPECT_FALSE(c.hasValue("flag"));
    // The keys were inserted as raw, int, str, flag but come back in byte order.
    EXPECT_EQ(c.keys(), (std::vector<std::string>{"flag", "int", "raw", "str"}));
}

TEST(SettingsConfigTest, CopiesKeepTextPastANulByte) {
    Context context;
    // The text is built with an explicit length of 5 so that the embedded NUL byte reaches the
    // parser instead of ending the literal. The arguments after it are a null validator and
    // mapper, stopOnError, and a flag that disallows keys without a value.
    context.parseString(std::string("K=a\0b", 5), nullptr, nullptr, true, false);
    // getStringCopy returns a std::string, so all three bytes survive, including the NUL.
    EXPECT_EQ(context.config().getStringCopy("K"), std::string("a\0b", 3));
}

// --- validators and key mapping --------------------------------------------

TEST(SettingsValidatorTest, FixedValuesAreSearchedFromTheLastEntry) {
    // Each entry is {text, int value, mode}. In these tests, mode 1 accepts only an exact match,
    // mode 0 ignores case and keeps the input text, and mode 2 ignores case but returns the
    // entry's own text.
    const FixedValueValidator exact(
        {{"Enable", 1, 1}, {"Disable", 0, 1}, {"1", 1, 1}, {"0", 0, 1}});
    const std::string enable = "Enable", lower = "enable";
    const auto v = exact.validate(&enable);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type(), type::Int);
    EXPECT_EQ(v->intValue(), 1);
    EXPECT_EQ(v->text(), "Enable");
    // With every entry in mode 1, the lower-case spelling matches nothing and is refused.
    EXPECT_THROW(exact.validate(&lower), ConfigValidator::InavlidValueError);

    const FixedValueValidator loose({{"On", 1, 2}, {"ON", 7, 0}});
    const std::string on = "on";
    // If the search began at the first entry, "On" in mode 2 would match and give 1. The result is
    // 7, which shows the last entry is tried first.
    EXPECT_EQ(loose.validate(&on)->intValue(), 7);  // last entry first, case ignored
    EXPECT_EQ(loose.validate(&on)->text(), "on");
    const FixedValueValidator stored({{"On", 1, 2}});
    EXPECT_EQ(stored.validate(&on)->text(), "On");
}

// Type keys parse the value as that type. A dirname key built with false accepts only absolute
// paths, while one built with true also accepts relative paths. Any path that breaks the path
// rules fails with the path code 311 rather than with a validator error.
TEST(SettingsValidatorTest, TypeDirnameAndUnknownKeys) {
    ValidatorBuilder b;
    b.addTypeKey("N", type::Int);
    b.addTypeKey("B", type::Bool);
    b.addDirnameKey("ABS", false);
    b.addDirnameKey("REL", true);
    b.addTypeKey("MOVED", type::Int);
    // Adding fixed values for MOVED moves it out of the type map, so "1", a valid integer, is
    // refused afterwards.
    b.addFixedValues("MOVED", {{"x", 9, 1}});  // a key lives in one map only
    auto strict = b.build();
    EXPECT_EQ(strict->validate("N", "12")->intValue(), 12);
    EXPECT_THROW(strict->validate("N", "twelve"), ConfigValidator::InavlidValueError);
    EXPECT_TRUE(strict->validate("B", "yes")->boolValue());
    EXPECT_EQ(strict->validate("ABS", "C:\\dir")->type(), type::String);
    EXPECT_THROW(strict->validate("ABS", "dir"), ConfigValidator::InavlidValueError);
    EXPECT_EQ(strict->validate("REL", "dir")->text(), "dir");
    EXPECT_EQ(codeOf([&] { strict->validate("REL", "C:\\a|b"); }), 311);
    EXPECT_EQ(strict->validate("MOVED", "x")->intValue(), 9);
    EXPECT_THROW(strict->validate("MOVED", "1"), ConfigValidator::InavlidValueError);
    EXPECT_THROW(strict->validate("OTHER", "1"), ConfigValidator::InavlidKeyError);
    // The builder can be reused: changing a setting and calling build again gives a validator that
    // passes unknown keys through as Raw.
    b.setAllowUnknownKeys(true);
    EXPECT_EQ(b.build()->validate("OTHER", "1")->type(), type::Raw);
}

TEST(SettingsValidatorTest, AddingFixedValuesReplacesEqualTexts) {
    ValidatorBuilder b;
    b.addFixedValues("K", {{"a", 1, 1}, {"b", 2, 1}});
    // A second addFixedValues for the same key merges with the first. An equal text ("a") takes
    // the new value 5, and a new text ("c") is added.
    b.addFixedValues("K", {{"a", 5, 1}, {"c", 3, 1}});
    auto v = b.build();
    EXPECT_EQ(v->validate("K", "a")->intValue(), 5);
    EXPECT_EQ(v->validate("K", "c")->intValue(), 3);
}

// The third argument of addMapping makes a mapping case-sensitive when true. Lookup prefers the
// most recently added mapping that matches.
TEST(SettingsKeyMapperTest, LatestMappingWinsAndCaseRules) {
    KeyMapperBuilder b;
    b.addMapping("name", "FIRST", false);
    b.addMapping("NAME", "SECOND", true);
    b.addMapping("Name", "THIRD", false);
    auto chain = b.build();
    // "nAmE" matches both case-ignoring mappings, and THIRD was added last. The second member of
    // the pair reports that a mapping applied.
    EXPECT_EQ(chain->map("nAmE"), std::make_pair(std::string("THIRD"), true));
    KeyMapperBuilder exact;
    exact.addMapping("name", "FIRST", false);
    exact.addMapping("NAME", "SECOND", true);
    auto e = exact.build();
    EXPECT_EQ(e->map("NAME").first, "SECOND");
    // SECOND is case-sensitive and does not match "Name", so the earlier, case-ignoring FIRST
    // applies.
    EXPECT_EQ(e->map("Name").first, "FIRST");
    // A key with no mapping comes back unchanged, paired with false.
    EXPECT_EQ(e->map("other"), std::make_pair(std::string("other"), false));
}

// --- contexts --------------------------------------------------------------

class SettingsContextTest : public ::testing::Test {
protected:
    // The validator accepts only the four exact INSTALL_SILENT spellings and integer COUNT values.
    // The mapper turns any spelling of INSTALL_SILENT into the upper-case key before validation.
    void SetUp() override {
        ValidatorBuilder b;
        b.addFixedValues("INSTALL_SILENT",
                         {{"Enable", 1, 1}, {"Disable", 0, 1}, {"1", 1, 1}, {"0", 0, 1}});
        b.addTypeKey("COUNT", type::Int);
        validator = b.build();
        KeyMapperBuilder m;
        m.addMapping("INSTALL_SILENT", "INSTALL_SILENT", false);
        mapper = m.build();
    }
    std::unique_ptr<ConfigValidator> validator;
    std::unique_ptr<KeyMapperChain> mapper;
    Context context;
};

TEST_F(SettingsContextTest, MappedValidatedAndLaterLinesWin) {
    // The lower-case key is mapped before it is validated. The second COUNT line overrides the
    // first, so 0x2 gives 2 and only two keys remain.
    context.parseString("install_silent=1\nCOUNT=1\nCOUNT=0x2", validator.get(), mapper.get(),
                        true, false);
    EXPECT_EQ(context.config().getInt("INSTALL_SILENT"), 1);
    EXPECT_EQ(context.config().getInt("COUNT"), 2);
    EXPECT_EQ(context.config().keys().size(), 2u);
}

TEST_F(SettingsContextTest, StopOnErrorLeavesTheConfigurationUntouched) {
    context.parseString("COUNT=1", validator.get(), mapper.get(), true, false);
    EXPECT_EQ(codeOf([&] {
                  // Line index 2, "enable", matches none of the exact spellings. With stopOnError
                  // the parse throws 313 and never reaches X.
                  context.parseString("COUNT=5\nINSTALL_SILENT=0\nINSTALL_SILENT=enable\nX=1",
                                      validator.get(), mapper.get(), true, false);
              }),
              313);
    // Error lines are zero-based, and the whole failed parse is discarded, so COUNT keeps 1 from
    // the earlier parse.
    EXPECT_EQ(context.errorLines(), std::vector<std::size_t>{2});
    EXPECT_EQ(context.config().getInt("COUNT"), 1);
    EXPECT_EQ(context.config().keys().size(), 1u);
}

TEST_F(SettingsContextTest, WithoutStopOnErrorGoodLinesStayAndEveryErrorIsRecorded) {
    EXPECT_EQ(codeOf([&] {
                  context.parseString("COUNT=5\nUNKNOWN=1\nINSTALL_SILENT=enable\nFLAG\n"
                                      "INSTALL_SILENT=Enable",
                                      validator.get(), mapper.get(), false, false);
              }),
              313);
    EXPECT_EQ(context.errorLines(), (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(context.config().getInt("COUNT"), 5);
    // The value keeps the spelling it was given.
    EXPECT_STREQ(context.config().getString("INSTALL_SILENT"), "Enable");
    // A clean parse clears the lines.
    context.parseString("COUNT=6", validator.get(), mapper.get(), true, false);
    EXPECT_TRUE(context.errorLines().empty());
}

TEST_F(SettingsContextTest, SystemConfigPathIsUnderCommonAppData) {
    // Only the context is needed to get this path; nothing has to be parsed first.
    EXPECT_EQ(context.systemConfigPath(), "C:\\ProgramData\\Corvid\\Kova\\kova.settings.cfg");
}

// --- the function table ----------------------------------------------------

class SettingsApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets two contexts made through the function table, and TearDown destroys both.
        // Any extra context a test creates must be destroyed by that test.
        a = api.createContext();
        b = api.createContext();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }
    void TearDown() override {
        api.destroyContext(a);
        api.destroyContext(b);
    }
    const settings::settings_api api = settings::getSettingsApi();
    settings::ContextHandle a = nullptr;
    settings::ContextHandle b = nullptr;
};

TEST_F(SettingsApiTest, NullArgumentsGive300) {
    const char* text = nullptr;
    bool flag = false;
    int n = 0;
    // Null handles, null keys, null outputs, null text and an empty file path all give 300.
    // Destroying or freeing a null handle returns 0.
    EXPECT_EQ(api.getString(nullptr, "K", &text), 300);
    EXPECT_EQ(api.getString(a, nullptr, &text), 300);
    EXPECT_EQ(api.getInt(a, "K", nullptr), 300);
    EXPECT_EQ(api.parseString(a, nullptr, nullptr, nullptr, true, false), 300);
    EXPECT_EQ(api.parseFile(a, "", nullptr, nullptr, true, false), 300);
    EXPECT_EQ(api.isEqual(a, nullptr, &flag), 300);
    EXPECT_EQ(api.addKeyMapping(nullptr, "a", "b", false), 300);
    EXPECT_EQ(api.destroyContext(nullptr), 0);
    EXPECT_EQ(api.freeValidator(nullptr), 0);
    // With valid arguments, the missing key is reported as 303, so the null checks do not hide the
    // lookup.
    EXPECT_EQ(api.getInt(a, "K", &n), 303);
}

TEST_F(SettingsApiTest, KeysWithoutValueAndGetters) {
    // The last argument allows keys without a value, so NO_VERIFY is stored with no value.
    ASSERT_EQ(api.parseString(a, "NO_VERIFY\nN=010\nD=2.5\nS=text", nullptr, nullptr, true, true),
              0);
    bool flag = false;
    const char* text = nullptr;
    int n = 0;
    double d = 0;
    // A key without a value reads as true through getBool but fails with 301 through getString.
    EXPECT_EQ(api.getBool(a, "NO_VERIFY", &flag), 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(api.getString(a, "NO_VERIFY", &text), 301);
    EXPECT_EQ(api.getInt(a, "N", &n), 0);
    // The raw text "010" is read with the octal rule.
    EXPECT_EQ(n, 8);
    EXPECT_EQ(api.getDouble(a, "D", &d), 0);
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_EQ(api.getInt(a, "S", &n), 302);
    EXPECT_EQ(api.getString(a, "S", &text), 0);
    EXPECT_STREQ(text, "text");
}

TEST_F(SettingsApiTest, ParseErrorsAndErrorLines) {
    // "=3" at line index 2 has an empty key, so with stopOnError the parse returns 313 and its
    // entries are discarded.
    EXPECT_EQ(api.parseString(a, "A=1\nB=2\n=3\nC=4", nullptr, nullptr, true, false), 313);
    const std::size_t* lines = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(api.getErrorLines(a, &lines, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(lines[0], 2u);
    bool empty = false;
    // The earlier A=1 and B=2 lines were not kept, so the context is empty.
    EXPECT_EQ(api.isEmpty(a, &empty), 0);
    EXPECT_TRUE(empty);
    // Text that fails the UTF-8 check is refused as a whole with 314.
    EXPECT_EQ(api.parseString(a, "A=\xe9x", nullptr, nullptr, true, false), 314);
}

TEST_F(SettingsApiTest, MergeRemoveEqualAndEnumerate) {
    // After these parses, a holds A (no value), B=1 and C=x, and b holds A (no value) and B=2.
    api.parseString(a, "A\nB=1\nC=x", nullptr, nullptr, true, true);
    api.parseString(b, "A\nB=2", nullptr, nullptr, true, true);
    bool equal = true;
    EXPECT_EQ(api.isEqual(a, b, &equal), 0);
    EXPECT_FALSE(equal);
    // A failed removal leaves the configuration as it was.
    settings::ContextHandle copy = api.createContext();
    // This third context is not handled by TearDown, so it is destroyed explicitly at the end of
    // this block.
    ASSERT_EQ(api.parseString(copy, "A\nB=1\nC=x", nullptr, nullptr, true, true), 0);
    EXPECT_EQ(api.removeKey(a, "missing"), 303);
    EXPECT_EQ(api.isEqual(a, copy, &equal), 0);
    EXPECT_TRUE(equal);
    api.destroyContext(copy);
    EXPECT_EQ(api.removeKey(a, "C"), 0);
    EXPECT_EQ(api.isEqual(a, b, &equal), 0);
    EXPECT_FALSE(equal);  // B differs
    // merge copies b's entries into a, so B becomes 2 and a now equals b.
    EXPECT_EQ(api.merge(a, b), 0);
    EXPECT_EQ(api.isEqual(a, b, &equal), 0);
    EXPECT_TRUE(equal);

    std::vector<std::string> seen;
    // The callback receives the handle, the total key count, a zero-based index, the key, and the
    // user pointer passed to enumerate.
    auto collect = [](settings::ContextHandle, std::size_t count, std::size_t index,
                      const char* key, void* user) {
        auto* out = static_cast<std::vector<std::string>*>(user);
        out->push_back(std::to_string(index) + "/" + std::to_string(count) + " " + key);
    };
    EXPECT_EQ(api.enumerate(a, collect, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"0/2 A", "1/2 B"}));
}

TEST_F(SettingsApiTest, EqualityComparesTypedValues) {
    // The builder is freed right after buildValidator, and the built validator is still used
    // afterwards.
    settings::ValidatorBuilderHandle vb = api.createValidatorBuilder();
    api.addIntKey(vb, "N");
    api.setAllowUnknownKeys(vb, true);
    settings::ValidatorHandle v = nullptr;
    ASSERT_EQ(api.buildValidator(vb, &v), 0);
    api.freeValidatorBuilder(vb);
    api.parseString(a, "N=010", v, nullptr, true, false);
    // Both texts parse as the integer 8 because N is an Int key.
    api.parseString(b, "N=8", v, nullptr, true, false);
    bool equal = false;
    EXPECT_EQ(api.isEqual(a, b, &equal), 0);
    EXPECT_TRUE(equal);  // integers compare by value
    api.parseString(a, "R=010", v, nullptr, true, false);
    // R is not a declared key, so it is stored as Raw and compared by its text.
    api.parseString(b, "R=8", v, nullptr, true, false);
    EXPECT_EQ(api.isEqual(a, b, &equal), 0);
    EXPECT_FALSE(equal);  // raw texts compare as text
    api.freeValidator(v);
}

TEST_F(SettingsApiTest, SaveAndReadBack) {
    // ScratchFolder gives both a Windows-style path and a host path for the same file.
    config_test::ScratchFolder dir;
    api.parseString(a, "b=2\nA=1\na=3", nullptr, nullptr, true, false);
    const std::string path = dir.windows("x\\saved.cfg");
    EXPECT_EQ(api.saveToFile(a, path.c_str()), 0);
    // The x folder is created. Keys are written in byte order ("A" before "a" before "b") with LF
    // line ends, because this is a new file.
    EXPECT_EQ(config_test::readHost(dir.host("x\\saved.cfg")), "A=1\na=3\nb=2\n");
    EXPECT_EQ(api.parseFile(b, path.c_str(), nullptr, nullptr, true, false), 0);
    bool equal = false;
    EXPECT_EQ(api.isEqual(a, b, &equal), 0);
    EXPECT_TRUE(equal);
    // A file that does not exist gives 304.
    EXPECT_EQ(api.parseFile(b, dir.windows("none.cfg").c_str(), nullptr, nullptr, true, false), 304);
}

}  // namespace
