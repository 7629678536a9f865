#include "probes/src/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "probes/src/number.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;

ordered_json parsed(std::string_view text) { return *parse_json_text(text); }

// The reader builds its tree itself (so that a partial one can be taken
// apart without allocating); what it reads is what the library's own reader
// reads, member order and repeated names included.
TEST(JsonReader, ReadsWhatTheLibrarysReaderReads) {
  for (const std::string_view text :
       {"null", "true", " false ", "0", "-7", "18446744073709551615", "18446744073709551616", "1.5e3", "-0.0",
        R"("a\u00e9\ud83d\ude00")", "[]", "{}", "[1,[2,[3,{}]],{\"a\":[]}]", R"({"b":1,"a":2,"b":3})",
        R"({"a":{"b":{"c":[null,true,"x"]}}})", "[1,]", "{\"a\"}", "[1] x", "", "   ", "1e999", "[", "{\"a\":1"}) {
    SCOPED_TRACE(text);
    const ordered_json library = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto ours = parse_json_text(text);
    if (library.is_discarded()) {
      EXPECT_FALSE(ours.has_value());
      continue;
    }
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(dump_json(*ours), dump_json(library));
  }
}

TEST(JsonReader, DismantleLeavesNullAndADocIsEmptiedWhenDropped) {
  for (const std::string_view text :
       {"1", "[]", "[[[[]]]]", "[1,[2,[3,{}]],{\"a\":[{\"b\":[1,2]}]},\"x\"]", R"({"a":{"b":{}},"c":[[],[1]]})"}) {
    SCOPED_TRACE(text);
    ordered_json tree = parsed(text);
    dismantle_json(tree);
    EXPECT_TRUE(tree.is_null());
    auto doc = parse_json_doc(text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(**doc, parsed(text));
    JsonDoc moved = std::move(*doc);
    EXPECT_TRUE((**doc).is_null());
    EXPECT_EQ(*moved, parsed(text));
    moved = JsonDoc(parsed("[1]"));
    EXPECT_EQ(*moved, parsed("[1]"));
  }
  EXPECT_FALSE(parse_json_doc("[1,").has_value());
}

// Each value as the reader finds it in a parsed document, where a
// non-negative integer is stored unsigned, and as code builds it.
TEST(JsonMembers, IntegersHaveOneRule) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> int64;
    std::optional<std::uint64_t> uint64;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"7", 7, 7},
      {"-5", -5, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      // Beyond the signed range: no saturation, no wrap.
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"7.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[7]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ordered_json value = parsed(c.text);
    EXPECT_EQ(json_int64(value), c.int64) << c.text;
    EXPECT_EQ(json_uint64(value), c.uint64) << c.text;
  }
  EXPECT_EQ(json_uint64(ordered_json(std::int64_t{5})), 5u);
  EXPECT_EQ(json_int64(ordered_json(std::uint64_t{5})), 5);
}

TEST(JsonMembers, BooleansAndTexts) {
  const ordered_json object =
      parsed(R"({"yes": true, "no": false, "one": 1, "word": "true", "text": "x", "empty": "", "null": null})");
  struct Case {
    std::string key;
    bool is_true;
    const char* text;  // none when the member is not a string
  };
  const Case cases[] = {
      {"yes", true, nullptr},
      {"no", false, nullptr},
      {"one", false, nullptr},
      {"word", false, "true"},
      {"text", false, "x"},
      {"empty", false, ""},
      {"null", false, nullptr},
      {"absent", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_is_true(member_or_null(object, c.key)), c.is_true) << c.key;
    const std::string* text = json_member_string(object, c.key);
    ASSERT_EQ(text != nullptr, c.text != nullptr) << c.key;
    if (text) {
      EXPECT_EQ(*text, c.text) << c.key;
    }
    EXPECT_EQ(json_member_string_or(object, c.key, "?"), c.text ? c.text : "?") << c.key;
    EXPECT_EQ(json_string_or(member_or_null(object, c.key)), c.text ? c.text : "") << c.key;
    EXPECT_EQ(json_get_str(object, c.key), c.text ? std::optional<std::string>(c.text) : std::nullopt) << c.key;
  }
  // A value that is not an object has no members.
  for (const char* other : {"[\"text\"]", "\"text\"", "null", "3"}) {
    EXPECT_EQ(json_member_string(parsed(other), "text"), nullptr) << other;
    EXPECT_EQ(json_member_string_or(parsed(other), "text", "-"), "-") << other;
  }
}

TEST(Numbers, SignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"7s", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace lorquin
