#pragma once
// The viewer link of the command line: one cached link per relay generation,
// handed out again while it is known to be alive, checked with a ping when
// it has been quiet, and opened anew only when needed.
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "relay/src/conn.hpp"
#include "relay/src/lib.hpp"

namespace lorquin {

inline constexpr std::string_view kNotConnected = "This machine is not connected to a relay.";

// Builds this machine's session for one relay generation, or none when it
// has no usable identity there.
using SessionFactory = std::function<SharedRelaySession()>;

struct LinkHolder {
  explicit LinkHolder(SessionFactory factory) : session_factory(std::move(factory)) {}
  LinkHolder(const LinkHolder&) = delete;
  LinkHolder& operator=(const LinkHolder&) = delete;

  const SessionFactory session_factory;
  // Lock order: connect_lock before cache_mutex, never the reverse; neither
  // is held across a ping, and only connect_lock across a connect.
  std::mutex cache_mutex;
  SharedRelayLink cached_link;
  std::mutex connect_lock;
};

// A live link of kind "viewer" (a new counted reference), or an error text.
// Blocks the calling thread; refused on a relay thread.
[[nodiscard]] std::expected<SharedRelayLink, std::string> viewer_link(LinkHolder& holder);
// Closes and forgets the cached link, if any.
void viewer_disconnect(LinkHolder& holder);

// Whether the relay answers a ping over the link; closes the link when not.
[[nodiscard]] RelayTask<bool> viewer_ping_task(SharedRelayLink link);
// Opens and logs in a viewer link and brings the session's state up to date.
[[nodiscard]] RelayTask<SharedRelayLink> viewer_connect_task(SharedRelaySession session);

}  // namespace lorquin
