// Incoming frames of the relay link, as the reader hands them on: any text
// that parses as JSON goes to handle_link_frame on a link with an open
// stream. Nothing may throw or crash, whatever the types of the keys.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "probes/src/json.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/lib.hpp"

namespace {

lorquin::SharedRelaySession fuzz_session() {
  lorquin::AccountIdentity identity;
  (void)lorquin::new_identity_device_key(identity);
  lorquin::set_identity_field(identity, "account", "0123456789abcdef");
  lorquin::set_identity_field(identity, "device", "fedcba9876543210");
  lorquin::set_identity_field(identity, "k", lorquin::base64url_encode(lorquin::Bytes(32, 1)));
  return *lorquin::new_account_session(std::move(identity));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const lorquin::SharedRelaySession session = fuzz_session();
  auto frame = lorquin::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  // A link without a connection: it counts as closed, so whatever it would
  // send is refused rather than queued.
  auto link = std::make_shared<lorquin::RelayLink>();
  link->link_kind = "node";
  link->relay_session = session;
  link->events = std::make_shared<const std::function<void(const lorquin::Json&)>>([](const lorquin::Json&) {});
  lorquin::SecretKey key;
  auto stream = std::make_shared<lorquin::LinkStream>("s", link, key);
  stream->on_data = std::make_shared<const lorquin::StreamDataHandler>(
      [](lorquin::LinkStream&, std::uint8_t, lorquin::ByteView) {});
  link->streams["s"] = stream;
  lorquin::handle_link_frame(link, std::move(*frame));
  lorquin::fail_pending_requests(*link);
  return 0;
}
