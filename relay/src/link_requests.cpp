#include "relay/src/link_requests.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "relay/src/async.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/link_core.hpp"

namespace lorquin {

using boost::system::error_code;

// ---- Requests ---------------------------------------------------------------------------------

std::string new_request_id() {
  std::array<std::uint8_t, 6> bytes{};
  fill_random(bytes);
  std::string rid;
  for (auto b : bytes) rid += fmt::format("{:02x}", b);
  return rid;
}

RelayTask<Json> relay_request(SharedRelayLink link, Json frame, std::chrono::milliseconds timeout) {
  const std::string rid = new_request_id();
  frame["rid"] = rid;
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplySlot>(executor);
  {
    std::optional<ReplySender> replaced;  // fails its waiter once the lock is gone
    std::lock_guard lock(link->pending_mutex);
    auto it = link->pending_replies.find(rid);
    if (it != link->pending_replies.end()) {
      replaced.emplace(std::move(it->second));
      it->second = ReplySender(slot);
    } else {
      link->pending_replies.emplace(rid, ReplySender(slot));
    }
  }
  std::expected<Json, std::string> result = std::unexpected(std::string(kConnectionClosed));
  if (auto sent = link_send(*link, frame); !sent) {
    result = std::unexpected(sent.error());
  } else {
    // The time-out cancels the wait on the slot; it is a plain callback
    // rather than a second awaited operation, which would cost a parallel
    // group per request.
    asio::steady_timer timer(executor, timeout);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    timer.async_wait([slot, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      slot->channel.cancel();
    });
    auto [ec, reply] = co_await slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (!ec)
      result = std::move(reply);
    else if (timed_out->load())
      result = std::unexpected(std::string(kTimedOut));
    else
      result = std::unexpected(link_closed_text(*link));
  }
  // The slot of a request that ends is dropped with it; a reply that came
  // meanwhile has already been handed over or is of no more use.
  ignore_result(take_pending(*link, rid), "the slot of an ended request is of no more use");
  if (!result) co_return result;
  if (const std::string* type = json_member_string(*result, "type"); type && *type == "error") {
    const std::string* error = json_member_string(*result, "error");
    co_return std::unexpected(error ? *error : std::string("error"));
  }
  co_return result;
}

RelayTask<Json> relay_list_devices(SharedRelayLink link) {
  Json request = Json::object();
  request["type"] = "devices";
  auto reply = co_await relay_request(link, std::move(request), link_limits().request);
  if (!reply) co_return std::unexpected(reply.error());
  Json devices = Json::array();
  if (auto it = reply->find("devices"); reply->is_object() && it != reply->end() && it->is_array())
    devices = std::move(*it);
  for (auto& device : devices) {
    if (!device.is_object()) continue;  // the relay sends objects; anything else passes unchanged
    const std::string id = json_member_string_or(device, "id");
    const std::string* sealed = json_member_string(device, "name");
    std::optional<std::string> name;
    if (sealed && !sealed->empty()) name = link->relay_session->open_device_name(*sealed, id);
    device["name"] = name ? Json(*name) : Json();
  }
  co_return devices;
}

RelayTask<void> refresh_tenant_state(SharedRelayLink link) {
  const SharedRelaySession session = link->relay_session;
  const auto length = session->log_len();
  if (!length) co_return std::expected<void, std::string>{};
  const LinkLimits limits = link_limits();
  Json log_get = Json::object();
  log_get["type"] = "log_get";
  log_get["since"] = *length;
  auto page = co_await relay_request(link, std::move(log_get), limits.request);
  if (!page) co_return std::unexpected(page.error());
  // Applying a page and storing a key write the session's state files.
  auto apply = [session, page = std::move(*page)] { return session->apply_log_page(page); };
  auto applied = co_await run_blocking(std::move(apply));
  if (!applied) co_return std::unexpected(applied.error());
  for (std::uint64_t epoch : session->missing_epochs()) {
    Json epoch_get = Json::object();
    epoch_get["type"] = "epoch_get";
    epoch_get["epoch"] = epoch;
    auto reply = co_await relay_request(link, std::move(epoch_get), limits.epoch_request);
    if (!reply) continue;
    auto store = [session, epoch, blob = json_member_string_or(*reply, "blob")] {
      return session->store_epoch_key(epoch, blob);
    };
    auto stored = co_await run_blocking(std::move(store));
    if (!stored) co_return std::unexpected(stored.error());
  }
  co_return std::expected<void, std::string>{};
}

// ---- Peer requests ------------------------------------------------------------------------------

PeerReply run_peer_handler(const std::string& from, Json request, const PeerHandler& handler) {
  request["from"] = from;
  return handler(request);
}

namespace {

PeerReply json_reply(std::uint16_t status, std::string_view error) {
  Json body = Json::object();
  body["error"] = std::string(error);
  const std::string text = dump_json(body);
  return {status, "application/json", Bytes(text.begin(), text.end())};
}

}  // namespace

asio::awaitable<void> serve_peer_request(Json frame, SharedRelayLink link, SharedPeerHandler handler) {
  try {
    const SharedRelaySession session = link->relay_session;
    const std::string account = session->account_id();
    const std::string device = session->device_id();
    const std::string from = json_member_string_or(frame, "from");
    const std::string id = json_member_string_or(frame, "id");
    const std::string label = fmt::format("req|{}|{}|{}|{}", account, from, device, id);
    const std::string blob = json_member_string_or(frame, "blob");

    const auto failed = [&](std::string_view why) {
      if (link->peer_failures) (*link->peer_failures)(fmt::format("request {} from {}: {}", id, from, why));
    };

    auto opened = session->open(label, blob);
    if ((!opened || !session->require_member(from)) && session->log_len()) {
      // This machine may lack the newest key or member: catch up, then retry.
      // A refresh that failed (a stop among its reasons) is told, and the
      // request is answered with what this machine holds.
      auto refreshed = co_await refresh_tenant_state(link);
      if (!refreshed) failed(fmt::format("could not bring the membership log up to date: {}", refreshed.error()));
      opened = session->open(label, blob);
    }
    std::optional<PeerReply> answer;
    // Why the sender was refused: a different log stops the record, and the
    // refusal (with whether the stop could be saved) is then told, as no
    // answer can be sealed any more.
    std::optional<std::string> refusal;
    if (!opened) {
      answer = json_reply(400, opened.error());
    } else {
      auto allowed = session->require_member(from);
      if (allowed) {
        Json view;
        if (opened->is_object() && opened->contains("x")) view = (*opened)["x"];
        allowed = session->check_peer_log(from, view);
      }
      if (!allowed) {
        answer = json_reply(403, allowed.error());
        refusal = allowed.error();
      }
    }
    if (!answer) {
      bool threw = false;
      try {
        auto run = [from, request = std::move(*opened), handler]() mutable {
          return run_peer_handler(from, std::move(request), *handler);
        };
        answer = co_await run_blocking(std::move(run));
      } catch (...) {
        threw = true;
      }
      if (threw) answer = json_reply(500, "internal error");
    }

    Json payload = Json::object();
    payload["s"] = answer->status;
    payload["t"] = answer->content_type;
    payload["b"] = base64url_encode(answer->body);
    auto sealed = session->seal(fmt::format("res|{}|{}|{}|{}", account, device, from, id), payload);
    if (!sealed) {
      failed(refusal ? fmt::format("{}; no answer could be sealed ({})", *refusal, sealed.error())
                     : fmt::format("no answer could be sealed ({})", sealed.error()));
      co_return;
    }
    Json reply = Json::object();
    reply["type"] = "res";
    reply["conn"] = frame.is_object() && frame.contains("conn") ? frame["conn"] : Json();
    reply["id"] = id;
    reply["blob"] = *sealed;
    if (auto sent = link_send(*link, reply); !sent) failed(fmt::format("no answer sent: {}", sent.error()));
  } catch (...) {
    // A detached task: nothing may escape it.
  }
}

}  // namespace lorquin
