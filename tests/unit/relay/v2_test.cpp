/*
 * Exercises the v2 membership log: canonical JSON and the entry readers, signing text and hashes,
 * and the rules through both verify_membership_log replay and the single-entry check_log_entry. It
 * also covers tenant key wrapping against epoch commitments, pairing codes, recovery codes and
 * fingerprints. Devices come from byte-filled seeds and are built once, so ids, keys and
 * signatures repeat and can match values from an independent script. Builder signs each entry
 * against its running state and passes it to check_log_entry, which advances that state on
 * acceptance. rule_cases feeds both the replay test and the exported table.
 */
#include "relay/src/v2.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "probes/src/json.hpp"
#include "probes/src/text.hpp"
#include "relay/src/v2keys.hpp"

namespace lorquin {
namespace {

using Json = nlohmann::ordered_json;

// Sixteen lowercase hex characters. The rule cases show that 15 or 17 characters or a non-hex
// letter are refused as "bad tenant id", while upper case passes.
constexpr std::string_view kTenant = "0123456789abcdef";
// The time of the first Builder entry. Entry times and ticket expiries are seconds counted from
// it, such as kT0 + 50 + 2592000 for the thirty-day limit.
constexpr std::int64_t kT0 = 1700000000;

// A key whose every byte is b, so keys built from the same byte are equal in every test.
SecretKey filled(std::uint8_t b) {
  SecretKey k;
  for (auto& c : k.mut()) c = b;
  return k;
}

// A device whose Ed25519 seed is 32 bytes of `ed` and X25519 secret 32 bytes of `x`.
struct Dev {
  // Holds the signing key and the X25519 secret and public key used when tenant keys are wrapped.
  DeviceKeys keys;
  // Derived from the keys by device_id(), not chosen; the add_device rules check it against "ed".
  std::string id;
  std::string ed;  // base64url public keys
  std::string x;
};

// Each device is fully determined by its two bytes, which is what lets golden values match.
Dev dev(std::uint8_t ed, std::uint8_t x) {
  const SecretKey seed = filled(ed);
  DeviceKeys k = device_keys_from(*device_signing_key(seed.view()), filled(x));
  return Dev{k, k.device_id(), base64url_encode(k.ed_public()), base64url_encode(k.x_public)};
}

// Each role device is built on first use and kept for the whole run, and distinct seed bytes give
// distinct ids.
const Dev& owner() {
  static const Dev d = dev(0x11, 0x12);
  return d;
}
const Dev& recovery() {
  static const Dev d = dev(0x21, 0x22);
  return d;
}
const Dev& admin() {
  static const Dev d = dev(0x31, 0x32);
  return d;
}
const Dev& operator_dev() {
  static const Dev d = dev(0x41, 0x42);
  return d;
}
const Dev& viewer() {
  static const Dev d = dev(0x51, 0x52);
  return d;
}
const Dev& owner2() {
  static const Dev d = dev(0x61, 0x62);
  return d;
}
const Dev& newcomer() {
  static const Dev d = dev(0x71, 0x72);
  return d;
}
// Never added to any log. It signs entries that must be refused as coming from a non-member, or
// forges signatures for another signer.
const Dev& stranger() {
  static const Dev d = dev(0x81, 0x82);
  return d;
}
// Used only as a ticket's key: its ed public key goes into "tpub" and its signing key makes the
// "tsig" proof.
const Dev& ticket_key() {
  static const Dev d = dev(0x91, 0x92);
  return d;
}

// The {"ed","x"} pair that genesis and add_member_from_keys read for a member.
Json keys_of(const Dev& d) { return Json{{"ed", d.ed}, {"x", d.x}}; }

// The commit is the epoch 1 hash over a key of all 0x33 bytes, which is why unwrap tests with
// filled(0x33) match genesis_state.
Json genesis_body(std::string_view tenant = kTenant) {
  return Json{{"tenant", tenant},
              {"owner", keys_of(owner())},
              {"recovery", keys_of(recovery())},
              {"commit", epoch_commit_hash(tenant, 1, filled(0x33).view())}};
}

// "device" must equal the id derived from "ed", or the rules answer "device id does not match its
// key".
Json add_body(const Dev& d, std::string_view role) {
  return Json{{"device", d.id}, {"ed", d.ed}, {"x", d.x}, {"role", role}};
}

// Always names ticket_key's public key, so an enrolment proof signed by ticket_key verifies.
Json ticket_body(std::string_view id, std::string_view role, std::int64_t expires) {
  return Json{{"id", id}, {"role", role}, {"expires", expires}, {"tpub", ticket_key().ed}};
}

// The shown rule cases only need a commit to be present: removals pass even with "c".
Json epoch_body(std::uint64_t epoch) {
  return Json{{"epoch", epoch}, {"commit", std::string(64, 'c')}};
}

// Builds a log entry by entry; `add` appends an entry that must be accepted.
struct Builder {
  // Every pushed entry in order, including any that was refused during setup.
  std::vector<LogEntry> entries;
  // The state after the accepted entries, advanced by check_log_entry.
  MembershipLog state;

  // The first entry gets kT0 and each later one last_ts + 1, so generated entries move forward one
  // second at a time; crew's four entries take kT0 to kT0 + 3.
  std::int64_t next_ts() const { return entries.empty() ? kT0 : state.last_ts + 1; }

  LogEntry make(std::string_view kind, const Json& body, const Dev& signer,
                std::optional<std::int64_t> ts = std::nullopt, const Dev* sign_with = nullptr) {
    // Signs against a copy, so making an entry never changes the builder. For genesis the copy
    // gains the tenant, because the signing text includes it and an empty log has none.
    MembershipLog view = state;
    if (kind == "genesis" && view.tenant.empty()) view.tenant = json_get_str(body, "tenant").value_or("");
    // The entry names signer but may be signed with another device's key, which is how cases build
    // forgeries that must fail with "bad signature".
    return new_log_entry(view, kind, body, signer.id, (sign_with ? *sign_with : signer).keys.signing,
                         ts.value_or(next_ts()));
  }

  void push(LogEntry e) {
    // Freshness is off, so the clock rule never refuses setup entries.
    auto r = check_log_entry(state, e, false, 0);
    // A refused setup entry fails the test but is still appended, so the case goes on and reports
    // its own verdict too.
    if (!r) ADD_FAILURE() << "setup entry " << e.seq << " " << e.kind << " refused: " << r.error();
    entries.push_back(std::move(e));
  }

  void add(std::string_view kind, const Json& body, const Dev& signer) {
    push(make(kind, body, signer));
  }

  // An enrolment signed by the new device with the ticket key's proof.
  LogEntry enrol(const Dev& d, std::string_view role, std::string_view ticket,
                 std::optional<std::int64_t> ts = std::nullopt) {
    Json body = add_body(d, role);
    body["ticket"] = ticket;
    // The new device signs its own enrolment; the rules refuse one signed by the inviter.
    LogEntry e = make("add_device", body, d, ts);
    // The proof signs the same text as the entry, for the current tenant. A tsig is not part of
    // that text, so attaching it afterwards leaves the entry's signature valid.
    e.tsig = sign_bytes(ticket_key().keys.signing, bytes_of(entry_signing_text(e, state.tenant)));
    return e;
  }
};

Builder base() {
  Builder b;
  b.push(b.make("genesis", genesis_body(), owner()));
  return b;
}

// Owner and recovery key, plus an admin, an operator and a viewer added by the owner.
Builder crew() {
  // Four entries and five members: owner, recovery key, admin, operator and viewer.
  Builder b = base();
  b.add("add_device", add_body(admin(), "admin"), owner());
  b.add("add_device", add_body(operator_dev(), "operator"), owner());
  b.add("add_device", add_body(viewer(), "viewer"), owner());
  return b;
}

std::string verdict(const std::vector<LogEntry>& entries) {
  auto r = verify_membership_log(entries);
  // Empty text for an accepted log, so one comparison with a case's want covers success and
  // failure alike.
  return r ? "" : r.error();
}

// ---- Entries and canonical JSON ----

TEST(CanonicalJson, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Keys sort by bytes at every depth ("B" before "a", "a" before "aa") while arrays keep their
  // order. Integers at both 64-bit edges are written exactly. Control characters, the quote and
  // the backslash are escaped, while "/" and DEL are written plainly and U+00E9 as raw UTF-8.
  const Case cases[] = {
      {R"({"tenant":1,"owner":2,"recovery":3,"commit":4})",
       R"({"commit":4,"owner":2,"recovery":3,"tenant":1})"},
      {R"({"a":1,"B":2,"aa":3})", R"({"B":2,"a":1,"aa":3})"},
      {R"({"b": {"z": 1, "a": [3, {"y": null, "x": true}]}, "a": -5})",
       R"({"a":-5,"b":{"a":[3,{"x":true,"y":null}],"z":1}})"},
      {R"({})", R"({})"},
      {R"([])", R"([])"},
      {R"([{}, [], false, 18446744073709551615, -9223372036854775808])",
       R"([{},[],false,18446744073709551615,-9223372036854775808])"},
      {"null", "null"},
      {R"({"s":"l\n\"q\\\/\u00e9\u0001\u001f\u007f\b\t\f\r"})",
       "{\"s\":\"l\\n\\\"q\\\\/\xc3\xa9\\u0001\\u001f\x7f\\b\\t\\f\\r\"}"},
      // Keys compare by UTF-8 bytes: U+00E9 (c3 a9) sorts after "z", U+FFFD after U+00E9.
      {R"({"\u00e9":1,"z":2,"\ufffd":3,"Z":4})",
       "{\"Z\":4,\"z\":2,\"\xc3\xa9\":1,\"\xef\xbf\xbd\":3}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(Json::parse(c.in)), c.want) << c.in;
}

TEST(CanonicalJson, BytesThatAreNotUtf8AreWrittenAsTheWriterSendsThem) {
  const Json v = Json{{"n", std::string("a\xff"
                                        "b")}};
  // The byte 0xff, which is not valid UTF-8, is replaced by the bytes of U+FFFD rather than
  // refused.
  EXPECT_EQ(canonical_json(v),
            "{\"n\":\"a\xef\xbf\xbd"
            "b\"}");
  // The result equals nlohmann's dump with the replace handler and no ASCII escaping, so the
  // canonical text and the library's writer agree.
  EXPECT_EQ(canonical_json(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(CanonicalJson, DeepNestingDoesNotExhaustTheStack) {
  // Deep enough that any recursive walk over the body would be at risk on the stack.
  constexpr std::size_t kDepth = 200000;
  const std::string text = "{\"seq\":0,\"prev\":\"\",\"ts\":0,\"kind\":\"genesis\",\"body\":" +
                           std::string(kDepth, '[') + std::string(kDepth, ']') +
                           ",\"signer\":\"s\",\"sig\":\"x\"}";
  auto e = entry_from_json(Json::parse(text));
  ASSERT_TRUE(e);
  // Both readings of the body give exactly 2 × 200000 bracket characters, so nothing was cut or
  // wrapped.
  EXPECT_EQ(canonical_json(e->body).size(), 2 * kDepth);
  EXPECT_EQ(canonical_json(entry_to_json(*e)["body"]).size(), 2 * kDepth);
  // The replay reaches the genesis rules and refuses the array body by its tenant, rather than
  // failing on depth.
  EXPECT_EQ(verdict({*e}), "bad tenant id");
}

TEST(LogEntry, DeeplyNestedLogIsReadWithoutCopyingIt) {
  // A stored or received log is outside input; any recursive copy of it on
  // the way in would exhaust the stack.
  constexpr std::size_t kDepth = 200000;
  const std::string entry = R"({"seq":0,"prev":"","ts":0,"kind":"genesis","signer":"s","sig":"x","body":)" +
                            std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  // Two copies of the deep entry inside one array, read by each of the ways a log comes in.
  const std::string text = "[" + entry + "," + entry + "]";
  auto values = parse_json_array(text);
  ASSERT_TRUE(values);
  const Json stored = Json::parse(text);
  // Reads from an already parsed Json value, while the two checks below read parse_json_array's
  // values leniently and strictly.
  const auto collected = collect_log_entries(stored);
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(canonical_json(collected[1].body).size(), 2 * kDepth);
  EXPECT_EQ(entries_from_json_list(*values).size(), 2u);
  EXPECT_EQ(entries_from_json_strict(*values)->size(), 2u);
}

// Built with no name and the fixed start time, so the body, signature and hash can equal the
// independent script's output exactly.
TEST(LogEntry, GoldenGenesisFromFixedSeeds) {
  // Values computed independently by tests/unit/relay/v2_golden.py.
  const LogEntry g = make_genesis(kTenant, owner().keys, recovery().keys, filled(0x33), std::nullopt, kT0);
  const std::string commit = "52bd6c43d1ca9f101ac0133e2831e63e43a95bf0688303b141c30e46217c2c8c";
  const std::string canonical =
      R"({"commit":")" + commit +
      R"(","owner":{"ed":"0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzc","x":"BSpQdzrI2Rdz8tyWYuEvDe_pFeQVuKHI4gpaPWqyuEM"},)"
      R"("recovery":{"ed":"iEuIV_TqoWE8YVBNs01L6vNGUXoOMd483dTZtCAdnQs","x":"D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA"},)"
      R"("tenant":"0123456789abcdef"})";
  EXPECT_EQ(owner().id, "10ba682c8ad13513");
  EXPECT_EQ(epoch_commit_hash(kTenant, 1, filled(0x33).view()), commit);
  EXPECT_EQ(canonical_json(g.body), canonical);
  // The signing text is "dunor-log/v2|tenant|seq|prev|ts|kind|canonical body"; genesis has seq 0
  // and an empty prev, hence "|0||".
  EXPECT_EQ(entry_signing_text(g, kTenant), "dunor-log/v2|0123456789abcdef|0||1700000000|genesis|" + canonical);
  EXPECT_EQ(g.sig, "hLBoXthT0gHRS6H-UEe2ew8r16TbKGtBgsN3k1Jt6pDHt73U_IbHfreoE_DwhCUc7upymsvnXrx1FUrDV1QRBQ");
  EXPECT_EQ(entry_hash(g, kTenant), "3077795a67aa708454a82d8b9b8c1dd161665fa2ee79faf6349bc9e9916c36ec");
  // The body keeps its build order; no "name" without a name.
  EXPECT_EQ(entry_to_json(g).dump(),
            R"({"seq":0,"prev":"","ts":1700000000,"kind":"genesis","body":{"tenant":"0123456789abcdef","owner":)" +
                keys_of(owner()).dump() + R"(,"recovery":)" + keys_of(recovery()).dump() + R"(,"commit":")" +
                commit + R"("},"signer":"10ba682c8ad13513","sig":")" + g.sig + R"("})");

  // A one-entry log verifies: the genesis hash is the head, the count is 1 and epoch 1 takes the
  // genesis commit.
  auto log = verify_membership_log(std::vector{g});
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->tenant, kTenant);
  EXPECT_EQ(log->head, entry_hash(g, kTenant));
  EXPECT_EQ(log->genesis_hash, log->head);
  EXPECT_EQ(log->count, 1u);
  EXPECT_EQ(log->epoch, 1u);
  EXPECT_EQ(log->commits.at(1), commit);
  EXPECT_FALSE(log->name);
  EXPECT_EQ(owner_device_count(*log), 1u);

  // A name is appended after commit as the body's last key and comes back as the log's name.
  const LogEntry named = make_genesis(kTenant, owner().keys, recovery().keys, filled(0x33), "Home", kT0);
  EXPECT_EQ(named.body.back(), "Home");
  EXPECT_EQ(verify_membership_log(std::vector{named})->name, "Home");
}

TEST(LogEntry, SigningTextOfNegativeTimeAndMissingBody) {
  LogEntry e;
  e.seq = 7;
  e.prev = "ab";
  e.ts = -5;
  e.kind = "rotate";
  // A negative time is written with its sign, and a missing body as "null".
  EXPECT_EQ(entry_signing_text(e, kTenant), "dunor-log/v2|0123456789abcdef|7|ab|-5|rotate|null");
  // The round trip keeps both, and an absent tsig is not written out.
  auto back = entry_from_json(entry_to_json(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ts, -5);
  EXPECT_TRUE(back->body.is_null());
  EXPECT_FALSE(entry_to_json(e).contains("tsig"));
}

// Attaching a tsig after signing changes neither the entry hash nor the signature check, yet the
// wire form carries it.
TEST(LogEntry, TsigIsNeitherSignedNorHashed) {
  Builder b = base();
  LogEntry e = b.make("add_device", add_body(admin(), "admin"), owner());
  const std::string hash = entry_hash(e, kTenant);
  e.tsig = "anything";
  EXPECT_EQ(entry_hash(e, kTenant), hash);
  EXPECT_TRUE(verify_entry_signature(b.state, e));
  EXPECT_EQ(entry_to_json(e)["tsig"], "anything");
}

constexpr const char* kWideInteger = "entry: body has an integer outside the 64-bit range";

TEST(LogEntry, FromJsonTable) {
  // Every field after seq and ts, so each case varies only those two or replaces the whole text.
  const std::string good = R"("prev":"","kind":"k","body":{"b":1},"signer":"s","sig":"g")";
  struct Case {
    std::string in;
    const char* want;  // "" when it reads
  };
  // seq must be an unsigned 64-bit integer and ts a signed one; prev must be a string, and null
  // counts as missing. The tied case shows prev is checked before ts. The wide-integer case
  // without signer or sig shows the body's range is checked before the signer.
  const Case cases[] = {
      {"{\"seq\":0,\"ts\":0," + good + "}", ""},
      {"{\"seq\":18446744073709551615,\"ts\":-9223372036854775808," + good + "}", ""},
      {"{\"seq\":1.0,\"ts\":0," + good + "}", "entry: seq"},
      {"{\"seq\":-1,\"ts\":0," + good + "}", "entry: seq"},
      {"{\"seq\":\"1\",\"ts\":0," + good + "}", "entry: seq"},
      {"{\"seq\":18446744073709551616,\"ts\":0," + good + "}", "entry: seq"},
      {"{\"ts\":0," + good + "}", "entry: seq"},
      {"[1]", "entry: seq"},
      {"\"entry\"", "entry: seq"},
      {R"({"seq":0,"ts":0,"kind":"k","signer":"s","sig":"g"})", "entry: missing prev"},
      {R"({"seq":0,"prev":null,"ts":0,"kind":"k","signer":"s","sig":"g"})", "entry: missing prev"},
      {"{\"seq\":0,\"ts\":1.5," + good + "}", "entry: ts"},
      {"{\"seq\":0,\"ts\":9223372036854775808," + good + "}", "entry: ts"},
      {"{\"seq\":0," + good + "}", "entry: ts"},
      {R"({"seq":0,"prev":"","ts":0,"kind":5,"signer":"s","sig":"g"})", "entry: missing kind"},
      {R"({"seq":0,"prev":"","ts":0,"kind":"k","sig":"g"})", "entry: missing signer"},
      {R"({"seq":0,"prev":"","ts":0,"kind":"k","signer":"s"})", "entry: missing sig"},
      // The first failing key wins.
      {R"({"seq":0,"ts":"x"})", "entry: missing prev"},
      // Integers beyond 64 bits, at any depth of the body; the edges of the
      // range and fractions read.
      {R"({"seq":0,"prev":"","ts":0,"kind":"k","body":{"n":18446744073709551616},"signer":"s","sig":"g"})",
       kWideInteger},
      {R"({"seq":0,"prev":"","ts":0,"kind":"k","body":[{"a":[-9223372036854775809]}],"signer":"s","sig":"g"})",
       kWideInteger},
      {R"({"seq":0,"prev":"","ts":0,"kind":"k","body":123456789012345678901234567890,"signer":"s","sig":"g"})",
       kWideInteger},
      {R"({"seq":0,"prev":"","ts":0,"kind":"k","body":{"n":18446744073709551616}})", kWideInteger},
      {R"({"seq":0,"prev":"","ts":0,"kind":"k","body":[18446744073709551615,-9223372036854775808],"signer":"s","sig":"g"})",
       ""},
      {R"({"seq":0,"prev":"","ts":0,"kind":"k","body":{"f":1.5,"g":-0.25,"z":-0},"signer":"s","sig":"g"})", ""},
  };
  for (const auto& c : cases) {
    auto e = entry_from_json(Json::parse(c.in));
    EXPECT_EQ(e ? "" : e.error(), c.want) << c.in;
  }
  // A null tsig reads as none, the unknown key "x" is dropped, and a missing body reads as null
  // and is written as "body":null.
  auto e = entry_from_json(Json::parse(R"({"seq":3,"prev":"p","ts":-5,"kind":"k","signer":"s","sig":"g","tsig":null,"x":1})"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->tsig);
  EXPECT_TRUE(e->body.is_null());
  EXPECT_EQ(entry_to_json(*e).dump(), R"({"seq":3,"prev":"p","ts":-5,"kind":"k","body":null,"signer":"s","sig":"g"})");
  // The body's own key order survives both reading and writing.
  auto t = entry_from_json(Json::parse(R"({"seq":3,"prev":"p","ts":1,"kind":"k","body":{"z":1,"a":2},"signer":"s","sig":"g"})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(entry_to_json(*t)["body"].dump(), R"({"z":1,"a":2})");
}

// A "tsig" is read only where a rule reads it (an enrolment with a ticket)
// and never longer than a signature, so no unsigned bulk is stored.
TEST(LogEntry, TsigIsKeptOnlyOnTicketEnrolmentsAndNeverLongerThanASignature) {
  // 86 characters is the unpadded base64url length of 64 bytes, the size of an Ed25519 signature.
  const std::string sig86(86, 'A');
  struct Case {
    const char* what;
    std::string kind;
    Json body;
    Json tsig;
    std::optional<std::string> kept;
  };
  // A tsig is kept only on add_device entries whose body has a string "ticket". Trailing '=' is
  // stripped before the length check, while one more non-padding character drops the tsig. A
  // non-string tsig is dropped as well.
  const Case cases[] = {
      {"ticket enrolment", "add_device", {{"ticket", "t1"}}, "t", "t"},
      {"a signature's length", "add_device", {{"ticket", "t1"}}, sig86, sig86},
      {"padding dropped", "add_device", {{"ticket", "t1"}}, sig86 + std::string(5000, '='), sig86},
      {"longer than a signature", "add_device", {{"ticket", "t1"}}, sig86 + "A", std::nullopt},
      {"enrolment without a ticket", "add_device", {{"role", "viewer"}}, "t", std::nullopt},
      {"ticket id not text", "add_device", {{"ticket", 5}}, "t", std::nullopt},
      {"another kind", "rotate", {{"ticket", "t1"}}, "t", std::nullopt},
      {"bulk on another kind", "grant", Json::object(), std::string(100000, 'x'), std::nullopt},
      {"not text", "add_device", {{"ticket", "t1"}}, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json value = {{"seq", 1}, {"prev", "p"}, {"ts", 1}, {"kind", c.kind}, {"body", c.body}, {"signer", "s"}, {"sig", "g"}, {"tsig", c.tsig}};
    auto e = entry_from_json(value);
    // A dropped tsig never makes the entry itself unreadable.
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->tsig, c.kept) << c.what;
    EXPECT_EQ(entry_to_json(*e).contains("tsig"), c.kept.has_value()) << c.what;
  }
}

// What is dropped never changes a verdict: the relay's padded or bulky
// "tsig" gives the same replay, and the entry hash, as the genuine one.
TEST(LogEntry, DroppedTsigChangesNoVerdict) {
  Builder b = crew();
  b.add("ticket", ticket_body("t1", "viewer", kT0 + 600), admin());
  b.push(b.enrol(newcomer(), "viewer", "t1"));
  b.add("rotate", epoch_body(2), owner());
  std::vector<Json> served = entries_to_json_list(b.entries);
  // The enrolment is the second-last entry and the rotation is the last.
  const std::string genuine = served[served.size() - 2]["tsig"];
  // Padding goes on the real proof and bulk goes on the rotation, which has no ticket.
  served[served.size() - 2]["tsig"] = genuine + std::string(100000, '=');
  served.back()["tsig"] = std::string(100000, 'x');
  auto read = entries_from_json_strict(served);
  ASSERT_TRUE(read) << read.error();
  auto state = verify_membership_log(*read);
  ASSERT_TRUE(state) << state.error();
  // The head is unchanged because a tsig is never hashed.
  EXPECT_EQ(state->head, b.state.head);
  EXPECT_EQ((*read)[read->size() - 2].tsig, genuine);
  EXPECT_FALSE(read->back().tsig);

  // A proof padded past any signature's length by other characters fails as it would have.
  served[served.size() - 2]["tsig"] = genuine + "AAAA";
  read = entries_from_json_strict(served);
  ASSERT_TRUE(read);
  // With four extra characters the proof exceeds 86 characters and is dropped, so the replay sees
  // no proof.
  EXPECT_EQ(verify_membership_log(*read).error(), "ticket proof missing or wrong");
}

TEST(LogEntry, ListsDropOrRefuseMalformedEntries) {
  Builder b = crew();
  // Holds crew's four entries before a malformed one is inserted at index 2.
  std::vector<Json> five = entries_to_json_list(b.entries);
  ASSERT_EQ(five.size(), 4u);
  // The fractional ts makes this entry unreadable.
  five.insert(five.begin() + 2, Json{{"seq", 2}, {"prev", "x"}, {"ts", 1.5}});
  // The lenient readers skip it and keep the four good entries, and a non-array gives none at all.
  EXPECT_EQ(entries_from_json_list(five).size(), 4u);
  EXPECT_EQ(collect_log_entries(Json(five)).size(), 4u);
  EXPECT_TRUE(collect_log_entries(Json::object()).empty());
  // The strict reader refuses the whole list with the bad entry's first error.
  auto strict = entries_from_json_strict(five);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "entry: ts");
  five.erase(five.begin() + 2);
  auto all = entries_from_json_strict(five);
  ASSERT_TRUE(all);
  EXPECT_TRUE(verify_membership_log(*all));

  // The stored form reads back to a log that still verifies.
  const std::string stored = Json(entries_to_json_list(b.entries)).dump();
  // Written, reparsed and verified, the list gives the same head as the builder.
  auto values = parse_json_array(stored);
  ASSERT_TRUE(values);
  EXPECT_EQ(verify_membership_log(entries_from_json_list(*values))->head, b.state.head);
  // An object, an unterminated array and two arrays in a row are all refused, while whitespace
  // around a single array is allowed.
  EXPECT_FALSE(parse_json_array("{}"));
  EXPECT_FALSE(parse_json_array("[1,"));
  EXPECT_FALSE(parse_json_array("[] []"));
  EXPECT_EQ(parse_json_array(" [1, {}] ")->size(), 2u);
  // Log pages come from the network: the hardened reader refuses a raw NUL
  // byte and text that is not UTF-8.
  EXPECT_FALSE(parse_json_array(std::string("[1]\0", 4)));
  EXPECT_FALSE(parse_json_array("[\"\xff\"]"));
}

TEST(LogEntry, WideIntegersAreRefusedBeforeTheSignature) {
  // A peer that keeps integers exact signs their plain decimal digits (the
  // canonical text below is what tests/unit/relay/v2_golden.py writes). The
  // entry is refused for what it holds, not as a forgery; an integer at the
  // edge of the range is signed and checked alike.
  struct Case {
    const char* digits;
    const char* want;  // "" when the entry is accepted
  };
  for (const Case& c : {Case{"18446744073709551616", kWideInteger}, Case{"-9223372036854775809", kWideInteger},
                        Case{"18446744073709551615", ""}, Case{"-9223372036854775808", ""}}) {
    Builder b = base();
    // The canonical text is written by hand, with keys sorted ("hash" before "n") and the digits
    // exactly as given.
    const std::string canonical = fmt::format(R"({{"hash":"h","n":{}}})", c.digits);
    // Entry 1 follows the genesis head at kT0 + 1; this is the text the owner signs.
    const std::string text =
        fmt::format("dunor-log/v2|{}|1|{}|{}|settings|{}", kTenant, b.state.head, kT0 + 1, canonical);
    const std::string sig = sign_bytes(owner().keys.signing, bytes_of(text));
    // The page writes the body keys in the other order, which signing ignores because it uses the
    // canonical form.
    const std::string page = fmt::format(
        R"([{{"seq":1,"prev":"{}","ts":{},"kind":"settings","body":{{"n":{},"hash":"h"}},"signer":"{}","sig":"{}"}}])",
        b.state.head, kT0 + 1, c.digits, owner().id, sig);
    auto values = parse_json_array(page);
    ASSERT_TRUE(values) << page;
    auto entries = entries_from_json_strict(*values);
    // Out-of-range integers are refused by the reader with kWideInteger, so their signature is
    // never checked; the two edges read.
    ASSERT_EQ(entries ? "" : entries.error(), c.want) << c.digits;
    if (!entries) continue;
    // The stored body gives back the signed digits, including the extremes, so the signature
    // verifies.
    EXPECT_EQ(canonical_json(entries->front().body), canonical);
    auto checked = check_log_entry(b.state, entries->front(), false, 0);
    EXPECT_TRUE(checked) << c.digits << ": " << checked.error();
  }
}

TEST(JsonReaders, Table) {
  // "k" has 43 base64url characters, which decode to 32 bytes, while "short" has 4 characters,
  // giving 3 bytes.
  const Json obj = Json::parse(R"({"s":"t","n":null,"i":1,"k":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","short":"AAAA","bad":"*"})");
  // json_get_str gives a value only for a string under the key of an object: null, a number, a
  // missing key or an array all give nothing.
  EXPECT_EQ(json_get_str(obj, "s"), "t");
  EXPECT_FALSE(json_get_str(obj, "n"));
  EXPECT_FALSE(json_get_str(obj, "i"));
  EXPECT_FALSE(json_get_str(obj, "missing"));
  EXPECT_FALSE(json_get_str(Json::array({"s"}), "s"));
  // The required form names the key after "entry: missing".
  EXPECT_EQ(json_required_str(obj, "n").error(), "entry: missing n");
  EXPECT_TRUE(json_key32(obj, "k"));
  // A wrong length and an absent key both give "<key>: bad key", while a non-base64 character
  // gives "bad base64" without the key.
  EXPECT_EQ(json_key32(obj, "short").error(), "short: bad key");
  EXPECT_EQ(json_key32(obj, "missing").error(), "missing: bad key");
  EXPECT_EQ(json_key32(obj, "bad").error(), "bad base64");
  // Empty text counts as hex, and both letter cases are accepted.
  EXPECT_TRUE(is_hex_text(""));
  EXPECT_TRUE(is_hex_text("09afAF"));
  EXPECT_FALSE(is_hex_text("0g"));
}

TEST(LogEntry, LogSignedByAnIndependentWriterVerifies) {
  // fuzz/v2log_seeds.py signs a log of every entry kind with python3-cryptography
  // and its own canonical JSON; this replay must accept it byte for byte.
  std::ifstream in(std::string(LORQUIN_SOURCE_DIR) + "/fuzz/corpus/v2log/signed-log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The corpus file begins with one character that is not part of the JSON, and it is cut off
  // before parsing.
  ASSERT_EQ(text.substr(0, 1), "r");
  auto values = parse_json_array(text.substr(1));
  ASSERT_TRUE(values);
  auto entries = entries_from_json_strict(*values);
  ASSERT_TRUE(entries);
  auto log = verify_membership_log(*entries);
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->count, 10u);
  EXPECT_EQ(log->epoch, 3u);
  EXPECT_EQ(log->name, "Flat");
  EXPECT_EQ(log->settings_hash, "h");
  EXPECT_EQ(log->members.size(), 3u);
  EXPECT_EQ(log->tickets.at("t1").uses, 0u);
  EXPECT_EQ(log->removed.size(), 1u);
}

// ---- The rules ----

struct RuleCase {
  const char* name;
  std::function<LogEntry(Builder&)> last;  // may push accepted entries first
  std::string want;                        // "" when the last entry is accepted
  // Most cases start from crew, while the genesis cases start from an empty Builder.
  std::function<Builder()> start = crew;
};

// Each case ends in one entry; the whole log must give exactly `want`.
const std::vector<RuleCase>& rule_cases() {
  // crew's entries carry kT0 to kT0 + 3, so expiries based on t lie after every setup entry.
  const std::int64_t t = kT0 + 100;  // later than every crew entry
  // Built once and shared by the replay test and the table writer. The time cases show the
  // backward tolerance: an entry 300 s before the last is accepted, and one 301 s before is
  // refused.
  static const std::vector<RuleCase> cases = {
      // Order, chain and time.
      {"seq ahead", [](Builder& b) { auto e = b.make("rotate", epoch_body(2), owner()); e.seq = 5; return e; },
       "entry 5 out of order (expected 4)"},
      {"prev wrong", [](Builder& b) { auto e = b.make("rotate", epoch_body(2), owner()); e.prev = std::string(64, '0'); return e; },
       "entry does not follow the log head"},
      {"300 s older", [](Builder& b) { return b.make("rotate", epoch_body(2), owner(), b.state.last_ts - 300); }, ""},
      {"301 s older", [](Builder& b) { return b.make("rotate", epoch_body(2), owner(), b.state.last_ts - 301); },
       "entry time goes backwards"},
      {"first not genesis", [](Builder& b) { return b.make("add_device", add_body(admin(), "admin"), owner()); },
       "the log must start with genesis", [] { return Builder{}; }},
      {"unknown kind", [](Builder& b) { return b.make("frobnicate", Json::object(), owner()); },
       "unknown entry kind frobnicate"},
      {"unknown kind from a stranger", [](Builder& b) { return b.make("", Json::object(), stranger()); },
       "unknown entry kind "},

      // Genesis.
      {"second genesis", [](Builder& b) { return b.make("genesis", genesis_body(), owner()); }, "genesis must come first"},
      {"tenant 15", [](Builder& b) { return b.make("genesis", genesis_body("0123456789abcde"), owner()); },
       "bad tenant id", [] { return Builder{}; }},
      {"tenant 17", [](Builder& b) { return b.make("genesis", genesis_body("0123456789abcdef0"), owner()); },
       "bad tenant id", [] { return Builder{}; }},
      {"tenant g", [](Builder& b) { return b.make("genesis", genesis_body("0123456789abcdeg"), owner()); },
       "bad tenant id", [] { return Builder{}; }},
      {"tenant upper case", [](Builder& b) { return b.make("genesis", genesis_body("0123456789ABCDEF"), owner()); },
       "", [] { return Builder{}; }},
      {"tenant not text", [](Builder& b) { auto g = genesis_body(); g["tenant"] = 1234567890123456; return b.make("genesis", g, owner()); },
       "bad tenant id", [] { return Builder{}; }},
      {"owner key short", [](Builder& b) { auto g = genesis_body(); g["owner"]["ed"] = "AAAA"; return b.make("genesis", g, owner()); },
       "bad member keys", [] { return Builder{}; }},
      {"owner key not base64", [](Builder& b) { auto g = genesis_body(); g["owner"]["x"] = "a+b"; return b.make("genesis", g, owner()); },
       "bad base64", [] { return Builder{}; }},
      {"recovery missing", [](Builder& b) { auto g = genesis_body(); g.erase("recovery"); return b.make("genesis", g, owner()); },
       "bad member keys", [] { return Builder{}; }},
      {"genesis by recovery", [](Builder& b) { return b.make("genesis", genesis_body(), recovery()); },
       "genesis must be signed by the owner device", [] { return Builder{}; }},
      {"genesis forged", [](Builder& b) { return b.make("genesis", genesis_body(), owner(), std::nullopt, &stranger()); },
       "bad signature", [] { return Builder{}; }},
      {"genesis without commit", [](Builder& b) { auto g = genesis_body(); g["commit"] = 5; return b.make("genesis", g, owner()); },
       "genesis: commit", [] { return Builder{}; }},
      {"genesis body not an object", [](Builder& b) { return b.make("genesis", Json::array(), owner()); },
       "bad tenant id", [] { return Builder{}; }},

      // Adding a device without a ticket.
      {"ed short", [](Builder& b) { auto a = add_body(newcomer(), "viewer"); a["ed"] = "AAAA"; return b.make("add_device", a, owner()); },
       "ed: bad key"},
      {"ed not base64", [](Builder& b) { auto a = add_body(newcomer(), "viewer"); a["ed"] = "@"; return b.make("add_device", a, owner()); },
       "bad base64"},
      {"x missing", [](Builder& b) { auto a = add_body(newcomer(), "viewer"); a.erase("x"); return b.make("add_device", a, owner()); },
       "x: bad key"},
      {"device id of another key", [](Builder& b) { auto a = add_body(newcomer(), "viewer"); a["device"] = stranger().id; return b.make("add_device", a, owner()); },
       "device id does not match its key"},
      {"device id missing", [](Builder& b) { auto a = add_body(newcomer(), "viewer"); a.erase("device"); return b.make("add_device", a, owner()); },
       "device id does not match its key"},
      {"already a member", [](Builder& b) { return b.make("add_device", add_body(viewer(), "viewer"), owner()); },
       "device already enrolled or removed"},
      {"removed before", [](Builder& b) {
         // The removal starts epoch 2 and marks the viewer as removed, so adding it back is
         // refused just as for a current member.
         b.add("remove_device", Json{{"device", viewer().id}, {"epoch", 2}, {"commit", "c"}}, owner());
         return b.make("add_device", add_body(viewer(), "viewer"), owner()); },
       "device already enrolled or removed"},
      {"role unknown", [](Builder& b) { return b.make("add_device", add_body(newcomer(), "root"), owner()); }, "bad role"},
      {"role not text", [](Builder& b) { auto a = add_body(newcomer(), "x"); a["role"] = 3; return b.make("add_device", a, owner()); }, "bad role"},
      {"added by a stranger", [](Builder& b) { return b.make("add_device", add_body(newcomer(), "viewer"), stranger()); },
       "signer is not a member"},
      {"operator adds", [](Builder& b) { return b.make("add_device", add_body(newcomer(), "viewer"), operator_dev()); },
       "signer may not add this role"},
      {"admin adds owner", [](Builder& b) { return b.make("add_device", add_body(newcomer(), "owner"), admin()); },
       "signer may not add this role"},
      {"admin adds admin", [](Builder& b) { return b.make("add_device", add_body(newcomer(), "admin"), admin()); }, ""},
      {"owner adds owner", [](Builder& b) { return b.make("add_device", add_body(newcomer(), "owner"), owner()); }, ""},
      {"recovery key adds", [](Builder& b) { return b.make("add_device", add_body(newcomer(), "owner"), recovery()); }, ""},
      {"add forged", [](Builder& b) { return b.make("add_device", add_body(newcomer(), "viewer"), owner(), std::nullopt, &admin()); },
       "bad signature"},

      // Adding a device with a ticket.
      {"unknown ticket", [](Builder& b) { return b.enrol(newcomer(), "viewer", "t1"); }, "unknown ticket"},
      {"ticket enrolment by the inviter", [t](Builder& b) {
         b.add("ticket", ticket_body("t1", "viewer", t + 600), admin());
         auto body = add_body(newcomer(), "viewer");
         body["ticket"] = "t1";
         // The body names a ticket but the inviter signs it, which is refused because the signer
         // is not the new device.
         return b.make("add_device", body, admin()); },
       "ticket enrolment must be signed by the new device"},
      {"ticket at its expiry", [t](Builder& b) {
         b.add("ticket", ticket_body("t1", "viewer", t), admin());
         // The expiry is inclusive: enrolling at exactly t passes, and the next case shows t + 1
         // is refused.
         return b.enrol(newcomer(), "viewer", "t1", t); }, ""},
      {"ticket a second late", [t](Builder& b) {
         b.add("ticket", ticket_body("t1", "viewer", t), admin());
         return b.enrol(newcomer(), "viewer", "t1", t + 1); },
       "ticket expired"},
      {"one-use ticket twice", [t](Builder& b) {
         b.add("ticket", ticket_body("t1", "viewer", t + 600), admin());
         b.push(b.enrol(newcomer(), "viewer", "t1"));
         // Without "uses" a ticket allows one enrolment, so the second device is refused.
         return b.enrol(stranger(), "viewer", "t1"); },
       "ticket already used"},
      {"revoked ticket", [t](Builder& b) {
         auto tb = ticket_body("t1", "viewer", t + 600);
         tb["uses"] = 5;
         b.add("ticket", tb, admin());
         // Revocation leaves a ticket that had five uses refused with the same message as a
         // used-up one.
         b.add("revoke_ticket", Json{{"id", "t1"}}, admin());
         return b.enrol(newcomer(), "viewer", "t1"); },
       "ticket already used"},
      {"ticket role differs", [t](Builder& b) {
         b.add("ticket", ticket_body("t1", "viewer", t + 600), admin());
         return b.enrol(newcomer(), "operator", "t1"); },
       "role or place differs from the ticket"},
      {"ticket site missing", [t](Builder& b) {
         auto tb = ticket_body("t1", "viewer", t + 600);
         // A ticket bound to a site needs the enrolment to repeat it, and the next case shows an
         // extra group is refused too.
         tb["site"] = "home";
         b.add("ticket", tb, admin());
         return b.enrol(newcomer(), "viewer", "t1"); },
       "role or place differs from the ticket"},
      {"ticket group extra", [t](Builder& b) {
         b.add("ticket", ticket_body("t1", "viewer", t + 600), admin());
         Json body = add_body(newcomer(), "viewer");
         body["ticket"] = "t1";
         body["group"] = "g";
         LogEntry e = b.make("add_device", body, newcomer());
         // Built by hand because enrol adds no site or group; the proof is still made over
         // kTenant, like enrol's.
         e.tsig = sign_bytes(ticket_key().keys.signing, bytes_of(entry_signing_text(e, kTenant)));
         return e; },
       "role or place differs from the ticket"},
      {"ticket place repeated", [t](Builder& b) {
         auto tb = ticket_body("t1", "operator", t + 600);
         tb["site"] = "home";
         tb["group"] = "g";
         b.add("ticket", tb, admin());
         // The enrolment repeats the ticket's role, site and group exactly, so it passes.
         Json body = add_body(newcomer(), "operator");
         body["ticket"] = "t1";
         body["site"] = "home";
         body["group"] = "g";
         LogEntry e = b.make("add_device", body, newcomer());
         e.tsig = sign_bytes(ticket_key().keys.signing, bytes_of(entry_signing_text(e, kTenant)));
         return e; },
       ""},
      {"ticket enrolment forged", [t](Builder& b) {
         b.add("ticket", ticket_body("t1", "viewer", t + 600), admin());
         Json body = add_body(newcomer(), "viewer");
         body["ticket"] = "t1";
         // The proof is valid, but the entry itself is signed by a stranger while naming the
         // newcomer.
         LogEntry e = b.make("add_device", body, newcomer(), std::nullopt, &stranger());
         e.tsig = sign_bytes(ticket_key().keys.signing, bytes_of(entry_signing_text(e, kTenant)));
         return e; },
       "bad signature"},
      {"ticket proof missing", [t](Builder& b) {
         b.add("ticket", ticket_body("t1", "viewer", t + 600), admin());
         LogEntry e = b.enrol(newcomer(), "viewer", "t1");
         // An enrolment whose proof was never attached.
         e.tsig.reset();
         return e; },
       "ticket proof missing or wrong"},
      {"ticket proof by another key", [t](Builder& b) {
         b.add("ticket", ticket_body("t1", "viewer", t + 600), admin());
         LogEntry e = b.enrol(newcomer(), "viewer", "t1");
         // A proof over the right text, made by a key other than the ticket's "tpub".
         e.tsig = sign_bytes(stranger().keys.signing, bytes_of(entry_signing_text(e, kTenant)));
         return e; },
       "ticket proof missing or wrong"},

      // Removing a device.
      {"remove a stranger", [](Builder& b) { return b.make("remove_device", Json{{"device", stranger().id}, {"epoch", 2}, {"commit", "c"}}, owner()); },
       "not a member"},
      {"remove without device", [](Builder& b) { return b.make("remove_device", epoch_body(2), owner()); }, "not a member"},
      {"removed by a stranger", [](Builder& b) { return b.make("remove_device", Json{{"device", viewer().id}, {"epoch", 2}, {"commit", "c"}}, stranger()); },
       "signer is not a member"},
      {"operator removes viewer", [](Builder& b) { return b.make("remove_device", Json{{"device", viewer().id}, {"epoch", 2}, {"commit", "c"}}, operator_dev()); },
       "signer may not remove this device"},
      {"admin removes owner", [](Builder& b) { return b.make("remove_device", Json{{"device", owner().id}, {"epoch", 2}, {"commit", "c"}}, admin()); },
       "signer may not remove this device"},
      {"admin removes recovery key", [](Builder& b) { return b.make("remove_device", Json{{"device", recovery().id}, {"epoch", 2}, {"commit", "c"}}, admin()); },
       "signer may not remove this device"},
      {"viewer removes itself", [](Builder& b) { return b.make("remove_device", Json{{"device", viewer().id}, {"epoch", 2}, {"commit", "c"}}, viewer()); }, ""},
      {"last owner removes itself", [](Builder& b) { return b.make("remove_device", Json{{"device", owner().id}, {"epoch", 2}, {"commit", "c"}}, owner()); },
       "the last owner device cannot be removed"},
      {"owner removes recovery key", [](Builder& b) { return b.make("remove_device", Json{{"device", recovery().id}, {"epoch", 2}, {"commit", "c"}}, owner()); }, ""},
      {"one of two owners leaves", [](Builder& b) {
         // With a second owner present, the first owner may remove itself, unlike the last-owner
         // case.
         b.add("add_device", add_body(owner2(), "owner"), owner());
         return b.make("remove_device", Json{{"device", owner().id}, {"epoch", 2}, {"commit", "c"}}, owner()); }, ""},
      {"remove forged", [](Builder& b) { return b.make("remove_device", Json{{"device", viewer().id}, {"epoch", 2}, {"commit", "c"}}, owner(), std::nullopt, &viewer()); },
       "bad signature"},
      {"remove in the same epoch", [](Builder& b) { return b.make("remove_device", Json{{"device", viewer().id}, {"epoch", 1}, {"commit", "c"}}, owner()); },
       "removal must start the next key epoch"},
      {"remove two epochs on", [](Builder& b) { return b.make("remove_device", Json{{"device", viewer().id}, {"epoch", 3}, {"commit", "c"}}, owner()); },
       "removal must start the next key epoch"},
      {"remove epoch as text", [](Builder& b) { return b.make("remove_device", Json{{"device", viewer().id}, {"epoch", "2"}, {"commit", "c"}}, owner()); },
       "removal must start the next key epoch"},
      {"remove epoch as fraction", [](Builder& b) { return b.make("remove_device", Json{{"device", viewer().id}, {"epoch", 2.0}, {"commit", "c"}}, owner()); },
       "removal must start the next key epoch"},
      {"remove without commit", [](Builder& b) { return b.make("remove_device", Json{{"device", viewer().id}, {"epoch", 2}}, owner()); },
       "removal: commit"},

      // Changing a role.
      {"grant unknown role", [](Builder& b) { return b.make("grant", Json{{"device", viewer().id}, {"role", "god"}}, owner()); }, "bad role"},
      {"grant by a stranger", [](Builder& b) { return b.make("grant", Json{{"device", viewer().id}, {"role", "admin"}}, stranger()); },
       "signer is not a member"},
      {"grant to a stranger", [](Builder& b) { return b.make("grant", Json{{"device", stranger().id}, {"role", "admin"}}, owner()); }, "not a member"},
      {"grant without device", [](Builder& b) { return b.make("grant", Json{{"role", "admin"}}, owner()); }, "not a member"},
      {"operator grants", [](Builder& b) { return b.make("grant", Json{{"device", viewer().id}, {"role", "viewer"}}, operator_dev()); },
       "signer may not change this role"},
      {"admin makes owner", [](Builder& b) { return b.make("grant", Json{{"device", viewer().id}, {"role", "owner"}}, admin()); },
       "signer may not change this role"},
      {"admin demotes owner", [](Builder& b) { return b.make("grant", Json{{"device", owner().id}, {"role", "viewer"}}, admin()); },
       "signer may not change this role"},
      {"admin makes admin", [](Builder& b) { return b.make("grant", Json{{"device", viewer().id}, {"role", "admin"}}, admin()); }, ""},
      {"last owner demoted", [](Builder& b) { return b.make("grant", Json{{"device", owner().id}, {"role", "admin"}}, owner()); },
       "the last owner cannot be demoted"},
      {"one of two owners demoted", [](Builder& b) {
         // The admin first becomes an owner and then demotes the original owner, who is no longer
         // the last one.
         b.add("grant", Json{{"device", admin().id}, {"role", "owner"}}, owner());
         return b.make("grant", Json{{"device", owner().id}, {"role", "admin"}}, admin()); }, ""},
      {"grant forged", [](Builder& b) { return b.make("grant", Json{{"device", viewer().id}, {"role", "operator"}}, owner(), std::nullopt, &admin()); },
       "bad signature"},

      // Issuing a ticket.
      {"ticket by a stranger", [t](Builder& b) { return b.make("ticket", ticket_body("t1", "viewer", t), stranger()); }, "signer is not a member"},
      {"ticket role unknown", [t](Builder& b) { return b.make("ticket", ticket_body("t1", "boss", t), owner()); }, "bad role"},
      {"owner ticket", [t](Builder& b) { return b.make("ticket", ticket_body("t1", "owner", t), owner()); }, "signer may not issue this ticket"},
      {"operator ticket", [t](Builder& b) { return b.make("ticket", ticket_body("t1", "viewer", t), operator_dev()); },
       "signer may not issue this ticket"},
      {"admin ticket by admin", [t](Builder& b) { return b.make("ticket", ticket_body("t1", "admin", t), admin()); }, ""},
      {"expiry at entry time", [](Builder& b) { return b.make("ticket", ticket_body("t1", "viewer", kT0 + 50), owner(), kT0 + 50); },
       "bad ticket expiry"},
      {"expiry 30 days", [](Builder& b) { return b.make("ticket", ticket_body("t1", "viewer", kT0 + 50 + 2592000), owner(), kT0 + 50); }, ""},
      {"expiry 30 days and a second", [](Builder& b) { return b.make("ticket", ticket_body("t1", "viewer", kT0 + 50 + 2592001), owner(), kT0 + 50); },
       "bad ticket expiry"},
      {"expiry missing", [](Builder& b) { auto tb = ticket_body("t1", "viewer", 0); tb.erase("expires"); return b.make("ticket", tb, owner()); },
       "bad ticket expiry"},
      {"expiry fractional", [](Builder& b) { auto tb = ticket_body("t1", "viewer", 0); tb["expires"] = kT0 + 60.5; return b.make("ticket", tb, owner()); },
       "bad ticket expiry"},
      {"expiry beyond 64 bits", [](Builder& b) { auto tb = ticket_body("t1", "viewer", 0); tb["expires"] = 18446744073709551615ULL; return b.make("ticket", tb, owner()); },
       "bad ticket expiry"},
      {"ticket id missing", [t](Builder& b) { auto tb = ticket_body("t1", "viewer", t); tb.erase("id"); return b.make("ticket", tb, owner()); },
       "bad ticket id"},
      {"ticket id empty", [t](Builder& b) { return b.make("ticket", ticket_body("", "viewer", t), owner()); }, "bad ticket id"},
      {"ticket id taken", [t](Builder& b) {
         // A second ticket reusing an id already in the log gets the same message as a missing or
         // empty id.
         b.add("ticket", ticket_body("t1", "viewer", t), owner());
         return b.make("ticket", ticket_body("t1", "viewer", t), owner()); },
       "bad ticket id"},
      {"ticket forged", [t](Builder& b) { return b.make("ticket", ticket_body("t1", "viewer", t), owner(), std::nullopt, &admin()); }, "bad signature"},
      {"ticket key short", [t](Builder& b) { auto tb = ticket_body("t1", "viewer", t); tb["tpub"] = "AAAA"; return b.make("ticket", tb, owner()); },
       "tpub: bad key"},

      // Withdrawing a ticket.
      {"revoke by a stranger", [](Builder& b) { return b.make("revoke_ticket", Json{{"id", "t1"}}, stranger()); }, "signer is not a member"},
      {"revoke by operator", [](Builder& b) { return b.make("revoke_ticket", Json{{"id", "t1"}}, operator_dev()); }, "signer may not revoke tickets"},
      {"revoke forged", [](Builder& b) { return b.make("revoke_ticket", Json{{"id", "t1"}}, admin(), std::nullopt, &owner()); }, "bad signature"},
      {"revoke unknown", [](Builder& b) { return b.make("revoke_ticket", Json{{"id", "nope"}}, admin()); }, ""},

      // Starting a key epoch.
      {"rotate by a stranger", [](Builder& b) { return b.make("rotate", epoch_body(2), stranger()); }, "signer is not a member"},
      {"rotate by operator", [](Builder& b) { return b.make("rotate", epoch_body(2), operator_dev()); }, "signer may not rotate keys"},
      {"rotate same epoch", [](Builder& b) { return b.make("rotate", epoch_body(1), admin()); }, "rotation must start the next key epoch"},
      {"rotate two on", [](Builder& b) { return b.make("rotate", epoch_body(3), admin()); }, "rotation must start the next key epoch"},
      {"rotate negative", [](Builder& b) { return b.make("rotate", Json{{"epoch", -2}, {"commit", "c"}}, admin()); },
       "rotation must start the next key epoch"},
      {"rotate forged", [](Builder& b) { return b.make("rotate", epoch_body(2), admin(), std::nullopt, &viewer()); }, "bad signature"},
      {"rotate without commit", [](Builder& b) { return b.make("rotate", Json{{"epoch", 2}}, admin()); }, "rotate: commit"},
      {"rotate by admin", [](Builder& b) { return b.make("rotate", epoch_body(2), admin()); }, ""},

      // Settings and the account name.
      {"settings by a stranger", [](Builder& b) { return b.make("settings", Json{{"hash", "h"}}, stranger()); }, "signer is not a member"},
      {"settings by operator", [](Builder& b) { return b.make("settings", Json{{"hash", "h"}}, operator_dev()); }, "signer may not change settings"},
      {"settings forged", [](Builder& b) { return b.make("settings", Json{{"hash", "h"}}, admin(), std::nullopt, &owner()); }, "bad signature"},
      {"rename by viewer", [](Builder& b) { return b.make("rename_tenant", Json{{"name", "n"}}, viewer()); }, "signer may not change settings"},
      {"rename by a stranger", [](Builder& b) { return b.make("rename_tenant", Json{{"name", "n"}}, stranger()); }, "signer is not a member"},
      {"rename forged", [](Builder& b) { return b.make("rename_tenant", Json{{"name", "n"}}, admin(), std::nullopt, &viewer()); }, "bad signature"},
      {"rename by admin", [](Builder& b) { return b.make("rename_tenant", Json{{"name", "n"}}, admin()); }, ""},
  };
  return cases;
}

TEST(MembershipRules, EveryRuleAndItsMessage) {
  for (const auto& c : rule_cases()) {
    Builder b = c.start();
    // last may push setup entries into b before it returns the final one.
    LogEntry last = c.last(b);
    std::vector<LogEntry> log = b.entries;
    log.push_back(last);
    // A full replay from the first entry.
    EXPECT_EQ(verdict(log), c.want) << c.name;
    // The single-entry check on the verified state agrees with the replay.
    MembershipLog copy = b.state;
    // Then the last entry alone, checked against the state the builder reached with freshness off;
    // both paths must give the same message.
    auto r = check_log_entry(copy, last, false, 0);
    EXPECT_EQ(r ? "" : r.error(), c.want) << c.name;
  }
}

TEST(MembershipRules, TableWrittenForAnIndependentVerifier) {
  // tests/fakes/crosscheck_membership.py replays these logs with the fake
  // relay's own verifier and compares its verdicts with `want`.
  const char* out = std::getenv("LORQUIN_RULE_TABLE");
  // Without the variable the test is skipped, so normal runs write no file.
  if (out == nullptr) GTEST_SKIP() << "set LORQUIN_RULE_TABLE to a file name to write the table";
  std::ofstream file(out);
  for (const auto& c : rule_cases()) {
    Builder b = c.start();
    LogEntry last = c.last(b);
    Json log = Json::array();
    for (const auto& e : b.entries) log.push_back(entry_to_json(e));
    log.push_back(entry_to_json(last));
    // Writes one JSON object per line holding the case name, its want and the whole log; replace
    // keeps invalid bytes from throwing.
    file << Json{{"name", c.name}, {"want", c.want}, {"log", log}}.dump(-1, ' ', false, Json::error_handler_t::replace)
         << "\n";
  }
  ASSERT_TRUE(file.good());
}

TEST(MembershipRules, ClockRuleOnlyWhenFresh) {
  Builder b = crew();
  const LogEntry e = b.make("rotate", epoch_body(2), admin(), kT0 + 1000);
  const std::string off = "entry time is off (check the clock)";
  // The clock allows 300 s either way around the entry's kT0 + 1000. Now at kT0 + 699 is 301 s
  // behind and is refused, while kT0 + 700 passes; likewise kT0 + 1300 passes and kT0 + 1301 is
  // refused.
  const std::pair<std::int64_t, std::string> cases[] = {
      {kT0 + 700, ""}, {kT0 + 1300, ""}, {kT0 + 699, off}, {kT0 + 1301, off}};
  for (const auto& [now, want] : cases) {
    MembershipLog s = b.state;
    auto r = check_log_entry(s, e, true, now);
    EXPECT_EQ(r ? "" : r.error(), want) << now;
  }
  MembershipLog s = b.state;
  // With freshness off, the same entry passes whatever now is.
  EXPECT_TRUE(check_log_entry(s, e, false, 0));
}

TEST(MembershipRules, ExtremeTimesDoNotOverflow) {
  Builder b;
  b.push(b.make("genesis", genesis_body(), owner(), INT64_MIN));
  // A ticket issued at INT64_MIN and expiring ten seconds later is within the limit and stored as
  // given.
  b.push(b.make("ticket", ticket_body("t", "viewer", INT64_MIN + 10), owner(), INT64_MIN));
  EXPECT_EQ(b.state.tickets.at("t").expires, INT64_MIN + 10);
  // An expiry of INT64_MAX seen from INT64_MIN + 1 is more than a signed 64-bit difference can
  // hold; it is refused as an expiry rather than wrapping round.
  LogEntry far = b.make("ticket", ticket_body("u", "viewer", INT64_MAX), owner(), INT64_MIN + 1);
  EXPECT_EQ(check_log_entry(b.state, far, false, 0).error(), "bad ticket expiry");
  MembershipLog s = b.state;
  // An entry at INT64_MAX checked at INT64_MIN fails the clock rule instead of overflowing.
  EXPECT_EQ(check_log_entry(s, b.make("rotate", epoch_body(2), owner(), INT64_MAX), true, INT64_MIN).error(),
            "entry time is off (check the clock)");
}

TEST(MembershipRules, EmptyLogAndStateAfterReplay) {
  // An empty log verifies to an empty state: no members, epoch 0 and no head.
  auto empty = verify_membership_log({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->epoch, 0u);
  EXPECT_TRUE(empty->members.empty());
  EXPECT_TRUE(empty->head.empty());

  Builder b = crew();
  const std::int64_t t = kT0 + 500;
  // A "uses" that is missing, zero, negative, fractional or text becomes 1; 7 is kept, and 20000
  // is capped at 10000.
  for (auto [id, uses, want] : std::initializer_list<std::tuple<const char*, Json, std::uint64_t>>{
           {"u0", 0, 1}, {"uneg", -3, 1}, {"ufrac", 2.5, 1}, {"utext", "7", 1}, {"u7", 7, 7}, {"ubig", 20000, 10000}}) {
    auto tb = ticket_body(id, "operator", t);
    tb["uses"] = uses;
    b.add("ticket", tb, admin());
    EXPECT_EQ(b.state.tickets.at(id).uses, want) << id;
    // The issuer is recorded as the entry's signer.
    EXPECT_EQ(b.state.tickets.at(id).issuer, admin().id);
  }
  b.add("ticket", ticket_body("unone", "viewer", t), admin());
  EXPECT_EQ(b.state.tickets.at("unone").uses, 1u);

  // A grant without "site" keeps it; with null it is cleared.
  auto g = Json{{"device", viewer().id}, {"role", "operator"}, {"site", "home"}, {"group", "g"}};
  b.add("grant", g, admin());
  EXPECT_EQ(b.state.members.at(viewer().id).site, "home");
  // A grant with no "site" keeps the old site and changes only the role.
  b.add("grant", Json{{"device", viewer().id}, {"role", "viewer"}}, admin());
  EXPECT_EQ(b.state.members.at(viewer().id).site, "home");
  EXPECT_EQ(b.state.members.at(viewer().id).role, Role::viewer);
  // A null site clears it, and a non-string group clears the group as well.
  b.add("grant", Json{{"device", viewer().id}, {"role", "viewer"}, {"site", nullptr}, {"group", 5}}, admin());
  EXPECT_FALSE(b.state.members.at(viewer().id).site);
  EXPECT_FALSE(b.state.members.at(viewer().id).group);

  b.add("settings", Json{{"hash", "abc"}}, admin());
  EXPECT_EQ(b.state.settings_hash, "abc");
  // A settings body with no "hash" clears the stored hash.
  b.add("settings", Json::object(), admin());
  EXPECT_FALSE(b.state.settings_hash);
  b.add("rename_tenant", Json{{"name", "Flat"}}, admin());
  EXPECT_EQ(b.state.name, "Flat");

  b.add("rotate", epoch_body(2), admin());
  // After the rotation to epoch 2, the removal must name epoch 3, and its commit is stored under
  // 3.
  b.add("remove_device", Json{{"device", operator_dev().id}, {"epoch", 3}, {"commit", "k3"}}, admin());
  EXPECT_EQ(b.state.epoch, 3u);
  EXPECT_EQ(b.state.commits.at(3), "k3");
  // removed maps the device to its removal entry's seq, which is count - 1 right after that entry
  // is pushed.
  EXPECT_EQ(b.state.removed.at(operator_dev().id), b.state.count - 1);
  EXPECT_FALSE(member_role(b.state, operator_dev().id));

  // A ticket enrolment records the place and uses the ticket up.
  b.push(b.enrol(newcomer(), "operator", "u7"));
  // u7 is an operator ticket with no site, so this operator enrolment matches it and spends one of
  // its seven uses.
  EXPECT_EQ(b.state.tickets.at("u7").uses, 6u);
  // since is the seq of the enrolment entry.
  EXPECT_EQ(b.state.members.at(newcomer().id).since, b.state.count - 1);
  EXPECT_EQ(member_role(b.state, newcomer().id), Role::operator_);

  // Replaying the built log gives the same head, count and last time as the state built up one
  // entry at a time.
  auto replay = verify_membership_log(b.entries);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->head, b.state.head);
  EXPECT_EQ(replay->count, b.entries.size());
  EXPECT_EQ(replay->last_ts, b.entries.back().ts);
  EXPECT_EQ(owner_device_count(*replay), 1u);
}

TEST(MembershipRules, TheSameLogInAnotherTenantDoesNotVerify) {
  Builder b = crew();
  // The entries after genesis were signed for kTenant; a relay that rewrites
  // the genesis tenant cannot move them, nor the genesis itself.
  std::vector<LogEntry> moved = b.entries;
  // The genesis signature covers the tenant through its signing text, so rewriting the tenant
  // breaks the genesis itself first.
  moved[0].body["tenant"] = "fedcba9876543210";
  EXPECT_EQ(verdict(moved), "bad signature");
  // The tenant is part of every entry hash, so later entries cannot be chained under another
  // tenant.
  EXPECT_NE(entry_hash(b.entries[1], "fedcba9876543210"), entry_hash(b.entries[1], kTenant));
}

TEST(MembershipRules, MembersJsonAndRoles) {
  Builder b = crew();
  // The viewer gains a site so that one row shows a non-null site.
  b.add("grant", Json{{"device", viewer().id}, {"role", "viewer"}, {"site", "home"}}, admin());
  const Json rows = members_json(b.state);
  ASSERT_EQ(rows.size(), 5u);
  std::string last_id;
  for (const auto& row : rows) {
    // Rows come sorted by device id, each with the same six keys in this order.
    EXPECT_LT(last_id, row["device"].get<std::string>());
    last_id = row["device"];
    const std::vector<std::string> keys = {"device", "role", "site", "group", "recovery", "fingerprint"};
    std::vector<std::string> got;
    for (const auto& [k, v] : row.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
  }
  auto row_of = [&](const Dev& d) {
    for (const auto& row : rows)
      if (row["device"] == d.id) return row;
    return Json();
  };
  // The recovery key appears as an owner marked recovery, with no site or group.
  EXPECT_EQ(row_of(recovery()).dump(),
            // clang-format off
            Json({{"device", recovery().id}, {"role", "owner"}, {"site", nullptr}, {"group", nullptr},
                  {"recovery", true}, {"fingerprint", device_keys_hash(recovery().keys)}})
                // clang-format on
                .dump());
  EXPECT_EQ(row_of(viewer())["site"], "home");
  // The same fingerprint that device_keys_hash gives for the owner in Fingerprints.Format.
  EXPECT_EQ(row_of(owner())["fingerprint"], "43776 11070 53339 01942 51835 41630 27097 31095 03494 52953 15129 35869");
  EXPECT_EQ(row_of(operator_dev())["role"], "operator");

  // role_name and parse_role round-trip. Parsing is case-sensitive and refuses empty text.
  for (auto r : {Role::viewer, Role::operator_, Role::admin, Role::owner}) EXPECT_EQ(parse_role(role_name(r)), r);
  EXPECT_FALSE(parse_role("Owner"));
  EXPECT_FALSE(parse_role(""));
  // Roles are ordered from viewer up to owner.
  EXPECT_LT(Role::viewer, Role::operator_);
  EXPECT_LT(Role::admin, Role::owner);
  EXPECT_FALSE(member_role(b.state, stranger().id));
}

TEST(MembershipRules, AddMemberFromKeys) {
  std::map<std::string, Member> members;
  Json k = keys_of(admin());
  k["person"] = "ann";
  // A member made from keys is an owner since entry 0, with the person copied and no recovery mark
  // or site.
  auto id = add_member_from_keys(members, k, false);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, admin().id);
  const Member& m = members.at(*id);
  EXPECT_EQ(m.role, Role::owner);
  EXPECT_EQ(m.person, "ann");
  EXPECT_EQ(m.since, 0u);
  EXPECT_FALSE(m.recovery);
  EXPECT_FALSE(m.site);
  k["x"] = "AAAA";
  // A 4-character x is too short to be a key.
  EXPECT_EQ(add_member_from_keys(members, k, true).error(), "bad member keys");
  k["ed"] = "#";
  // With a bad ed and the short x still in place, the base64 error is what comes back.
  EXPECT_EQ(add_member_from_keys(members, k, true).error(), "bad base64");
}

// ---- Epoch keys ----

MembershipLog genesis_state() { return base().state; }

TEST(EpochKeys, WrapOpensOnlyForItsDeviceTenantAndEpoch) {
  const MembershipLog log = genesis_state();
  const TenantKey key = filled(0x33);
  // Wrapped for the admin's X25519 public key under the tenant, epoch 1 and the admin's id.
  auto wrapped = wrap_tenant_key(kTenant, 1, admin().id, admin().keys.x_public, key.view());
  ASSERT_TRUE(wrapped) << wrapped.error();
  // 107 base64url characters are 80 bytes: 48 bytes of encapsulated key and tag around the 32-byte
  // key.
  EXPECT_EQ(wrapped->size(), 107u);
  auto opened = unwrap_tenant_key(log, 1, admin().keys, *wrapped);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(*opened == key);

  // Two wraps differ (fresh ephemeral key) and both open.
  auto again = wrap_tenant_key(kTenant, 1, admin().id, admin().keys.x_public, key.view());
  // A fresh ephemeral key is used each time, so the wraps differ yet each one opens.
  EXPECT_NE(*again, *wrapped);
  EXPECT_TRUE(unwrap_tenant_key(log, 1, admin().keys, *again));

  const std::string no_open = "could not open the tenant key";
  // Another device's keys cannot open it.
  EXPECT_EQ(unwrap_tenant_key(log, 1, viewer().keys, *wrapped).error(), no_open);
  MembershipLog other_tenant = log;
  other_tenant.tenant = "fedcba9876543210";
  // Even with a matching commitment, another tenant cannot open a wrap made for kTenant.
  other_tenant.commits[1] = epoch_commit_hash(other_tenant.tenant, 1, key.view());
  EXPECT_EQ(unwrap_tenant_key(other_tenant, 1, admin().keys, *wrapped).error(), no_open);
  MembershipLog two = log;
  two.commits[2] = epoch_commit_hash(kTenant, 2, key.view());
  // The epoch is bound as well: a wrap for epoch 1 fails under epoch 2, while one made for epoch 2
  // opens.
  EXPECT_EQ(unwrap_tenant_key(two, 2, admin().keys, *wrapped).error(), no_open);
  auto for_two = wrap_tenant_key(kTenant, 2, admin().id, admin().keys.x_public, key.view());
  EXPECT_TRUE(unwrap_tenant_key(two, 2, admin().keys, *for_two));
  // The device id in the info binds the wrap to the recipient too.
  auto misaddressed = wrap_tenant_key(kTenant, 1, viewer().id, admin().keys.x_public, key.view());
  EXPECT_EQ(unwrap_tenant_key(log, 1, admin().keys, *misaddressed).error(), no_open);

  Bytes raw = *base64url_decode(*wrapped);
  // Flipping one bit at the first byte, at byte 40 or at the last byte makes opening fail.
  for (std::size_t i : {0ul, 40ul, raw.size() - 1}) {
    Bytes bent = raw;
    bent[i] ^= 0x01;
    EXPECT_EQ(unwrap_tenant_key(log, 1, admin().keys, base64url_encode(bent)).error(), no_open) << i;
  }
  // Only a text too short for the encapsulated key and the tag (48 bytes) is
  // malformed; any longer one is tried and fails to open.
  struct Cut {
    std::size_t len;
    const char* want;
  };
  // Worked edges: 47 bytes is one short of the 48-byte minimum and is malformed, while 48, 63, 64
  // and 79 bytes are long enough to be tried and fail.
  for (const Cut& c : {Cut{0, "bad wrapped key"}, Cut{47, "bad wrapped key"}, Cut{48, no_open.c_str()},
                       Cut{63, no_open.c_str()}, Cut{64, no_open.c_str()}, Cut{79, no_open.c_str()}}) {
    EXPECT_EQ(unwrap_tenant_key(log, 1, admin().keys, base64url_encode(ByteView(raw).first(c.len))).error(),
              c.want)
        << c.len;
  }
  EXPECT_EQ(unwrap_tenant_key(log, 1, admin().keys, *wrapped + "*").error(), "bad base64");
}

TEST(EpochKeys, KeyMustMatchTheCommitment) {
  const MembershipLog log = genesis_state();
  const std::string refused = "tenant key does not match the log (refused)";
  // The wrap opens, but the key does not hash to the epoch 1 commit.
  auto other_key = wrap_tenant_key(kTenant, 1, admin().id, admin().keys.x_public, filled(0x34).view());
  EXPECT_EQ(unwrap_tenant_key(log, 1, admin().keys, *other_key).error(), refused);
  // Genesis commits only epoch 1, so a key for epoch 2 has nothing to match.
  auto not_started = wrap_tenant_key(kTenant, 2, admin().id, admin().keys.x_public, filled(0x33).view());
  EXPECT_EQ(unwrap_tenant_key(log, 2, admin().keys, *not_started).error(), refused);
  // A short key cannot be an account key even when the log commits to it; the
  // empty one makes the shortest wrap that opens (48 bytes).
  for (std::size_t len : {0ul, 16ul, 31ul}) {
    MembershipLog short_commit = log;
    const Bytes short_bytes(len, 0x33);
    // The log is made to commit to the short key itself, yet unwrapping still refuses it.
    short_commit.commits[1] = epoch_commit_hash(kTenant, 1, short_bytes);
    auto short_key = wrap_tenant_key(kTenant, 1, admin().id, admin().keys.x_public, short_bytes);
    ASSERT_TRUE(short_key) << short_key.error();
    EXPECT_EQ(unwrap_tenant_key(short_commit, 1, admin().keys, *short_key).error(), refused) << len;
  }
}

TEST(EpochKeys, WrapRefusals) {
  // An X25519 public key must be 32 bytes, so 31 bytes are refused before wrapping.
  EXPECT_EQ(wrap_tenant_key(kTenant, 1, admin().id, Bytes(31, 1), filled(0x33).view()).error(), "bad x key");
  EXPECT_EQ(wrap_tenant_key(kTenant, 1, admin().id, Bytes(32, 0), filled(0x33).view()).error(), "wrap failed");
}

TEST(EpochKeys, GoldenCommitmentsAndDataKeys) {
  const TenantKey key = filled(0x33);
  // Lowercase hex, two digits per byte.
  auto hex = [](const SecretKey& k) {
    std::string out;
    for (auto c : k.view()) out += fmt::format("{:02x}", c);
    return out;
  };
  // Values from tests/unit/relay/v2_golden.py.
  EXPECT_EQ(hex(epoch_data_key(kTenant, 1, key)), "bfe4e657d652aee7ad454d0b7b205edf95124ada2c24c423db8b8a6e22386035");
  EXPECT_EQ(hex(epoch_data_key(kTenant, 2, key)), "510a16dcc40bc8ed7760b2df2411e6c85b1fc65c167ee96983eb21a97a8bc693");
  // The tenant and the epoch both change the data key and the commitment.
  EXPECT_NE(hex(epoch_data_key("fedcba9876543210", 1, key)), hex(epoch_data_key(kTenant, 1, key)));
  EXPECT_NE(epoch_commit_hash(kTenant, 2, key.view()), epoch_commit_hash(kTenant, 1, key.view()));
  EXPECT_NE(epoch_commit_hash("fedcba9876543210", 1, key.view()), epoch_commit_hash(kTenant, 1, key.view()));
  // Gives the same {"ed","x"} text as keys_of.
  EXPECT_EQ(member_keys_json(owner().keys).dump(),
            R"({"ed":"0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzc","x":"BSpQdzrI2Rdz8tyWYuEvDe_pFeQVuKHI4gpaPWqyuEM"})");
  const DeviceKeys fresh = new_member_keys();
  // Fresh member keys are random, so two calls give different ids.
  EXPECT_NE(fresh.device_id(), new_member_keys().device_id());
}

// ---- Invitation tickets ----

TEST(Tickets, CodeOpensItsBlobOnly) {
  // 16 characters; code_lookup takes the first four as the key the blob is served under.
  const std::string code = "ABCD0FGH1KMNPQRS";
  auto keys = ticket_keys(code);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(code_lookup(code), "ABCD");
  const Json blob = {{"tenant", kTenant}, {"ticket", "t1"}, {"epoch", 1}};
  auto sealed = seal_ticket_blob(code, "ABCD", blob);
  ASSERT_TRUE(sealed);
  // Typed in lower case with spaces, or with O and I for 0 and 1.
  for (const char* typed : {"abcd 0fgh 1kmn pqrs", "ABCD-OFGH-IKMN-PQRS", "abcd-0fgh-lkmn-pqrs"}) {
    auto opened = open_ticket_blob(typed, *sealed);
    ASSERT_TRUE(opened) << typed;
    EXPECT_EQ(*opened, blob);
  }
  // Same first four characters, other password part.
  EXPECT_EQ(open_ticket_blob("ABCD-0FGH-1KMN-PQRT", *sealed).error(), "That code is wrong or has expired.");
  // Served under another lookup key.
  auto elsewhere = seal_ticket_blob(code, "WXYZ", blob);
  // The lookup key is bound into the seal, so the same code cannot open a blob sealed under
  // another lookup key.
  EXPECT_EQ(open_ticket_blob(code, *elsewhere).error(), "That code is wrong or has expired.");
  EXPECT_EQ(open_ticket_blob(code, "garbage").error(), "That code is wrong or has expired.");
  // A code of the wrong length is refused with a format hint before anything is opened.
  EXPECT_EQ(open_ticket_blob("ABCD-EFGH", *sealed).error(),
            "A pairing code has 16 letters and digits, like ABCD-EFGH-JKMN-PQRS.");
  EXPECT_EQ(ticket_keys("short").error(), "A pairing code has 16 letters and digits, like ABCD-EFGH-JKMN-PQRS.");

  // The ticket key signs a proof that the log accepts.
  Builder b = crew();
  Json tb = ticket_body("t1", "viewer", kT0 + 600);
  // The ticket's tpub is the signing key derived from the code, so whoever holds the code can make
  // the enrolment proof.
  tb["tpub"] = base64url_encode(keys->sign.public_key());
  b.add("ticket", tb, admin());
  Json body = add_body(newcomer(), "viewer");
  body["ticket"] = "t1";
  LogEntry e = b.make("add_device", body, newcomer());
  e.tsig = sign_bytes(keys->sign, bytes_of(entry_signing_text(e, kTenant)));
  EXPECT_TRUE(check_log_entry(b.state, e, false, 0));

  // require_log_ticket turns a found ticket pointer into a value and a null pointer into an error.
  auto found = require_log_ticket(&b.state.tickets.at("t1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->issuer, admin().id);
  EXPECT_EQ(require_log_ticket(nullptr).error(), "ticket not in the log");
}

// ---- Recovery codes and fingerprints ----

TEST(RecoveryCodes, GoldenAndRoundTrip) {
  // The code is "lqr2-", then the tenant, then "-", then the base64url secret.
  const std::string code = recovery_code_v2(kTenant, recovery().keys);
  EXPECT_EQ(code,
            "lqr2-0123456789abcdef-ISEhISEhISEhISEhISEhISEhISEhISEhISEhISEhISEiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIg");
  // 108 characters = 22 characters of prefix and tenant + 86 characters, the unpadded base64url
  // length of 64 bytes.
  EXPECT_EQ(code.size(), 108u);
  // Surrounding whitespace is trimmed, including tabs, a newline and the non-ASCII spaces in the
  // third form.
  for (const std::string& typed : {code, "  " + code + "\n", "\t" + code + "\xc2\xa0\xe3\x80\x80"}) {
    auto parsed = parse_recovery_code_v2(typed);
    ASSERT_TRUE(parsed) << typed;
    EXPECT_EQ(parsed->tenant, kTenant);
    EXPECT_EQ(parsed->keys.device_id(), recovery().id);
    EXPECT_TRUE(parsed->keys.x_secret == recovery().keys.x_secret);
  }
  // A secret with hyphens in its base64url text.
  const Dev hyphens = dev(0xFB, 0xFB);
  const std::string dashed = recovery_code_v2(kTenant, hyphens.keys);
  // Seed bytes 0xFB give a secret whose text contains '-'. The parser splits only at the first two
  // hyphens, so the secret survives whole, and any tenant text between them is taken unchecked.
  ASSERT_NE(dashed.substr(22).find('-'), std::string::npos);
  auto parsed = parse_recovery_code_v2(dashed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->keys.device_id(), hyphens.id);
  EXPECT_TRUE(parsed->keys.x_secret == hyphens.keys.x_secret);
  // The tenant part is taken as it is.
  EXPECT_EQ(parse_recovery_code_v2("lqr2-whatever-" + code.substr(22))->tenant, "whatever");
}

TEST(RecoveryCodes, Refusals) {
  const std::string code = recovery_code_v2(kTenant, recovery().keys);
  // The secret starts after the 22-character prefix.
  const std::string secret = code.substr(22);
  const Bytes raw = *base64url_decode(secret);
  Bytes longer = raw;
  longer.push_back(0);
  // An upper-case or v1 prefix, a missing hyphen, the bare prefix, a 63- or 65-byte secret, a bad
  // character and empty text all get the same message.
  const std::string cases[] = {
      "LQR2-" + code.substr(5),
      "lqr1-" + code.substr(5),
      "lqr2" + code.substr(4, 17),
      "lqr2",
      "lqr2-0123456789abcdef-" + base64url_encode(ByteView(raw).first(63)),
      "lqr2-0123456789abcdef-" + base64url_encode(longer),
      "lqr2-0123456789abcdef-" + secret + "*",
      "",
  };
  for (const auto& c : cases) {
    auto r = parse_recovery_code_v2(c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error(), "That is not a Lorquin recovery code.") << c;
  }
}

TEST(Fingerprints, Format) {
  // Each pair of bytes becomes a five-digit zero-padded decimal, so "0001" gives 00001 and "ffff"
  // gives 65535; hex case does not matter.
  EXPECT_EQ(format_fingerprint("0001ffff" + std::string(56, '0')).substr(0, 11), "00001 65535");
  EXPECT_EQ(format_fingerprint("0001FFFF" + std::string(56, '0')).substr(0, 11), "00001 65535");
  const std::string fp = format_fingerprint(std::string(64, 'f'));
  // 12 groups of 5 digits plus 11 spaces make 71 characters. Those twelve groups use the first 24
  // bytes, 48 hex characters, so the last 16 hex characters are ignored.
  EXPECT_EQ(fp.size(), 71u);
  EXPECT_EQ(fp, "65535 65535 65535 65535 65535 65535 65535 65535 65535 65535 65535 65535");
  // Only the first 24 bytes count.
  EXPECT_EQ(format_fingerprint(std::string(48, '1') + std::string(16, '9')),
            format_fingerprint(std::string(48, '1') + std::string(16, '0')));
  // The owner's fingerprint is this hash of its keys, the same value members_json shows.
  EXPECT_EQ(device_keys_hash(owner().keys), "43776 11070 53339 01942 51835 41630 27097 31095 03494 52953 15129 35869");
}

}  // namespace
}  // namespace lorquin
