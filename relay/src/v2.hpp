#pragma once
// The relay 2.0 membership log: its entries, the canonical JSON their
// signatures rest on, and the replay that every member runs itself to decide
// who belongs to the account. The relay only stores the log; any entry that
// breaks a rule stops the replay with a message and nothing built on the
// refused log is used.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/src/crypto.hpp"

namespace lorquin {

// ---- Entries ----

struct LogEntry {
  std::uint64_t seq = 0;
  std::string prev;  // entry hash of the entry before; empty for the first
  std::int64_t ts = 0;
  std::string kind;
  nlohmann::ordered_json body;      // kept in the order it was built
  std::string signer;               // device id of the signing device
  std::string sig;                  // base64url Ed25519 signature of the signing text
  std::optional<std::string> tsig;  // ticket proof of a ticket enrolment

  // Copies take the body over with an explicit stack: nlohmann's own copy
  // recurses, and a body arrives from the relay before anything is checked.
  LogEntry() = default;
  LogEntry(const LogEntry& other);
  LogEntry& operator=(const LogEntry& other);
  LogEntry(LogEntry&&) noexcept = default;
  LogEntry& operator=(LogEntry&&) noexcept = default;
  ~LogEntry() = default;
};

struct MembershipLog;

// The next entry of `log` in its present state, signed with `key`; the log is
// not changed.
LogEntry new_log_entry(const MembershipLog& log, std::string_view kind,
                       const nlohmann::ordered_json& body, std::string_view signer,
                       const SigningKey& key, std::int64_t ts);

// "dunor-log/v2|tenant|seq|prev|ts|kind|canonical body".
std::string entry_signing_text(const LogEntry& entry, std::string_view tenant);
// sha256_hex of "signing text|sig"; the tsig is not covered.
std::string entry_hash(const LogEntry& entry, std::string_view tenant);

// Keys sorted by their UTF-8 bytes at every level, no white space, only '"',
// '\\' and U+0000..U+001F escaped. Iterative, so no nesting depth can exhaust
// the stack.
std::string canonical_json(const nlohmann::ordered_json& value);

nlohmann::ordered_json entry_to_json(const LogEntry& entry);
// Reads seq, prev, ts, kind, body, signer, sig, tsig in this order and stops at
// the first failure ("entry: seq", "entry: missing prev", "entry: ts", ...). A
// body with an integer beyond 64 bits is refused: its digits cannot be kept.
// A "tsig" is kept only on an enrolment with a ticket, the one entry whose
// check reads it, without trailing "=" and at most as long as a signature.
[[nodiscard]] std::expected<LogEntry, std::string> entry_from_json(
    const nlohmann::ordered_json& value);

std::vector<nlohmann::ordered_json> entries_to_json_list(std::span<const LogEntry> entries);
// The entries that read; malformed ones are dropped silently (a stored log).
std::vector<LogEntry> entries_from_json_list(std::span<const nlohmann::ordered_json> values);
// Read in place: a stored log is outside input, and copying it would recurse
// as deep as its nesting.
std::vector<LogEntry> collect_log_entries(const nlohmann::ordered_json& array);
// All entries, or the message of the first that does not read (a relay page).
[[nodiscard]] std::expected<std::vector<LogEntry>, std::string> entries_from_json_strict(
    std::span<const nlohmann::ordered_json> values);
// The elements when the bytes are exactly one JSON array.
std::optional<std::vector<nlohmann::ordered_json>> parse_json_array(std::string_view bytes);

// Small readers of an object; a value that is not an object holds no keys.
[[nodiscard]] std::expected<std::string, std::string> json_required_str(
    const nlohmann::ordered_json& obj, std::string_view key);
// 32 bytes from the base64url text under the key.
[[nodiscard]] std::expected<PublicKey, std::string> json_key32(const nlohmann::ordered_json& obj,
                                                               std::string_view key);

// ---- Membership ----

enum class Role : std::uint8_t { viewer = 0,
                                 operator_ = 1,
                                 admin = 2,
                                 owner = 3 };

std::optional<Role> parse_role(std::string_view name);
std::string_view role_name(Role role);

struct Member {
  std::string device;
  PublicKey ed{};
  PublicKey x{};
  std::optional<std::string> site;
  std::optional<std::string> group;
  std::optional<std::string> person;
  std::uint64_t since = 0;
  bool recovery = false;
  Role role = Role::viewer;
};

struct Ticket {
  std::string id;
  PublicKey tpub{};
  Role role = Role::viewer;
  std::optional<std::string> site;
  std::optional<std::string> group;
  std::int64_t expires = 0;
  std::uint64_t uses = 0;
  std::string issuer;
};

struct MembershipLog {
  std::string tenant;
  std::string genesis_hash;
  std::string head;
  std::optional<std::string> settings_hash;
  std::optional<std::string> name;
  std::uint64_t count = 0;
  std::int64_t last_ts = 0;
  std::map<std::string, Member> members;
  std::map<std::string, std::uint64_t> removed;
  std::map<std::string, Ticket> tickets;
  std::uint64_t epoch = 0;
  std::map<std::uint64_t, std::string> commits;
  // Members with role owner and no recovery flag, kept by the replay so that
  // the last-owner rules do not scan the member map.
  std::uint64_t owner_devices = 0;
};

// Replays the whole log from the empty state with the clock rule off.
[[nodiscard]] std::expected<MembershipLog, std::string> verify_membership_log(
    std::span<const LogEntry> entries);

// Checks one entry against the state and applies it. With `fresh` set, an
// entry more than 300 seconds away from `now` is refused. After a refusal the
// state may be partly changed and must not be used.
[[nodiscard]] std::expected<void, std::string> check_log_entry(MembershipLog& state,
                                                               const LogEntry& entry, bool fresh,
                                                               std::int64_t now);

// "signer is not a member" or "bad signature".
[[nodiscard]] std::expected<void, std::string> verify_entry_signature(const MembershipLog& state,
                                                                      const LogEntry& entry);

// Adds the member described by {"ed", "x", "person"?} with role owner and
// since 0; gives its device id.
[[nodiscard]] std::expected<std::string, std::string> add_member_from_keys(
    std::map<std::string, Member>& members, const nlohmann::ordered_json& keys, bool recovery);

// One object per member in device-id order: device, role, site, group,
// recovery, fingerprint.
nlohmann::ordered_json members_json(const MembershipLog& log);
std::optional<Role> member_role(const MembershipLog& log, std::string_view device);
std::uint64_t owner_device_count(const MembershipLog& log);

}  // namespace lorquin
