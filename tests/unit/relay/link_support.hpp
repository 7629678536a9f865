/*
 * Supplies a RelaySession whose keys are made fresh for each object and whose callbacks only
 * record what they receive, plus wrappers that drive links on the relay runtime and filters over
 * the fake relay's frame log. A test builds a session with session_for, which registers the
 * device's public key with the fake relay before any link exists. It then opens a link with
 * connect and sends frames with request. Afterwards the session's getters return snapshots of what
 * the link delivered. Callbacks that may run on the relay thread write under one mutex, while the
 * public knobs are read without it.
 */
#pragma once
// A relay session for the link tests, whose relay 2.0 parts (log, epochs,
// membership) are set by the test and whose calls are recorded, and helpers
// to open links to the fake relay.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "probes/src/json.hpp"
#include "relay/src/async.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/lib.hpp"
#include "tests/unit/relay/fake_relay.hpp"
#include "tests/unit/relay/link_limits.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin::testing {

// Each override either answers from fixed test state or appends its argument to a locked vector,
// so a test can drive the link and then inspect what reached the session. The v2 flag changes only
// the login field names, the signed prefix, the stream label and log_len.
class TestSession final : public RelaySession {
 public:
  // A new signing key per object gives each session its own device, and the random data key means
  // sealed values open only through the same object.
  TestSession(std::string url, bool v2) : url_(std::move(url)), v2_(v2), key_(new_signing_key()) {
    fill_random(data_key_.mut());
    // The device id is short_id of the public key, the same derivation key_matches applies, so the
    // session's own id always matches its own key.
    device_ = short_id(key_.public_key());
  }

  // The fake relay accepts this device's login.
  void register_with(const FakeRelay& relay) const {
    // The fake relay gets the device id mapped to its base64url public key and the fixed account,
    // which is what it needs to check the login signature.
    relay.keys({{device_, {{"pub", base64url_encode(key_.public_key())}, {"account", account_}}}});
  }

  std::string relay_url() const override { return url_; }
  std::string device_id() const override { return device_; }
  std::string account_id() const override { return account_; }
  Json login_message(std::string_view kind, std::string_view nonce) const override {
    Json frame = Json::object();
    frame["type"] = "auth";
    // Version 2 renames two fields with the same values: "account" becomes "tenant" and "role"
    // becomes "kind".
    frame[v2_ ? "tenant" : "account"] = account_;
    frame["device"] = device_;
    frame[v2_ ? "kind" : "role"] = std::string(kind);
    // The signed text joins the fields with '|'; for example, a v1 viewer login with nonce n signs
    // "dunor-auth/v1|0123456789abcdef|<device>|viewer|n".
    frame["sig"] = sign_bytes(key_, bytes_of(fmt::format("dunor-auth/{}|{}|{}|{}|{}", v2_ ? "v2" : "v1", account_,
                                                         device_, kind, nonce)));
    return frame;
  }
  std::expected<std::string, std::string> seal(std::string_view label, const Json& value) const override {
    // seal_fails lets a test take the sealing failure path without touching the key.
    if (seal_fails) return std::unexpected(std::string("cannot seal"));
    return seal_json(data_key_, value, label);
  }
  std::expected<Json, std::string> open(std::string_view label, std::string_view sealed) const override {
    return open_sealed_json(data_key_, sealed, label);
  }
  std::string sign(std::span<const std::uint8_t> message) const override { return sign_bytes(key_, message); }
  std::array<std::uint8_t, 32> public_key() const override { return key_.public_key(); }
  // Matches purely by deriving the id from the key; no membership or relay lookup is involved.
  bool key_matches(std::string_view id, std::span<const std::uint8_t> pub) const override { return short_id(pub) == id; }
  std::string stream_label() const override { return v2_ ? "dunor-stream/v2" : "dunor-stream/v1"; }
  // Every operator check passes.
  std::expected<void, std::string> require_operator(std::string_view) const override { return {}; }
  std::expected<void, std::string> require_member(std::string_view id) const override {
    // Only ids a test put in strangers are refused; any other id counts as a member.
    if (strangers.contains(std::string(id))) return std::unexpected(std::string("not a member"));
    return {};
  }
  std::optional<std::string> open_device_name(std::string_view sealed, std::string_view id) const override {
    // The label binds a name to the account and the device, the same text seal_name uses, so a
    // name sealed for one device does not open under another id.
    auto value = open(fmt::format("name|{}|{}", account_, id), sealed);
    // A failed open, a non-object or a non-string "name" all give nullopt rather than an error.
    if (!value || !value->is_object() || !(*value)["name"].is_string()) return std::nullopt;
    return (*value)["name"].get<std::string>();
  }
  std::expected<std::string, std::string> seal_device_name(std::string_view name) const override {
    return seal_name(name, device_);
  }
  std::optional<Json> log_head() const override { return std::nullopt; }
  std::expected<void, std::string> check_peer_log(std::string_view, const Json& view) const override {
    // Only an object whose "h" is "forked" fails; every other view passes, including a non-object.
    if (view.is_object() && view.value("h", "") == "forked") return std::unexpected(std::string("membership logs differ"));
    return {};
  }
  std::expected<void, std::string> on_welcome(const Json& welcome) const override {
    std::lock_guard lock(mutex_);
    welcomes_.push_back(welcome);
    // Records the calling thread so a test can check where the welcome ran.
    welcome_on_relay_thread_ = on_relay_thread();
    return {};
  }
  std::optional<std::uint64_t> log_len() const override {
    // A v1 session reports no log at all, and a v2 one reports an empty log of length 0.
    if (!v2_) return std::nullopt;
    return 0;
  }
  std::expected<void, std::string> apply_log_page(const Json& page) const override {
    std::lock_guard lock(mutex_);
    pages_.push_back(page);
    return {};
  }
  // Returns a copy of the public list without taking mutex_.
  std::vector<std::uint64_t> missing_epochs() const override { return missing; }
  std::expected<void, std::string> store_epoch_key(std::uint64_t epoch, std::string_view blob) const override {
    std::lock_guard lock(mutex_);
    // The blob is recorded before the check, so a refused "bad" blob still shows in stored().
    stored_.emplace_back(epoch, std::string(blob));
    if (blob == "bad") return std::unexpected(std::string("could not open the tenant key"));
    return {};
  }
  void on_relay_event(const Json& push) const override {
    std::lock_guard lock(mutex_);
    events_.push_back(push);
  }
  // The any holds a pointer to this object, letting a caller recover the TestSession.
  std::any as_any() const override { return this; }

  // Takes the device as a parameter so a test can seal names addressed to other devices.
  std::string seal_name(std::string_view name, std::string_view device) const {
    Json plain = Json::object();
    plain["name"] = std::string(name);
    return seal_json(data_key_, plain, fmt::format("name|{}|{}", account_, device));
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    // The getters copy under the lock, giving a snapshot while the relay thread may still append.
    return events_;
  }
  std::vector<Json> welcomes() const {
    std::lock_guard lock(mutex_);
    return welcomes_;
  }
  bool welcome_on_relay_thread() const {
    std::lock_guard lock(mutex_);
    return welcome_on_relay_thread_;
  }
  std::vector<Json> pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
  }
  std::vector<std::pair<std::uint64_t, std::string>> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

  // Set before the session is shared.
  std::vector<std::uint64_t> missing;
  std::set<std::string> strangers;
  bool seal_fails = false;

 private:
  std::string url_;
  bool v2_;
  SigningKey key_;
  SecretKey data_key_;
  // One fixed account shared by every session; it enters login frames, the signed login text and
  // name labels.
  std::string account_ = "0123456789abcdef";
  std::string device_;
  // Guards the recorded vectors and the thread flag. Both are mutable because the recording
  // happens in const overrides.
  mutable std::mutex mutex_;
  mutable std::vector<Json> welcomes_, pages_, events_;
  mutable std::vector<std::pair<std::uint64_t, std::string>> stored_;
  mutable bool welcome_on_relay_thread_ = false;
};

// Opens a link; the limits of the login are the link limits in force, the
// wait around them is far beyond them.
inline std::expected<SharedRelayLink, std::string> connect(SharedRelaySession session, std::string kind = "viewer",
                                                           SharedPeerHandler handler = nullptr,
                                                           LinkEvents events = nullptr,
                                                           PeerFailures failures = nullptr) {
  // Waits kUnhurried for the whole connect and returns either the link or the error text.
  return run_on_relay_runtime<SharedRelayLink>(
      connect_relay(std::move(session), std::move(kind), std::move(handler), std::move(events), std::move(failures)),
      testing_support::kUnhurried);
}

// A request under `timeout` (the relay's answer not being the subject, far
// beyond its need by default); the wait around it is longer still.
inline std::expected<Json, std::string> request(const SharedRelayLink& link, Json frame,
                                                std::chrono::milliseconds timeout = testing_support::kPatience) {
  // The outer wait is the timeout plus kPatience, so the request's own timeout fires first and the
  // test sees its error rather than the runtime's.
  return run_on_relay_runtime<Json>(relay_request(link, std::move(frame), timeout), timeout + testing_support::kPatience);
}

inline std::string error_of(const std::expected<Json, std::string>& result) {
  // Prints a success as "<ok ...>", so comparing it with an expected error message fails and shows
  // the reply.
  return result ? "<ok " + dump_json(*result) + ">" : result.error();
}

using testing_support::eventually;

// The frames of one kind that the fake relay received on its links.
inline std::vector<nlohmann::json> received(const FakeRelay& relay, std::string_view kind = "text") {
  std::vector<nlohmann::json> out;
  // Keeps the log entries whose "kind" equals the argument; the default "text" selects text
  // frames.
  for (auto& entry : relay.ws_log())
    if (entry["kind"] == kind) out.push_back(entry);
  return out;
}

// A session of relay 1.1 (or 2.0) whose login the fake relay accepts.
inline std::shared_ptr<TestSession> session_for(const FakeRelay& relay, bool v2 = false) {
  auto session = std::make_shared<TestSession>(relay.url(), v2);
  session->register_with(relay);
  return session;
}

// The frames of type `type` that the fake relay received after the login.
inline std::vector<nlohmann::json> sent_of_type(const FakeRelay& relay, std::string_view type) {
  std::vector<nlohmann::json> out;
  // Skips text frames whose parsed "frame" is not an object, such as text that was not JSON.
  for (auto& entry : received(relay))
    if (entry["frame"].is_object() && entry["frame"].value("type", "") == type) out.push_back(entry["frame"]);
  return out;
}

// The same, as the texts received.
inline std::vector<std::string> raw_of_type(const FakeRelay& relay, std::string_view type) {
  std::vector<std::string> out;
  for (auto& entry : received(relay))
    if (entry["frame"].is_object() && entry["frame"].value("type", "") == type) out.push_back(entry["raw"]);
  return out;
}

}  // namespace lorquin::testing
