#pragma once
// Relay actions: what the owner's devices and the command line may ask of this
// machine through an action request, answered with an action reply; and what
// the command line shows of this machine's relay identity.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "relay/src/crypto.hpp"
#include "relay/src/v2client.hpp"
#include "relay/src/viewer.hpp"

namespace lorquin {

// Used when neither the request nor the machine's state names a relay 2.0
// address.
inline constexpr std::string_view kDefaultRelayUrlV2 = "https://relay2.lorquin.net";
// The markers that ask the agent to restart its relay 1.1 and relay 2.0 links.
inline constexpr std::string_view kRelayRestartMarker = "relay-restart";
inline constexpr std::string_view kRelay2RestartMarker = "relay2-restart";

std::string default_relay2_url();
// For a test build of lorquin, before its work begins: the address the
// default stands for (a fake service on loopback), so that a black-box test
// sees what a command sends where no state names a service. `url` lives as
// long as the process. The programs never set it.
void set_default_relay2_url(std::string_view url);

// {"ok": true|false, "message": text}, keys in this order.
nlohmann::ordered_json reply_ok(std::string message);
nlohmann::ordered_json reply_error(std::string message);

// relay2-identity.json in the configuration directory.
std::string relay2_identity_path();
// The relay 2.0 state of this machine: null when it has none (a missing
// identity file, or one whose content is unusable), the error when its
// files exist but cannot be read (their lock refused or its wait given up,
// a file that cannot be read). A state that cannot be read is never taken
// for none: every caller says why and stops.
[[nodiscard]] std::expected<SharedTenantClient, std::string> load_tenant_state();

// Writes "1" into both markers in the data directory through the private
// file writer: whatever stands at a marker's name (a FIFO, a link) is
// replaced by a regular file, never written into or waited on. The second is
// written whatever became of the first; the failures, each naming its file,
// joined by "; ".
[[nodiscard]] std::expected<void, std::string> request_relay_restart();
// `reply` once the agent was asked to restart its relay links: as it was when
// both markers were written, else "ok" false and the message followed by
//   " The agent was not asked to restart its relay links: {the failures}."
// Every action and sign-in that asks for the restart asks through this.
nlohmann::ordered_json with_relay_restart(nlohmann::ordered_json reply);

// The two terminal actions: "end" hangs up one open session, "settings" stores
// who may open sessions. Opens no relay link and never fails: every failure is
// a reply with "ok" false and a "message".
nlohmann::ordered_json relay_terminal_action(const nlohmann::ordered_json& request);

// What the human view needs of the relay 1.1 identity.
struct RelayView {
  bool complete = false;
  std::string url;
  std::string device;
};

// The relay 1.1 identity file in the configuration directory.
std::string relay_identity_path();
// The identity file read for the status view (a missing or unreadable file
// gives an identity that is not set up).
RelayView read_relay_view();

// ---- Relay actions and relay status ----

// The per-run context of the relay actions and the relay status: one per
// command, shared by counted references. The relay 2.0 record is loaded
// once per run and handed to the actions and to the relay 2.0 holder's
// factory alike, so the action and the link it opens work on one object and
// neither can overwrite what the other saved.
class ApiContext {
 public:
  explicit ApiContext(std::string web_dir);
  ApiContext(const ApiContext&) = delete;
  ApiContext& operator=(const ApiContext&) = delete;

  const std::string web_dir;
  // Keys the view tokens of the relay status's device rows; new every run.
  const SecretKey key;
  // relay 1.1: the session of relay-identity.json in the configuration directory.
  LinkHolder relay1;
  // relay 2.0: the record below.
  LinkHolder relay2;
  // The recovery code of the account that this run's create or upgrade
  // makes, given out from the moment the relay may hold the account.
  const SharedRecoverySlot recovery;
  // How far this run's join or recover got (relay 2.0, or relay 1.1 with
  // its own steps), set by its flow as it goes.
  const FlowStage flow_stage;

  // What an action did that cannot be undone, said in one of the actions'
  // own fixed sentences (a constant that lives as long as the program):
  // noted before anything is allocated for the action's reply, so that the
  // command line can still say it, from any thread or a signal's handler,
  // when memory runs out or a signal ends the command before the reply is
  // shown. Empty while nothing is done.
  void note_done(const std::string_view& sentence) noexcept { done_.store(&sentence); }
  // The sentences of a join or a recover, noted before its flow starts, for
  // each stage of flow_stage: once the relay may have taken this machine
  // (what it may hold, and how to go on), once the membership is saved here
  // but its last steps are under way, and once it is done. The flow may get
  // there before its result is back.
  void note_flow(const std::string_view& asked, const std::string_view& saved, const std::string_view& done) noexcept {
    flow_asked_.store(&asked);
    flow_saved_.store(&saved);
    done_with_flow_.store(&done);
  }
  // The sentences that are done once the relay holds the account whose code
  // the recovery slot holds, or may hold it, noted before the request that
  // registers it: the command may end (a signal) before its result is back.
  void note_done_with_code(const std::string_view& exists, const std::string_view& may_exist) noexcept {
    done_if_registered_.store(&exists);
    done_if_maybe_registered_.store(&may_exist);
  }
  std::string_view done() const noexcept {
    const std::string_view* sentence = done_.load();
    if (sentence == nullptr) {
      const EnrolStage stage = flow_stage->load();
      if (stage == EnrolStage::done) sentence = done_with_flow_.load();
      if (stage == EnrolStage::saved) sentence = flow_saved_.load();
      if (stage == EnrolStage::asked) sentence = flow_asked_.load();
    }
    if (sentence == nullptr) {
      const RecoverySlot::Registered registered = recovery->registered();
      if (registered == RecoverySlot::Registered::yes) sentence = done_if_registered_.load();
      if (registered == RecoverySlot::Registered::maybe) sentence = done_if_maybe_registered_.load();
    }
    return sentence != nullptr ? *sentence : std::string_view();
  }

  // The relay 2.0 record of this run: loaded on first use, then the same
  // object until replaced (after a flow made a new one) or forgotten; the
  // error when its files cannot be loaded.
  [[nodiscard]] std::expected<SharedTenantClient, std::string> tenant_session();
  void replace_tenant_session(SharedTenantClient record);
  // Whether this run tried to load the record and could not: its lock is
  // not waited for again.
  bool tenant_unloadable();
  // The next tenant_session() loads the record afresh (once this run holds
  // the state's lock, what another command saved before is read under it).
  void forget_tenant_session();

 private:
  std::atomic<const std::string_view*> done_{nullptr};
  std::atomic<const std::string_view*> flow_asked_{nullptr};
  std::atomic<const std::string_view*> flow_saved_{nullptr};
  std::atomic<const std::string_view*> done_with_flow_{nullptr};
  std::atomic<const std::string_view*> done_if_registered_{nullptr};
  std::atomic<const std::string_view*> done_if_maybe_registered_{nullptr};
  std::mutex tenant_mutex_;
  bool tenant_loaded_ = false;
  std::expected<SharedTenantClient, std::string> tenant_;
};
using SharedApiContext = std::shared_ptr<ApiContext>;

SharedApiContext new_api_context(std::string web_dir);

// How long each relay action waits for its work on the relay runtime (the
// flow or the task on the holder's link, code-derived keys included), and
// the relay 2.0 health probe and the status's device list. The defaults are
// the protocol's; tests change them with set_relay_waits, which affects
// actions started later.
struct RelayWaits {
  std::chrono::milliseconds create{60000};
  std::chrono::milliseconds upgrade{90000};
  std::chrono::milliseconds join{60000};
  std::chrono::milliseconds recover{60000};
  // The relay 1.1 device list that a move to relay 2.0 invites along.
  std::chrono::milliseconds upgrade_devices{10000};
  std::chrono::milliseconds pair{40000};
  std::chrono::milliseconds grant{40000};
  std::chrono::milliseconds rename{20000};
  // Removing a member of relay 2.0 (the new key included), and of relay 1.1.
  std::chrono::milliseconds remove{60000};
  std::chrono::milliseconds revoke_v1{40000};
  std::chrono::milliseconds rotate{60000};
  // GET {url}/v2/health.
  std::chrono::milliseconds health{4000};
  // Each device list of the status; the request inside waits longer, so a
  // silent relay is given up on here.
  std::chrono::milliseconds status_list{8000};
};
RelayWaits relay_waits();
void set_relay_waits(const RelayWaits& waits);
// GET {url}/v2/health within relay_waits().health: true for a status below 400.
bool relay_health(std::string_view url);
// Never fails: every failure is a reply with "ok" false and a "message".
nlohmann::ordered_json relay_action(ApiContext& context, const nlohmann::ordered_json& request);
// Never fails: every failure becomes a value of the report.
nlohmann::ordered_json relay_status(ApiContext& context);
// One row per device object: "proto", the relay's ten keys (null when
// missing) and "vt", the view token of its id under the context's key.
nlohmann::ordered_json device_rows(const ApiContext& context, const nlohmann::ordered_json& devices, int proto);
// The device objects whose "id" is not one of `ids`, in their order.
nlohmann::ordered_json remove_devices_by_id(const nlohmann::ordered_json& devices,
                                            const std::vector<std::string>& ids);
// HMAC-SHA-256 under `key` of "view|{first}|{second}", in hexadecimal.
std::string hmac_sha256_hex(KeyView key, std::string_view first, std::string_view second);
// Two lower-case hexadecimal digits per byte.
std::string hex_string(ByteView bytes);

}  // namespace lorquin
