// The JSON reader that the recording and the history share: strict JSON within its bounds,
// and only the leniencies a reader asks for.
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace qtc::platform {
namespace {

JsonRules Strict() {
    JsonRules rules;
    rules.max_depth = 2;
    rules.max_array_items = 3;
    return rules;
}

JsonRules Lenient() {
    JsonRules rules;
    rules.max_depth = 3;
    rules.duplicate_names = true;
    rules.raw_controls = true;
    rules.loose_numbers = true;
    return rules;
}

TEST(JsonReaderTest, EachLeniencyAndBoundIsTheReadersOwn) {
    const struct {
        std::string text;
        bool strict;   // read under Strict()
        bool lenient;  // under Lenient()
    } cases[] = {
        {R"({"a":[1,"x",true,]})", false, false},
        {R"( {"a":[1,"x",null]} )", true, true},
        {"{\"a\":1}\n", true, true},
        {R"({"a":[1,2,3,4]})", false, true},  // more items than the bound
        {R"({"a":[[1]]})", false, true},      // deeper than the bound
        {R"({"a":[[[1]]]})", false, false},
        {R"({"a":{"b":{}}})", false, true},
        {R"({"a":1,"a":2})", false, true},
        {"{\"a\":\"x\ty\"}", false, true},
        {R"({"a":+1})", false, true},
        {R"({"a":01})", false, true},
        {R"({"a":1.})", false, true},
        {R"({"a":1e})", false, false},
        {R"({"a":-0.5e+3})", true, true},
        {R"({"a":"\ud83d"})", false, false},  // a high surrogate alone
        {R"({"a":"\ude00"})", false, false},  // a low one
        {R"({"a":"\ud83d\u0041"})", false, false},
        {R"({"a":"\x"})", false, false},
        {R"({"a":"open)", false, false},
        {R"({"a":1} x)", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReadJson(c.text, Strict()).has_value(), c.strict);
        EXPECT_EQ(ReadJson(c.text, Lenient()).has_value(), c.lenient);
    }
}

TEST(JsonReaderTest, ValuesKeepTheirTextTypeAndOrder) {
    const auto value =
        ReadJson(R"({"s":"Pr\u00fcfung \ud83d\ude00 \"q\"","n":-12.50,"t":true,"f":false,"z":null,)"
                 R"("a":["x",2],"o":{"k":"v"},"d":1,"d":2})",
                 Lenient());
    ASSERT_TRUE(value);
    ASSERT_TRUE(value->Is(JsonValue::Type::kObject));
    ASSERT_EQ(value->members.size(), 9u);
    EXPECT_EQ(value->members[0].name, "s");
    EXPECT_EQ(value->Member("s")->text,
              "Pr\xc3\xbc"
              "fung \xf0\x9f\x98\x80 \"q\"");
    EXPECT_EQ(value->Member("n")->text, "-12.50");
    EXPECT_TRUE(value->Member("t")->Is(JsonValue::Type::kTrue));
    EXPECT_TRUE(value->Member("f")->Is(JsonValue::Type::kFalse));
    EXPECT_TRUE(value->Member("z")->Is(JsonValue::Type::kNull));
    ASSERT_EQ(value->Member("a")->items.size(), 2u);
    EXPECT_TRUE(value->Member("a")->items[1].Is(JsonValue::Type::kNumber));
    EXPECT_EQ(value->Member("o")->Member("k")->text, "v");
    EXPECT_EQ(value->Member("d")->text, "2");  // the last of a name given twice
    EXPECT_EQ(value->Member("missing"), nullptr);
}

// A file may hold anything: nesting far past the bound ends the read, not the stack.
TEST(JsonReaderTest, NestingFarPastTheBoundIsRefused) {
    EXPECT_FALSE(ReadJson(std::string(200000, '['), Lenient()));
    EXPECT_FALSE(ReadJson("{\"a\":" + std::string(200000, '{'), Strict()));
}

}  // namespace
}  // namespace qtc::platform
