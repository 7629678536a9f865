#pragma once
// JSON text from outside (files, command output, network answers): the
// hardened reader and the writer that never throws. A text is read (by the
// library's reader, which keeps its own stack, so any depth reads without
// recursion) into a document held in one arena, whose objects find a key by
// its hash; a caller's tree is built from it with every container sized
// once. Reading costs time in proportion to the text, however many members
// an object has, and no member is copied on the way.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace boost::json {
class value;
}  // namespace boost::json

namespace lorquin {

// Deeper nesting than this is not a document anyone here writes.
inline constexpr std::size_t kMaxJsonDepth = 256;
// One JSON value with only JSON whitespace around it; none when the text is
// not valid UTF-8, not JSON, or nested deeper than max_depth. A key repeated
// in an object keeps the place of its first and the value of its last:
//   {"a":{"x":1},"b":2,"a":[3]} -> {"a":[3],"b":2}
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// The member `key` of an object from outside; null when the value is not an
// object or has no such member.
const nlohmann::ordered_json& member_or_null(const nlohmann::ordered_json& object, std::string_view key);
// The same member, or nothing.
const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& object, std::string_view key);
// The member `key` when it is a string, or nothing.
std::optional<std::string> json_get_str(const nlohmann::ordered_json& object, std::string_view key);
// The value when it is a number, or nothing.
std::optional<double> json_number(const nlohmann::ordered_json& value);

// ---- Member readers. Data from outside may hold any kind of value where a
// boolean, a text or an integer is expected; a value of another kind reads as
// absent, and no reader throws.

// True only for the JSON boolean true: 1, "true", null and absent are false.
bool json_is_true(const nlohmann::ordered_json& value);
// The text of a string value, without a copy; nothing for any other value.
const std::string* json_string(const nlohmann::ordered_json& value);
// The text, or `fallback` when the value is not a string.
std::string json_string_or(const nlohmann::ordered_json& value, std::string_view fallback = {});
// The member `key` when it is a string, without a copy; nothing when the value
// is not an object, has no such member or the member is not a string.
const std::string* json_member_string(const nlohmann::ordered_json& object, std::string_view key);
// The member's text, or `fallback`: {"a":"x"},"a" -> "x"; {"a":1},"a" -> fallback.
std::string json_member_string_or(const nlohmann::ordered_json& object, std::string_view key,
                                  std::string_view fallback = {});
// A JSON integer that a signed 64-bit number holds exactly; nothing for any
// other value. The one rule of every integer read here: nothing saturates and
// nothing is truncated, so a caller that wants a default says which.
//   -5 -> -5, 7 -> 7, 7.0 -> nothing, 18446744073709551615 -> nothing, "7" -> nothing
std::optional<std::int64_t> json_int64(const nlohmann::ordered_json& value);
// A JSON integer that is not negative (0 to 2^64-1); nothing for any other value.
//   0 -> 0, 18446744073709551615 -> itself, -1 -> nothing, 1.5 -> nothing
std::optional<std::uint64_t> json_uint64(const nlohmann::ordered_json& value);
// The same, with the reason when the text is none: "not UTF-8 text", "nested
// deeper than 256 levels" or "not JSON".
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> parse_json_document(
    std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Empties `value` from its last leaf up, allocating nothing, and leaves it
// null. The tree's own destructor allocates a list of every member of a
// container to tear it down, and a destructor that fails to allocate ends
// the process: a partial tree is emptied this way instead, even with memory
// exhausted. The way down is remembered for a bounded number of levels, so
// the cost is that of the tree's size for any depth the reader allows.
//   [[1, 2], {"a": []}] -> null
void dismantle_json(nlohmann::ordered_json& value) noexcept;

// ---- Documents from outside held whole (tool answers in the helper).

// A document read from outside into one arena: objects keep their members in
// the order read and find a key by its hash, so reading and looking up cost
// time in proportion to the text, and dropping a document (also while a
// failure unwinds with memory exhausted) frees the arena's few blocks and
// allocates nothing. The values are Boost.JSON's; only the .cpp files that
// read them include <boost/json/value.hpp>. Numbers keep the kinds a tree
// gives them: an integer without a sign is a uint64, one with a sign an
// int64, any other number a double.
class JsonDoc {
 public:
  struct Arena;
  explicit JsonDoc(std::unique_ptr<Arena> arena) noexcept;
  JsonDoc(JsonDoc&& other) noexcept;
  JsonDoc& operator=(JsonDoc&& other) noexcept;
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;
  ~JsonDoc();

  // The document's value (null once moved from); what it holds lives as
  // long as the document.
  [[nodiscard]] const boost::json::value& operator*() const noexcept;
  const boost::json::value* operator->() const noexcept { return &**this; }

 private:
  std::unique_ptr<Arena> arena_;
};

// One JSON value with only JSON whitespace around it, with the reason when
// the text is none, as parse_json_document gives it.
[[nodiscard]] std::expected<JsonDoc, std::string> read_json_doc(std::string_view text,
                                                                std::size_t max_depth = kMaxJsonDepth);
// The same, or nothing.
[[nodiscard]] std::optional<JsonDoc> parse_json_doc(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The member readers above, for a document's values, by the same rules.
// (Named apart: a tree would otherwise be weighed for a conversion to a
// document value wherever json.hpp alone is included.)
const boost::json::value* doc_member(const boost::json::value& object, std::string_view key);
std::optional<std::int64_t> doc_int64(const boost::json::value& value);
std::optional<std::uint64_t> doc_uint64(const boost::json::value& value);
std::optional<double> doc_number(const boost::json::value& value);

// ---- Answers taken while they are read (tool answers in the helper).

// The kinds of value a reader meets; numbers as the document keeps them.
enum class JsonKind : std::uint8_t {
  null,
  boolean,
  int64,
  uint64,
  number,
  string,
  array,
  object,
};

// A leaf as the reader meets it (the kind says which member holds it); for
// a container, only its kind.
struct JsonLeaf {
  JsonKind kind = JsonKind::null;
  bool boolean = false;
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
  double number = 0;
  std::string_view string;  // valid during the call that gives it
};

// The member readers above, for a leaf, by the same rules.
std::optional<std::int64_t> leaf_int64(const JsonLeaf& value);
std::optional<std::uint64_t> leaf_uint64(const JsonLeaf& value);
std::optional<double> leaf_number(const JsonLeaf& value);

// What a reader of a text is told, in the text's order. A repeated name is
// told with the place of its first (0 for an object's first name): its value
// replaces the earlier one there, as the document keeps it.
class JsonEvents {
 public:
  virtual void leaf(const JsonLeaf& value) = 0;
  // A container opens; false skips it whole (nothing more is told of it,
  // not even its end), at the cost of reading it and nothing more.
  virtual bool open(JsonKind kind) = 0;
  virtual void key(std::string_view name, std::size_t place, bool repeated) = 0;
  virtual void close() = 0;
  // Whether the reader wants nothing more of the text (it keeps no more than
  // a bound allows): the read ends at once. Asked after each event.
  [[nodiscard]] virtual bool stopped() const { return false; }

 protected:
  JsonEvents() = default;
  JsonEvents(const JsonEvents&) = default;
  JsonEvents& operator=(const JsonEvents&) = default;
  ~JsonEvents() = default;
};

// Reads `text` as read_json_doc does, telling `events` each value instead of
// keeping it: what the reader keeps is its own. On failure (the reason as
// read_json_doc gives it) events may have been told part of the text; a
// reader that stopped the read fails it with kJsonReadStopped.
inline constexpr std::string_view kJsonReadStopped = "read no further: its reader stopped";
[[nodiscard]] std::expected<void, std::string> read_json_events(std::string_view text, JsonEvents& events,
                                                                std::size_t max_depth = kMaxJsonDepth);

// Copies one value, told event by event, as compact JSON appended to a text:
// byte for byte what append_json_value writes for the document's value (a
// repeated name keeps its first place and its last value).
//   {"a":[1, 2.50],"b":"x","a":null} -> {"a":null,"b":"x"}
class JsonCopier {
 public:
  // Starts a copy at the end of `out`, which must outlive it.
  void start(std::string& out);
  // Each is true once the value is whole.
  bool leaf(const JsonLeaf& value);
  void open(JsonKind kind);
  void key(std::string_view name, std::size_t place, bool repeated);
  bool close();
  // The kind (and the leaf) of the value copied.
  [[nodiscard]] const JsonLeaf& top() const noexcept { return top_; }

 private:
  struct Open {
    bool object = false;
    bool repeated = false;
    std::size_t start = 0;         // where its bracket is
    std::size_t count = 0;         // members written
    std::size_t member_start = 0;  // of the member being written
    std::size_t place = 0;
    // Of an object's members by place, where each one's text lies.
    std::vector<std::pair<std::size_t, std::size_t>> members;
  };
  void before_value();
  void after_value();
  void room_for(std::size_t more);

  std::string* out_ = nullptr;
  std::vector<Open> open_;
  JsonLeaf top_;
};

// Walks a text by the places of the values its reader wants. A place is a
// node, a small number of the reader's own (the root is 0); the reader says
// which node each member or element is, and what to do with a value there:
// walk its members, copy it whole, or skip it. Skipped values cost the
// reading and nothing more.
class JsonWalker : public JsonEvents {
 public:
  static constexpr int kRoot = 0;
  static constexpr int kSkip = -1;
  enum class Take : std::uint8_t {
    skip,  // nothing of it is told
    walk,  // its members and elements are told
    copy,  // copied whole
  };

  void leaf(const JsonLeaf& value) final;
  bool open(JsonKind kind) final;
  void key(std::string_view name, std::size_t place, bool repeated) final;
  void close() final;

 protected:
  JsonWalker() = default;
  JsonWalker(const JsonWalker&) = delete;
  JsonWalker& operator=(const JsonWalker&) = delete;
  ~JsonWalker() = default;

  // The node of a member of a walked object (kSkip: none wanted).
  virtual int member(int object, std::string_view name, std::size_t place, bool repeated) = 0;
  // The node of each element of a walked array.
  virtual int element(int /*array*/) { return kSkip; }
  // What to do with a value of `kind` at `node` (never kSkip).
  virtual Take take(int node, JsonKind kind) = 0;
  // Where a value taken as a copy goes: appended to this text.
  virtual std::string& copy_into(int node) = 0;
  // A copy is whole: it began at `from` of that text.
  virtual void copied(int /*node*/, const JsonLeaf& /*value*/, std::size_t /*from*/) {}
  // A walked container ends.
  virtual void closed(int /*node*/) {}

 private:
  struct Walked {
    int node;
    bool object;
  };
  int next_node();
  void begin_copy(int node);
  void end_copy();

  std::vector<Walked> walked_;
  int pending_ = kRoot;  // the node of the member named last
  int copying_ = kSkip;  // the node being copied
  std::size_t copy_from_ = 0;
  JsonCopier copier_;
};

// A number for a JSON file: the value, or null when it is not finite.
nlohmann::ordered_json finite_or_null(double value);
// Compact (indent < 0) or pretty JSON text. Strings that are not valid UTF-8
// are written with U+FFFD in place of the bad bytes; this never throws.
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

// Compact JSON appended to a text being built without a tree, byte for byte
// what dump_json writes for the same value; for the helper's files of
// thousands of members:  -7 -> -7,  "a\"b" -> "a\\\"b"
void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);
void append_json_string(std::string& out, std::string_view text);
// A document's value (null for nullptr), as dump_json writes the same value
// read into a tree:  {"a":[1,2.50,"x"]} -> {"a":[1,2.5,"x"]}
void append_json_value(std::string& out, const boost::json::value* value);

}  // namespace lorquin
