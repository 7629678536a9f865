#pragma once
// Requests over a logged-in relay link, and the answers to a peer's. A
// request carries a fresh "rid" and waits for the one reply with it (the
// link's dispatch does the matching, link_tasks.hpp); the requests the link
// code makes itself are the device list and the refresh of the membership log
// and epoch keys. A peer's request arrives sealed for this machine and is
// answered sealed for the sender, once the sender is a member that sees the
// same log.
#include <chrono>
#include <string>

#include "relay/src/lib.hpp"
#include "relay/src/link_tasks.hpp"

namespace lorquin {

// 12 lower-case hexadecimal digits from 6 random bytes.
std::string new_request_id();
// Sends the frame with a fresh "rid" and waits for the reply with that
// "rid": the reply, "timed out", "connection closed" (kLinkQueueFull when the
// link's bound dropped it), or the "error" text of a reply of type "error"
// ("error" when it has none).
[[nodiscard]] RelayTask<Json> relay_request(SharedRelayLink link, Json frame, std::chrono::milliseconds timeout);
// The "devices" list with each device's sealed "name" opened (null when it
// cannot be).
[[nodiscard]] RelayTask<Json> relay_list_devices(SharedRelayLink link);
// Fetches the missing membership-log page and epoch keys (nothing for a
// session without a log).
[[nodiscard]] RelayTask<void> refresh_tenant_state(SharedRelayLink link);
// Answers one incoming "req" frame, sealed for the sender. What keeps it from
// answering as it should (a refresh that failed, a stop found on the way, an
// answer that cannot be sealed or sent) goes to the link's peer_failures.
boost::asio::awaitable<void, boost::asio::any_io_executor> serve_peer_request(Json frame, SharedRelayLink link,
                                                                              SharedPeerHandler handler);
// Sets the request's "from" to the sender and calls the handler.
PeerReply run_peer_handler(const std::string& from, Json request, const PeerHandler& handler);

}  // namespace lorquin
