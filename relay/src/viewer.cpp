/*
 * Hands out one cached viewer link per holder and opens a new one only when the cached one is
 * closed or fails a ping. viewer_link first copies the cached link under cache_mutex and returns
 * it at once if it was heard from recently. Otherwise it runs a ping on the relay runtime, and
 * drops the link from the cache if that fails. It then serialises connecting on connect_lock,
 * checks again, and builds a session from the factory. viewer_connect_task logs the link in and
 * refreshes tenant state before the link is cached.
 */
#include "relay/src/viewer.hpp"

#include "relay/src/async.hpp"

namespace lorquin {

RelayTask<bool> viewer_ping_task(SharedRelayLink link) {
  Json ping = Json::object();
  ping["type"] = "ping";
  auto reply = co_await relay_request(link, std::move(ping), link_limits().viewer_ping);
  if (reply) co_return true;
  // Without a reply, every request still waiting on this link is failed rather than left to wait.
  fail_pending_requests(*link);
  co_return false;
}

RelayTask<SharedRelayLink> viewer_connect_task(SharedRelaySession session) {
  auto link = co_await connect_relay(std::move(session), "viewer");
  if (!link) co_return std::unexpected(link.error());
  auto refreshed = co_await refresh_tenant_state(*link);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return std::move(*link);
}

std::expected<SharedRelayLink, std::string> viewer_link(LinkHolder& holder) {
  if (on_relay_thread()) return std::unexpected(std::string(kBridgeFromRelayThread));
  const LinkLimits limits = link_limits();
  SharedRelayLink cached;
  {
    std::lock_guard lock(holder.cache_mutex);
    cached = holder.cached_link;
  }
  if (cached && !cached->closed()) {
    const std::uint64_t now = unix_time_ms();
    const std::uint64_t seen = cached->last_seen_ms.load();
    // A clock that went backwards (now < seen) counts as fresh instead of wrapping the unsigned
    // subtraction; e.g. with viewer_fresh at 5000 ms and the link heard from 1200 ms ago, it is
    // returned with no ping.
    if (now < seen || now - seen < static_cast<std::uint64_t>(limits.viewer_fresh.count())) return cached;
    auto alive = run_on_relay_runtime<bool>(viewer_ping_task(cached), limits.viewer_ping_bridge);
    if (alive && *alive) return cached;
    std::lock_guard lock(holder.cache_mutex);
    // Reset only if the cache still holds the link that failed, since another thread may already
    // have stored a newer one.
    if (holder.cached_link == cached) holder.cached_link.reset();
  }

  std::lock_guard connecting(holder.connect_lock);
  {
    // Checked again because another thread may have connected while this one waited for
    // connect_lock.
    std::lock_guard lock(holder.cache_mutex);
    if (holder.cached_link && !holder.cached_link->closed()) return holder.cached_link;
  }
  SharedRelaySession session = holder.session_factory ? holder.session_factory() : nullptr;
  if (!session) return std::unexpected(std::string(kNotConnected));
  auto link = run_on_relay_runtime<SharedRelayLink>(viewer_connect_task(std::move(session)),
                                                    limits.viewer_connect_bridge);
  if (!link) return std::unexpected(link.error());
  SharedRelayLink previous;  // dropped after the lock is gone
  std::lock_guard lock(holder.cache_mutex);
  previous = std::exchange(holder.cached_link, *link);
  return *link;
}

void viewer_disconnect(LinkHolder& holder) {
  std::lock_guard lock(holder.cache_mutex);
  // The link leaves the cache first, so no caller is handed it after its waiting requests are
  // failed.
  SharedRelayLink link = std::exchange(holder.cached_link, nullptr);
  if (link) fail_pending_requests(*link);
}

}  // namespace lorquin
