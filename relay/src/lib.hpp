#pragma once
// Who this machine is in the relay, as the link code sees it: one interface,
// `RelaySession`, implemented by the relay 1.1 account session and by the
// relay 2.0 tenant client, so that the link never asks which generation it
// talks to.
#include <any>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorquin {

using Json = nlohmann::ordered_json;

// Every operation takes the session by shared (const) reference: it is held
// through a shared pointer by the link, its tasks and the caller at once, so
// an implementation whose state changes guards it with its own lock. The
// declaration order is the order of the operations in the interface.
class RelaySession {
 public:
  virtual ~RelaySession();

  // Base URL of the relay; the link derives its WebSocket address from it.
  virtual std::string relay_url() const = 0;
  virtual std::string device_id() const = 0;
  // Account (relay 1.1) or tenant (relay 2.0) id.
  virtual std::string account_id() const = 0;
  // The complete login frame, signed over a text that ends with the nonce.
  virtual Json login_message(std::string_view link_kind, std::string_view nonce) const = 0;
  // `label` binds the sealed text to its purpose (it is the associated data).
  [[nodiscard]] virtual std::expected<std::string, std::string> seal(std::string_view label,
                                                                     const Json& value) const = 0;
  [[nodiscard]] virtual std::expected<Json, std::string> open(std::string_view label,
                                                              std::string_view sealed) const = 0;
  virtual std::string sign(std::span<const std::uint8_t> message) const = 0;
  virtual std::array<std::uint8_t, 32> public_key() const = 0;
  virtual bool key_matches(std::string_view device_id,
                           std::span<const std::uint8_t> public_key) const = 0;
  // "dunor-stream/v1" or "dunor-stream/v2".
  virtual std::string stream_label() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> require_operator(
      std::string_view device_id) const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> require_member(
      std::string_view device_id) const = 0;
  virtual std::optional<std::string> open_device_name(std::string_view sealed,
                                                      std::string_view device_id) const = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> seal_device_name(
      std::string_view name) const = 0;
  // {"h": head hash, "n": length}, or none for a session without a log.
  virtual std::optional<Json> log_head() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> check_peer_log(
      std::string_view peer_device_id, const Json& peer_head) const = 0;
  virtual void on_welcome(const Json& welcome) const = 0;
  // None: the session keeps no log, and the refresh of log pages and epoch
  // keys is skipped.
  virtual std::optional<std::uint64_t> log_len() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> apply_log_page(const Json& page) const = 0;
  virtual std::vector<std::uint64_t> missing_epochs() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> store_epoch_key(
      std::uint64_t epoch, std::string_view wrapped_key) const = 0;
  virtual void on_relay_event(const Json& push) const = 0;
  // A pointer to the implementing object as `const Concrete*`, so a caller
  // can ask which implementation it holds with std::any_cast.
  virtual std::any as_any() const = 0;
};

using SharedRelaySession = std::shared_ptr<const RelaySession>;

}  // namespace lorquin
