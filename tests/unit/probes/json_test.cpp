#include "probes/src/json.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "probes/src/number.hpp"
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;

ordered_json parsed(std::string_view text) { return *parse_json_text(text); }

// The kind of every value of a tree, depth first: what a dump does not tell
// apart (an unsigned 0 from a signed 0, 1.0 from 1).
std::string kinds(const ordered_json& value) {
  std::string out = std::to_string(static_cast<int>(value.type()));
  if (value.is_structured())
    for (const auto& member : value) out += kinds(member);
  return out;
}

// Both readers (the tree of every caller and the helper's document) read
// what the library's own reader reads: the same values of the same kinds,
// member order and repeated names included; and refuse what it refuses.
TEST(JsonReader, ReadsWhatTheLibrarysReaderReads) {
  const std::string many_keys = [] {
    std::string text = "{";
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i % 40) + "\":[" + std::to_string(i) + "],";
    return text + "\"end\":{}}";
  }();
  for (const std::string& text : std::vector<std::string>{
           "null", "true", " false ", "0", "-0", "-7", "18446744073709551615", "18446744073709551616",
           "-9223372036854775808", "-9223372036854775809", "1.5e3", "-0.0", "1.0", "1E+2",
           // doubles the library's own conversion gets wrong in the last place
           "-1.2659966449398573e+38", "9.6972869370578432e+17", "2.2250738585072011e-308",
           "123456789012345678901234567890", "0.30000000000000004",
           // below the smallest double, and above the largest
           "4.9e-324", "2e-324", "1e-400", "-1e-400", "1.7976931348623159e308", "1e999",
           R"("a\u00e9\ud83d\ude00")", R"("\ud800")", R"("\udc00x")", "\"\x7f\"", "\"\t\"", R"("\u0000")",
           "\xEF\xBB\xBF[1]", "[1,2]  \n", "[]", "{}", "[1,[2,[3,{}]],{\"a\":[]}]", R"({"b":1,"a":2,"b":3})",
           R"({"a":{"b":{"c":[null,true,"x"]}}})", R"({"k\"ey":1,"k\u0022ey":2})",
           // repeated names with containers: the first place, the last value
           R"({"a":{"x":[1,2]},"b":2,"a":[3,{"y":4}]})", R"({"a":[1],"a":{"b":{"c":1},"b":[2]},"c":0})", many_keys,
           "[1,]", "{\"a\"}", "[1] x", "", "   ", "[", "{\"a\":1", "01", "1.", ".5", "+1", "-", "[1 2]", "nul",
           "\xEF\xBB[1]"}) {
    SCOPED_TRACE(text);
    const ordered_json library = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto tree = parse_json_text(text);
    const auto doc = parse_json_doc(text);
    if (library.is_discarded()) {
      EXPECT_FALSE(tree.has_value());
      EXPECT_FALSE(doc.has_value());
      continue;
    }
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(dump_json(*tree), dump_json(library));
    EXPECT_EQ(kinds(*tree), kinds(library));
    ASSERT_TRUE(doc.has_value());
    std::string written;
    append_json_value(written, &**doc);
    EXPECT_EQ(written, dump_json(library));
  }
}

// A key repeated in an object, its values containers: the member keeps the
// place of the first and takes the value of the last, in a small object and
// in one large enough to be looked up by hash; nothing of the values it
// replaced is left.
TEST(JsonReader, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
  std::string large = "{";
  std::string large_want = "{";
  for (int i = 0; i < 100; ++i) {
    large += "\"k" + std::to_string(i) + "\":{\"old\":[" + std::to_string(i) + "]},";
    large_want += "\"k" + std::to_string(i) + "\":" + (i % 3 == 0 ? "[" + std::to_string(i) + ",{}]" : "{\"old\":[" + std::to_string(i) + "]}") + (i == 99 ? "" : ",");
  }
  for (int i = 0; i < 100; i += 3) large += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + ",{}],";
  large.back() = '}';
  large_want += "}";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":{"x":[1,2]},"b":2,"a":[3,{"y":4}]})", R"({"a":[3,{"y":4}],"b":2})"},
      {R"({"a":[1],"a":{"b":{"c":1},"b":[2]},"c":0,"a":null})", R"({"a":null,"c":0})"},
      {R"({"a":[1],"a":{"b":{"c":1},"b":[2]},"c":0})", R"({"a":{"b":[2]},"c":0})"},
      {R"([{"k":{"deep":[[1]]},"k":[]},{"k":1}])", R"([{"k":[]},{"k":1}])"},
      {large, large_want},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto tree = parse_json_text(text);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(dump_json(*tree), want);
    const auto doc = parse_json_doc(text);
    ASSERT_TRUE(doc.has_value());
    std::string written;
    append_json_value(written, &**doc);
    EXPECT_EQ(written, want);
  }
}

TEST(JsonReader, NestingUpToTheLimitAndNoFurther) {
  for (const std::size_t depth : {std::size_t{1}, kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1}) {
    SCOPED_TRACE(depth);
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(parse_json_text(text).has_value(), depth <= kMaxJsonDepth);
    EXPECT_EQ(parse_json_doc(text).has_value(), depth <= kMaxJsonDepth);
  }
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(parse_json_document(deep).error(), "nested deeper than 256 levels");
  EXPECT_EQ(parse_json_document("\xff").error(), "not UTF-8 text");
  EXPECT_EQ(parse_json_document(std::string_view("[1]\0", 4)).error(), "not JSON");
  // No limit asked for: any depth, read and taken apart without recursion.
  const auto unlimited = parse_json_text(deep, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(unlimited.has_value());
  std::size_t levels = 0;
  for (const ordered_json* at = &*unlimited; at->is_array(); at = at->empty() ? nullptr : &(*at)[0]) {
    ++levels;
    if (at->empty()) break;
  }
  EXPECT_EQ(levels, 5000u);
}

TEST(JsonReader, DismantleLeavesNullAndADocIsDroppedWhole) {
  const std::string deep_and_wide = [] {
    // Deeper than the levels dismantle_json keeps, with members at each.
    std::string text;
    for (int i = 0; i < 200; ++i) text += "[1,{\"a\":[2,3]},";
    text += "[]";
    for (int i = 0; i < 200; ++i) text += "]";
    return text;
  }();
  for (const std::string& text :
       {std::string("1"), std::string("[]"), std::string("[[[[]]]]"),
        std::string("[1,[2,[3,{}]],{\"a\":[{\"b\":[1,2]}]},\"x\"]"), std::string(R"({"a":{"b":{}},"c":[[],[1]]})"),
        deep_and_wide}) {
    SCOPED_TRACE(text);
    ordered_json tree = parsed(text);
    dismantle_json(tree);
    EXPECT_TRUE(tree.is_null());
    auto doc = parse_json_doc(text);
    ASSERT_TRUE(doc.has_value());
    JsonDoc moved = std::move(*doc);
    EXPECT_TRUE((**doc).is_null());
    std::string written;
    append_json_value(written, &*moved);
    EXPECT_EQ(written, dump_json(parsed(text)));
    moved = std::move(*parse_json_doc("[1]"));
    written.clear();
    append_json_value(written, &*moved);
    EXPECT_EQ(written, "[1]");
  }
  EXPECT_FALSE(parse_json_doc("[1,").has_value());
  EXPECT_EQ(read_json_doc("[1,").error(), "not JSON");
}

// A document's values read by the same rules as a tree's.
TEST(JsonReader, DocumentMembersByTheTreesRules) {
  const auto doc = parse_json_doc(R"({"u": 7, "big": 18446744073709551615, "neg": -5, "f": 2.5, "s": "x",
                                      "n": null, "a": [1]})");
  ASSERT_TRUE(doc.has_value());
  const ordered_json tree = parsed(R"({"u": 7, "big": 18446744073709551615, "neg": -5, "f": 2.5, "s": "x",
                                       "n": null, "a": [1]})");
  for (const char* key : {"u", "big", "neg", "f", "s", "n", "a"}) {
    SCOPED_TRACE(key);
    const auto* member = doc_member(**doc, key);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(doc_int64(*member), json_int64(tree[key]));
    EXPECT_EQ(doc_uint64(*member), json_uint64(tree[key]));
    EXPECT_EQ(doc_number(*member), json_number(tree[key]));
  }
  EXPECT_EQ(doc_member(**doc, "absent"), nullptr);
  EXPECT_EQ(doc_member(*doc_member(**doc, "a"), "0"), nullptr);
  std::string written;
  append_json_value(written, nullptr);
  EXPECT_EQ(written, "null");
}

// This thread's processor time for one run of `work`: what a loaded machine
// does to the wall clock does not count.
double cpu_seconds(const std::function<void()>& work) {
  timespec begin{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
  work();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - begin.tv_sec) + (end.tv_nsec - begin.tv_nsec) / 1e9;
}

// `count` members made of `member` ("{n}" the member's number), between
// `before` and `after`, with `separator` between them.
std::string answer_of(std::string_view before, std::string_view member, std::string_view after, int count,
                      std::string_view separator = ",") {
  std::string out(before);
  for (int n = 0; n < count; ++n) {
    if (n != 0) out += separator;
    std::string one(member);
    if (const auto at = one.find("{n}"); at != std::string::npos) one.replace(at, 3, std::to_string(n));
    out += one;
  }
  return out + std::string(after);
}

// Every reader of outside text (the tree of every caller; the document each
// tool's reader reads through), given an answer of very many members of about
// 64 KB and one sixteen times as large (1 MB). A cost that grows with the size
// makes the larger cost about 16 times as much processor time; one that grows
// with the square of the members (a key looked up among the members read so
// far, a copy of all that was read for each member) 256 times. The bound is
// the geometric middle, 64: a factor of 4 either way. Processor time per byte
// is not constant: the small answer's work fits in the processor's caches and
// the large one's does not (a bare copy of the large text took 10 to 150 times
// as long as one of the small on a loaded machine, not 16), and a loaded
// machine slows some runs; sizes this far apart leave room for both, and the
// least time of several runs of each, taken in turns, is what counts.
TEST(ReadersOfOutsideText, TimeGrowsWithTheSizeNotItsSquare) {
  struct Case {
    const char* name;
    std::string_view before, member, after, separator;
    std::function<std::size_t(std::string_view)> read;  // what it read, so nothing is skipped
  };
  const Case cases[] = {
      {"tree of an object", "{", R"("{n}":{})", "}", ",",
       [](std::string_view text) { return parse_json_text(text)->size(); }},
      {"smartctl", R"({"device":{"name":"/dev/sda"},)", R"("m{n}":0)", R"(,"smart_status":{"passed":true}})", ",",
       [](std::string_view text) {
         std::string record;
         append_drive_health(record, parse_smart_json(text)->record);
         return record.size();
       }},
      {"vtysh bgp", R"({"ipv4Unicast":{"peers":{)", R"("{n}":{})", "}}}", ",",
       [](std::string_view text) { return parse_bgp_summary(text).size(); }},
      {"vtysh ospf", R"({"neighbors":{)", R"("{n}":{})", "}}", ",",
       [](std::string_view text) { return parse_ospf_neighbors(text).size(); }},
      {"birdc", "", "p{n} BGP t up", "\n", "\n", [](std::string_view text) { return parse_bird_protocols(text).size(); }},
  };
  constexpr std::size_t kSmallBytes = 64'000;
  constexpr int kGrowth = 16;
  constexpr double kBound = 64;  // between kGrowth and its square
  constexpr int kRounds = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As many members as make about 64 KB, and sixteen times as many.
    const std::size_t member_bytes = answer_of("", c.member, "", 1000, c.separator).size() / 1000;
    const int small_count = static_cast<int>(kSmallBytes / member_bytes);
    const std::string small = answer_of(c.before, c.member, c.after, small_count, c.separator);
    const std::string large = answer_of(c.before, c.member, c.after, kGrowth * small_count, c.separator);
    ASSERT_GT(c.read(small), 0u);
    std::size_t read = 0;
    double small_seconds = std::numeric_limits<double>::infinity();
    double large_seconds = std::numeric_limits<double>::infinity();
    // A round that meets the bound ends the case: a reader that grows with
    // the square of its members never does.
    for (int round = 0; round < kRounds && !(large_seconds < kBound * small_seconds); ++round) {
      small_seconds = std::min(small_seconds, cpu_seconds([&] { read = c.read(small); }));
      large_seconds = std::min(large_seconds, cpu_seconds([&] { read = c.read(large); }));
    }
    EXPECT_GT(read, 0u);
    EXPECT_LT(large_seconds, kBound * small_seconds) << small_seconds << " s for " << small.size() << " bytes, "
                                                     << large_seconds << " s for " << large.size();
  }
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
