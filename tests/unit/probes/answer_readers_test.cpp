// The readers of tool answers that take their records while the answer is
// read, against the readers they replaced, which read the whole answer into a
// document first and took the records from it (kept here as the reference):
// on a table of answer shapes, with awkward values at every place a record
// takes something from, both give the same records byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "probes/src/filebudget.hpp"
#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "probes/src/result.hpp"
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"

namespace lorquin {
namespace {

namespace bj = boost::json;

// ---- The document readers, as they were.

const bj::value* at_path(const bj::value& doc, std::initializer_list<std::string_view> keys) {
  // The walk starts at the root and follows each key in turn through doc_member. The first key
  // that gives nullptr ends it with nullptr, and an empty key list gives the root itself.
  const bj::value* at = &doc;
  for (const std::string_view key : keys)
    if (at = doc_member(*at, key); at == nullptr) return nullptr;
  return at;
}

// A record field is either a pointer to a value in the parsed document, copied out as written, or
// a figure the reader computed. Every helper below checks figure first, so a figure overrides any
// pointer.
struct Field {
  const bj::value* copied = nullptr;
  std::optional<std::uint64_t> figure;
};

Field copied(const bj::value* value) { return {value, std::nullopt}; }
Field figure(std::uint64_t value) { return {nullptr, value}; }
bool is_null(const Field& f) { return !f.figure && (f.copied == nullptr || f.copied->is_null()); }
// A figure becomes a double directly. Otherwise the value goes through doc_number, and an absent
// pointer gives nullopt, so no warning fires for a missing field.
std::optional<double> number_of(const Field& f) {
  if (f.figure) return static_cast<double>(*f.figure);
  return f.copied != nullptr ? doc_number(*f.copied) : std::nullopt;
}
// A figure is written as an unsigned JSON integer. Otherwise the pointed-to value is written by
// the document's writer, which is why both readers must agree byte for byte on how values are
// written.
std::string text_of(const Field& f) {
  std::string out;
  if (f.figure) append_json_uint(out, *f.figure);
  else append_json_value(out, f.copied);
  return out;
}
// Only a JSON boolean false counts. A missing "passed", 0 or "false" is not false, so none of them
// makes the drive failing.
bool is_false(const Field& f) { return f.copied != nullptr && f.copied->is_bool() && !f.copied->get_bool(); }

// Turns a normalised wear attribute into percent used: 100 minus the value, or 0 at 100 and above.
// Doubles give 0, because neither integer accessor matches. Examples: 97 gives 3, 100 gives 0, -7
// gives 107.
std::uint64_t wear_from_value(const bj::value& value) {
  if (const std::uint64_t* u = value.if_uint64()) return *u >= 100 ? 0 : 100 - *u;
  const std::int64_t* i = value.if_int64();
  if (i == nullptr) return 0;
  const std::int64_t v = *i;
  if (v >= 100) return 0;
  if (v >= 0) return 100 - static_cast<std::uint64_t>(v);
  // Adds |v| to 100 without negating v directly, which would overflow for INT64_MIN. For v =
  // -9223372036854775808, -(v+1) is 9223372036854775807 and +1 brings it to 9223372036854775808,
  // plus 100.
  return 100 + (static_cast<std::uint64_t>(-(v + 1)) + 1);
}

// The smart.json record of one answer ("" for a drive left out), after
// "standby:" when the answer has no "smart_status" (a sleeping drive's answer
// when smartctl says so).
std::string smart_before(std::string_view text) {
  const auto doc = parse_json_doc(text);
  // An answer that does not parse gives no record.
  if (!doc) return "";
  const bj::object* object = (*doc)->if_object();
  // A top value that is not an object, or an empty object, is left out just like a parse failure.
  if (object == nullptr || object->empty()) return "";
  // Standby is decided by the key's presence alone, so "smart_status":null or 1 still counts as
  // awake.
  const bool standby = !object->contains("smart_status");
  const bj::value& answer = **doc;
  std::array<Field, 13> f{};
  enum { device,
         model,
         serial,
         passed,
         hours,
         temp,
         wear,
         spare,
         media,
         realloc,
         pending,
         unsafe,
         written };
  // Each pointer stays nullptr when any step of its path is missing.
  f[device] = copied(at_path(answer, {"device", "name"}));
  f[model] = copied(at_path(answer, {"model_name"}));
  f[serial] = copied(at_path(answer, {"serial_number"}));
  f[passed] = copied(at_path(answer, {"smart_status", "passed"}));
  f[hours] = copied(at_path(answer, {"power_on_time", "hours"}));
  f[temp] = copied(at_path(answer, {"temperature", "current"}));
  std::vector<const bj::value*> messages;
  if (const bj::value* list = at_path(answer, {"smartctl", "messages"}); list && list->is_array())
    for (const bj::value& message : list->get_array()) {
      const bj::value* severity = doc_member(message, "severity");
      if (severity == nullptr || !severity->is_string() || severity->get_string() != "error") continue;
      messages.push_back(doc_member(message, "string"));
    }
  // The NVMe log is read only when it is an object; a log of any other kind leaves all its fields
  // null.
  if (const bj::value* log = doc_member(answer, "nvme_smart_health_information_log"); log && log->is_object()) {
    f[wear] = copied(doc_member(*log, "percentage_used"));
    f[spare] = copied(doc_member(*log, "available_spare"));
    f[media] = copied(doc_member(*log, "media_errors"));
    f[unsafe] = copied(doc_member(*log, "unsafe_shutdowns"));
    const bj::value* units_value = doc_member(*log, "data_units_written");
    const auto units = units_value != nullptr ? doc_uint64(*units_value) : std::nullopt;
    // Data units are counted in 512000-byte units with a saturating multiply, e.g. 1 unit gives
    // 512000. A missing or non-uint64 count gives the figure 0, not null, but only when the log
    // object exists.
    f[written] = figure(units ? saturating_mul(*units, 512000) : 0);
  }
  if (const bj::value* table = at_path(answer, {"ata_smart_attributes", "table"}); table && table->is_array())
    for (const bj::value& attr : table->get_array()) {
      const bj::value* raw = at_path(attr, {"raw", "value"});
      const bj::value* id_value = doc_member(attr, "id");
      // Entries whose id is not an integer are skipped entirely, including their raw value.
      const auto id = id_value != nullptr ? doc_int64(*id_value) : std::nullopt;
      if (!id) continue;
      // A later entry with the same id overwrites an earlier one, so the last id-5 and last id-197
      // entries win.
      if (*id == 5) f[realloc] = copied(raw);
      if (*id == 197) f[pending] = copied(raw);
      // The first of attributes 177, 231 or 233 that has a numeric "value" sets wear, and
      // afterwards is_null is false. A later one, or an NVMe percentage already present, is never
      // overwritten.
      if ((*id == 177 || *id == 231 || *id == 233) && is_null(f[wear])) {
        const bj::value* value = doc_member(attr, "value");
        if (value != nullptr && value->is_number()) f[wear] = figure(wear_from_value(*value));
      }
      // LBAs written count 512 bytes each, e.g. 2 gives 1024. A zero, missing or non-uint64 raw
      // value leaves written as it was, possibly the NVMe figure. A later nonzero 241 entry
      // replaces an earlier one.
      if (*id == 241)
        if (const auto lbas = raw != nullptr ? doc_uint64(*raw) : std::nullopt; lbas && *lbas != 0)
          f[written] = figure(saturating_mul(*lbas, 512));
    }
  std::vector<std::string> warnings;
  // Shorthands that read a field by its enum index as a number or as JSON text.
  const auto n = [&](int i) { return number_of(f[static_cast<std::size_t>(i)]); };
  const auto t = [&](int i) { return text_of(f[static_cast<std::size_t>(i)]); };
  if (is_false(f[passed])) warnings.emplace_back("SMART self-assessment FAILED");
  // The warning text uses the field as written. A wear of 95 gives "95% of rated wear used", and a
  // figure from wear_from_value prints as its integer.
  if (n(wear) && *n(wear) >= 90) warnings.push_back(fmt::format("{}% of rated wear used", t(wear)));
  if (n(spare) && *n(spare) < 10) warnings.push_back(fmt::format("spare blocks low ({}%)", t(spare)));
  if (n(media) && *n(media) != 0) warnings.push_back(fmt::format("{} media errors", t(media)));
  if (n(realloc) && *n(realloc) != 0) warnings.push_back(fmt::format("{} reallocated sectors", t(realloc)));
  if (n(pending) && *n(pending) != 0) warnings.push_back(fmt::format("{} sectors pending reallocation", t(pending)));
  // The order matters: a false "passed" beats any warning. "good" needs a boolean "passed" and no
  // warnings, and a missing or non-boolean "passed" with no warnings is "unknown".
  std::string health = is_false(f[passed])                                          ? "failing"
                       : !warnings.empty()                                          ? "warning"
                       : f[passed].copied != nullptr && f[passed].copied->is_bool() ? "good"
                                                                                    : "unknown";
  constexpr std::array<std::string_view, 13> kKeys = {"device", "model", "serial", "passed", "hours",
                                                      "temp", "wear_pct", "spare_pct", "media_errors",
                                                      "reallocated", "pending", "unsafe_shutdowns", "written_bytes"};
  // The standby prefix comes before the object, outside the JSON.
  std::string out = standby ? "standby:{" : "{";
  // Every key is followed by a comma because "messages" always follows the thirteenth.
  for (std::size_t i = 0; i < kKeys.size(); ++i) out += fmt::format("\"{}\":{},", kKeys[i], text_of(f[i]));
  out += "\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i != 0) out += ',';
    append_json_value(out, messages[i]);
  }
  out += "],\"warnings\":[";
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, warnings[i]);
  }
  out += "],\"health\":";
  append_json_string(out, health);
  return out + "}";
}

// A view of the member's key bytes, with no copy.
std::string_view key_of(const bj::key_value_pair& member) { return {member.key().data(), member.key().size()}; }

// Writes a leading comma, so the caller must already have written the record's first member.
void append_copied(std::string& out, std::string_view key, const bj::value* value) {
  out += fmt::format(",\"{}\":", key);
  append_json_value(out, value);
}

// The records are objects joined by commas with no enclosing brackets. Families and peers go in
// document order, and a family whose "peers" is not an object gives nothing.
std::string bgp_before(std::string_view text) {
  std::string records;
  const auto parsed = parse_json_doc(text);
  // A top value that is not an object gives an empty list.
  if (!parsed || !(*parsed)->is_object()) return records;
  for (const bj::key_value_pair& family : (*parsed)->get_object()) {
    const bj::value* peers = doc_member(family.value(), "peers");
    if (peers == nullptr || !peers->is_object()) continue;
    for (const bj::key_value_pair& peer : peers->get_object()) {
      // A comma goes before every record but the first.
      if (!records.empty()) records += ',';
      records += R"({"proto":"BGP","peer":)";
      append_json_string(records, key_of(peer));
      records += ",\"family\":";
      append_json_string(records, key_of(family));
      append_copied(records, "asn", doc_member(peer.value(), "remoteAs"));
      append_copied(records, "state", doc_member(peer.value(), "state"));
      append_copied(records, "up", doc_member(peer.value(), "peerUptime"));
      append_copied(records, "prefixes", doc_member(peer.value(), "pfxRcd"));
      records += '}';
    }
  }
  return records;
}

// Falls back when the first key is missing or null. For {"nbrState":null,"state":"x"} with
// nbrState first, the result is "x".
const bj::value* first_present(const bj::value& object, std::string_view key, std::string_view fallback) {
  const bj::value* value = doc_member(object, key);
  return value == nullptr || value->is_null() ? doc_member(object, fallback) : value;
}

std::string ospf_before(std::string_view text) {
  std::string records;
  const auto parsed = parse_json_doc(text);
  if (!parsed) return records;
  const bj::value* neighbors = doc_member(**parsed, "neighbors");
  // Without a "neighbors" object there are no records.
  if (neighbors == nullptr || !neighbors->is_object()) return records;
  const auto record = [&](std::string_view peer, const bj::value& entry) {
    if (!records.empty()) records += ',';
    records += R"({"proto":"OSPF","peer":)";
    append_json_string(records, peer);
    append_copied(records, "state", first_present(entry, "nbrState", "state"));
    append_copied(records, "addr", first_present(entry, "ifaceAddress", "address"));
    append_copied(records, "iface", doc_member(entry, "ifaceName"));
    records += '}';
  };
  for (const bj::key_value_pair& neighbor : neighbors->get_object()) {
    // An array gives one record per entry, all under the same neighbour name. Any other value is
    // taken as the single entry itself.
    if (const bj::array* entries = neighbor.value().if_array()) {
      for (const bj::value& entry : *entries) record(key_of(neighbor), entry);
    } else {
      record(key_of(neighbor), neighbor.value());
    }
  }
  return records;
}

// ---- The readers that take their records while they read.

std::string smart_now(std::string_view text) {
  // Gives "" when the answer does not parse or is marked empty, and the standby prefix when it has
  // no smart_status, so its text lines up with smart_before's.
  const auto answer = parse_smart_json(text);
  if (!answer || answer->empty) return "";
  std::string out = answer->smart_status ? "" : "standby:";
  append_drive_health(out, answer->record);
  return out;
}

// ---- The table.

// Values that have made readers differ: edge numbers, escapes, NUL and lone
// surrogates, text that is not UTF-8, containers with repeated names, values
// nested to the depth limit and one beyond it, a 4 MB text.
std::vector<std::string> awkward_values() {
  std::vector<std::string> values = {
      "null", "true", "false", "0", "-0", "-7", "5", "197", "233", "241", "97", "97.5", "90", "9", "1e2", "-0.0",
      "18446744073709551615", "18446744073709551616", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "1.7976931348623157e308", "1e999", "4.9e-324", "2e-324",
      "-1.2659966449398573e+38", "123456789012345678901234567890", "0.30000000000000004",
      R"("error")", R"("err\u006fr")", R"("error ")", R"("a\u00e9\ud83d\ude00")", R"("\ud800")", R"("\udc00x")",
      R"("\u0000")", "\"\x7f\"", R"("\t\"\\")", "\"\xff\"", "\"\xc3\"", "[]", "{}", "[1,[2,{}],{\"a\":[]}]",
      R"({"a":{"x":[1,2]},"b":2,"a":[3,{"y":4}]})", R"({"a":[1],"a":{"b":{"c":1},"b":[2]},"c":0,"a":null})",
      R"([{"k":{"deep":[[1]]},"k":[]},{"k":1}])", R"({"value":8,"value":[8]})", "1 2", "[1,]", "01", "",
      R"({"string":"A","severity":"error"})", R"({"id":5,"raw":{"value":8},"raw":{"value":9}})",
      R"({"remoteAs":1,"remoteAs":2})", R"({"nbrState":null,"state":"x","state":"y"})"};
  // A depth of d gives d opening then d closing brackets, e.g. 2 gives "[[]]".
  for (const std::size_t depth : {250u, 251u, 252u, 253u, 254u, 255u, 256u})
    values.push_back(std::string(depth, '[') + std::string(depth, ']'));
  return values;
}

// A 4 MB text, tried at the places that copy it (and in every shape of the
// walk against the document's writer).
std::string large_text() { return "\"" + std::string(4u << 20, 'a') + "\""; }

// Answers with "V" where each value goes.
constexpr std::array<std::string_view, 30> kSmartShapes = {
    R"(V)",
    R"({"device":{"name":V},"smart_status":{"passed":true}})",
    R"({"device":V,"model_name":V,"serial_number":V,"smart_status":V})",
    R"({"smart_status":{"passed":V},"power_on_time":{"hours":V},"temperature":{"current":V}})",
    R"({"device":{"name":"a","name":V},"device":{"name":V,"type":1},"smart_status":{}})",
    R"({"device":{"name":"a"},"smart_status":{"passed":true},"device":V})",
    R"({"smart_status":{"passed":false},"smart_status":{"passed":V}})",
    R"({"smartctl":{"messages":V},"smart_status":null})",
    R"({"smartctl":{"messages":[V,{"severity":"error","string":V},{"severity":V,"string":"x"}]},"smart_status":1})",
    R"({"smartctl":{"messages":[{"severity":"error","string":"A","string":V,"severity":V}]},"smart_status":1})",
    R"({"smartctl":{"messages":[{"severity":"error","string":"A"}]},"smartctl":V,"smart_status":1})",
    R"({"smartctl":{"messages":[{"severity":"error","string":"A"}],"messages":V},"smart_status":1})",
    R"({"smart_status":1,"nvme_smart_health_information_log":V})",
    R"({"smart_status":1,"nvme_smart_health_information_log":{"percentage_used":V,"available_spare":V,
        "media_errors":V,"unsafe_shutdowns":V,"data_units_written":V}})",
    R"({"smart_status":1,"nvme_smart_health_information_log":{"percentage_used":95,"data_units_written":1},
        "nvme_smart_health_information_log":V})",
    R"({"smart_status":1,"ata_smart_attributes":{"table":V}})",
    R"({"smart_status":1,"ata_smart_attributes":{"table":[{"id":V,"value":V,"raw":{"value":V}}]}})",
    R"({"smart_status":1,"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":V}},{"id":197,"raw":V},
        {"id":241,"raw":{"value":V}},{"id":177,"value":V},{"id":233,"value":50}]}})",
    R"({"smart_status":1,"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":3}},{"id":5,"raw":{"value":V}},
        V,{"id":241,"raw":{"value":2}},{"id":241,"raw":{"value":V}},{"id":231,"value":V,"id":V}]}})",
    R"({"smart_status":1,"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":3}}]},"ata_smart_attributes":V})",
    R"({"smart_status":1,"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":3}}],"table":V}})",
    R"({"smart_status":1,"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":3},"raw":V}]}})",
    R"({"ata_smart_attributes":{"table":[{"id":233,"value":V}]},"smart_status":1,
        "nvme_smart_health_information_log":{"percentage_used":V,"data_units_written":V}})",
    R"({"nvme_smart_health_information_log":{"percentage_used":null},"smart_status":{"passed":true},
        "ata_smart_attributes":{"table":[{"id":177,"value":V},{"id":233,"value":91}]}})",
    R"({"x":V,"smart_status":{"passed":true},"y":[V,V]})",
    R"({"device":{"name":"/dev/sda"},"smart_status":{"passed":true}} V)",
    "\xEF\xBB\xBF{\"smart_status\":{\"passed\":V}}",
    R"({"smart_status":{"passed":true}}   )",
    R"({"smart_status":{"passed":true},"model_name":"\u0000V"})",
    R"({"smart_status":{"passed":true},"model_name":V,"model_name":V,"serial_number":V})",
};

constexpr std::array<std::string_view, 16> kBgpShapes = {
    R"(V)",
    R"({"ipv4Unicast":V})",
    R"({"ipv4Unicast":{"peers":V}})",
    R"({"ipv4Unicast":{"peers":{"p1":V,"p2":{}}}})",
    R"({"ipv4Unicast":{"peers":{"p1":{"remoteAs":V,"state":V,"peerUptime":V,"pfxRcd":V}}}})",
    R"({"ipv4Unicast":{"peers":{"p1":{"remoteAs":1,"remoteAs":V}}}})",
    R"({"ipv4Unicast":{"peers":{"p1":{"remoteAs":1},"p2":{"state":"A"},"p1":V}}})",
    R"({"ipv4Unicast":{"peers":{"p1":{"remoteAs":1},"p2":{"state":"A"},"p1":{"pfxRcd":V}}}})",
    R"({"ipv4Unicast":{"peers":{"p1":{"remoteAs":1}},"peers":V}})",
    R"({"ipv4Unicast":{"peers":{"p1":{}}},"ipv6Unicast":{"peers":{"p2":{}}},"ipv4Unicast":V})",
    R"({"a":0,"b":{"peers":{"x":{"state":V}}},"a":{"peers":{"y":{},"z":{"remoteAs":V}}},"b":{"peers":{"w":{}}}})",
    R"({"ipv4Unicast":{"peers":{"p1":{"remoteAs":1}}},"routerId":V,"ipv6Unicast":{"routerId":V,"peers":{}}})",
    R"({"ipv4Unicast":{"peers":{"p1":{}}}} V)",
    R"({"ipv4Unicast":{"peers":{"\u0000":{},"\ud800":{},"p\"1":{}}}})",
    "\xEF\xBB\xBF{\"f\":{\"peers\":{\"p\":{\"state\":V}}}}",
    R"({"f\u00e9":{"peers":{"p":{"state":V}}},"f\u00e9":{"peers":{"q":{}}}})",
};

constexpr std::array<std::string_view, 11> kOspfShapes = {
    R"(V)",
    R"({"neighbors":V})",
    R"({"neighbors":{"n1":V,"n2":[V,V]}})",
    R"({"neighbors":{"n1":{"nbrState":V,"state":V,"ifaceAddress":V,"address":V,"ifaceName":V}}})",
    R"({"neighbors":{"n1":[{"nbrState":V,"state":"s"},{"ifaceAddress":null,"address":V}]}})",
    R"({"neighbors":{"n1":{"state":"a"},"n2":{},"n1":V}})",
    R"({"neighbors":{"n1":[{"state":"a"},{}],"n2":{},"n1":[V]}})",
    R"({"neighbors":{"n1":{}},"neighbors":V})",
    R"({"neighbors":{"n1":{"nbrState":"x","nbrState":V,"ifaceName":V}}})",
    R"({"neighbors":{"n1":{}}} V)",
    R"({"x":V,"neighbors":{"n1":{"ifaceName":V}},"y":V})",
};

std::string filled(std::string_view shape, std::string_view value) {
  std::string out;
  for (const char c : shape) {
    if (c == 'V') out += value;
    else out += c;
  }
  return out;
}

TEST(ToolAnswerReaders, GiveTheRecordsTheDocumentReadersGave) {
  const auto values = awkward_values();
  std::size_t read = 0;  // answers that gave records, so the table does not only test refusals
  for (const std::string& value : values) {
    // Only the first 40 bytes go into failure messages, so the 4 MB text and the deep nestings do
    // not flood the output.
    const std::string_view shown = std::string_view(value).substr(0, 40);
    for (const std::string_view shape : kSmartShapes) {
      const std::string text = filled(shape, value);
      const std::string want = smart_before(text);
      EXPECT_EQ(smart_now(text), want) << shape << " with " << shown;
      read += want.empty() ? 0 : 1;
    }
    for (const std::string_view shape : kBgpShapes) {
      const std::string text = filled(shape, value);
      const std::string want = bgp_before(text);
      EXPECT_EQ(parse_bgp_summary(text), want) << shape << " with " << shown;
      read += want.empty() ? 0 : 1;
    }
    for (const std::string_view shape : kOspfShapes) {
      const std::string text = filled(shape, value);
      const std::string want = ospf_before(text);
      EXPECT_EQ(parse_ospf_neighbors(text), want) << shape << " with " << shown;
      read += want.empty() ? 0 : 1;
    }
  }
  // More than half of all value and shape pairs must give records. With fewer, most of the table
  // would only compare two refusals.
  EXPECT_GT(read, values.size() * (kSmartShapes.size() + kBgpShapes.size() + kOspfShapes.size()) / 2);
  const std::string large = large_text();
  // The 4 MB text is tried only at chosen shapes, not across the whole table, because each try
  // copies it through both readers.
  for (const std::size_t shape : {1u, 3u, 8u, 13u, 17u}) {
    const std::string text = filled(kSmartShapes[shape], large);
    EXPECT_EQ(smart_now(text), smart_before(text)) << kSmartShapes[shape];
  }
  for (const std::size_t shape : {4u, 7u}) {
    const std::string text = filled(kBgpShapes[shape], large);
    EXPECT_EQ(parse_bgp_summary(text), bgp_before(text)) << kBgpShapes[shape];
  }
  for (const std::size_t shape : {3u, 4u}) {
    const std::string text = filled(kOspfShapes[shape], large);
    EXPECT_EQ(parse_ospf_neighbors(text), ospf_before(text)) << kOspfShapes[shape];
  }
}

// Every value the reader meets, copied whole, is what the document's writer
// writes for it: repeated names, numbers and escapes alike.
TEST(ToolAnswerReaders, ACopyIsWhatTheDocumentWrites) {
  // The walker asks for every value to be copied, whatever its kind, and sends each copy into out.
  // After the read, out must equal what the document writer writes for the parsed text.
  struct Whole final : JsonWalker {
    std::string out;
    int member(int, std::string_view, std::size_t, bool) override { return kSkip; }
    Take take(int, JsonKind) override { return Take::copy; }
    std::string& copy_into(int) override { return out; }
  };
  auto values = awkward_values();
  values.push_back(large_text());
  for (const std::string& value : values) {
    // Repeated names at the top and inside a nested object check that the copy keeps every
    // duplicate as the document writer writes it.
    const std::string text = filled(R"({"a":V,"b":[V,{"c":V,"c":1}],"a":{"d":V,"e":V,"d":[V]}})", value);
    const std::string_view shown = std::string_view(value).substr(0, 40);
    const auto doc = parse_json_doc(text);
    Whole whole;
    const auto read = read_json_events(text, whole);
    // Both must refuse the same texts. When they refuse, the walk's error must match
    // read_json_doc's error for the same text.
    ASSERT_EQ(read.has_value(), doc.has_value()) << shown;
    if (!doc) {
      EXPECT_EQ(read.error(), read_json_doc(text).error()) << shown;
      continue;
    }
    std::string want;
    // The expected copy is the whole parsed document as written by append_json_value.
    append_json_value(want, &**doc);
    EXPECT_EQ(whole.out, want) << shown;
  }
}

// Whether an answer names a member twice in its top object or in an object
// member of it: where a family or a neighbour would come again.
bool names_a_group_twice(std::string_view text) {
  // Records only whether any key arrives marked as repeated. Refusing to open at depth 2 keeps the
  // walk to keys of the top object and of its direct object members.
  struct Repeats final : JsonEvents {
    int depth = 0;
    bool repeated = false;
    void leaf(const JsonLeaf& /*value*/) override {}
    bool open(JsonKind /*kind*/) override {
      if (depth >= 2) return false;
      ++depth;
      return true;
    }
    void key(std::string_view /*name*/, std::size_t /*place*/, bool again) override { repeated = repeated || again; }
    void close() override { --depth; }
  } repeats;
  // The flag keeps whatever was seen before a failure.
  ignore_result(read_json_events(text, repeats), "an answer that is not JSON has no records to count");
  return repeats.repeated;
}

// Read with a budget, every answer's records are counted to the byte as
// the file will hold them: with room for exactly the list (and the byte
// before it) the records are the same as without a budget, and one byte
// less stops them. An answer that names a group again (a family or a
// neighbour twice) counts the records it dropped, as it held them, and may
// stop sooner.
TEST(ToolAnswerReaders, CountTheirRecordsToTheByte) {
  using Parse = std::string (*)(std::string_view, FileBudget*);
  // Pairs each reader with its shape table, so one loop drives both budgeted readers.
  struct Reader {
    const char* name;
    std::span<const std::string_view> shapes;
    Parse parse;
  };
  const Reader readers[] = {
      {"bgp", kBgpShapes, parse_bgp_summary},
      {"ospf", kOspfShapes, parse_ospf_neighbors},
  };
  std::size_t counted = 0;  // lists that had records, so the table does not only test empty ones
  for (const std::string& value : awkward_values()) {
    const std::string_view shown = std::string_view(value).substr(0, 40);
    for (const Reader& reader : readers) {
      for (std::size_t shape = 0; shape < reader.shapes.size(); ++shape) {
        const std::string text = filled(reader.shapes[shape], value);
        // A null budget reads with no limit and gives the reference list.
        const std::string want = reader.parse(text, nullptr);
        // Empty lists are skipped, since a budget has nothing to count for them.
        if (want.empty()) continue;
        ++counted;
        // With a list of 30 bytes the budget is 31. The reader must give the same 30 bytes, not
        // pass the budget, and count exactly 31.
        FileBudget fits(want.size() + 1);
        const std::string got = reader.parse(text, &fits);
        // Answers that repeat a family or neighbour count the records they dropped, so only the
        // one-byte-short check below applies to them.
        if (!names_a_group_twice(text)) {
          EXPECT_EQ(got, want) << reader.shapes[shape] << " with " << shown;
          EXPECT_FALSE(fits.passed()) << reader.shapes[shape] << " with " << shown;
          EXPECT_EQ(fits.count(), want.size() + 1) << reader.shapes[shape] << " with " << shown;
        }
        // One byte less must give no records and report that the budget was passed, whether or not
        // groups repeat.
        FileBudget short_of_it(want.size());
        EXPECT_EQ(reader.parse(text, &short_of_it), "") << reader.shapes[shape] << " with " << shown;
        EXPECT_TRUE(short_of_it.passed()) << reader.shapes[shape] << " with " << shown;
      }
    }
  }
  // More non-empty lists than there are awkward values must have been counted.
  EXPECT_GT(counted, awkward_values().size());
}

}  // namespace
}  // namespace lorquin
