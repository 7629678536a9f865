#include "relay/src/link_tasks.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <random>

#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "relay/src/async.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/link_core.hpp"
#include "relay/src/link_requests.hpp"

namespace lorquin {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// ---- The link record ------------------------------------------------------------------

ReplySender::ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    drop();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { drop(); }

void ReplySender::drop() {
  // Closing also discards a value already in the slot, so only an unused
  // slot is closed.
  if (slot_ && !slot_->sent.load()) slot_->channel.close();
  slot_.reset();
}

void ReplySender::send(Json frame) {
  if (!slot_) return;
  slot_->sent = true;
  // The channel holds one frame and this is its only sender: a refusal means
  // the waiter has gone, and nobody is left to give the frame to.
  ignore_result(slot_->channel.try_send(error_code{}, std::move(frame)), "the waiter has gone");
}

LinkStream::LinkStream(std::string sid_, std::weak_ptr<RelayLink> owner, SecretKey key, std::uint64_t first_seq)
    : sid(std::move(sid_)), owner_link(std::move(owner)), recv_key(key), recv_seq(first_seq) {}

RelayLink::~RelayLink() {
  if (!core) return;
  {
    std::lock_guard lock(core->outgoing_mutex);
    core->record_gone = true;
  }
  core->notify();
}

bool RelayLink::closed() const { return !core || core->closed.load(); }

// ---- Link tasks -------------------------------------------------------------------------

namespace {

// Marks a keep-alive tick due every period, the first one period after the
// start, until the writer cancels it.
void run_ticker(const std::shared_ptr<LinkCore>& core, Clock::time_point next) {
  core->ticker.expires_at(next);
  core->ticker.async_wait([core, next](error_code ec) {
    if (ec) return;
    core->tick_due = true;
    core->notify();
    Clock::time_point after = next + core->limits.keep_alive;
    run_ticker(core, std::max(after, Clock::now()));
  });
}

}  // namespace

asio::awaitable<void> link_writer_task(std::shared_ptr<LinkCore> core) {
  run_ticker(core, Clock::now() + core->limits.keep_alive);
  // The three sources are tried from a rotating start, so none has priority.
  std::minstd_rand pick(std::random_device{}());
  try {
    for (bool running = true; running;) {
      std::optional<std::string> frame;
      bool queue_closed = false;
      bool flag_changed = core->closed.load();
      {
        std::lock_guard lock(core->outgoing_mutex);
        if (!core->outgoing.empty()) {
          frame = std::move(core->outgoing.front());
          core->outgoing.pop_front();
          core->queued_bytes -= frame->size();
        }
        // A link whose last holder has gone still sends what was queued
        // before: link_send said those frames were on their way.
        queue_closed = core->record_gone && !frame;
        flag_changed = flag_changed || queue_closed;
      }
      bool tick = core->tick_due.exchange(false);
      if (!frame && !queue_closed && !tick && !flag_changed) {
        // Any way the wait ends (a wake-up, the channel closed) sends the
        // writer back to look at the queue and the flags.
        ignore_result(co_await core->wake.async_receive(asio::as_tuple(asio::use_awaitable)),
                      "the writer looks at the queue and the flags whatever woke it");
        continue;
      }
      const unsigned start = pick() % 3;
      for (unsigned i = 0; i < 3; ++i) {
        const unsigned which = (start + i) % 3;
        if (which == 0 && frame) {
          if (co_await core->conn->write_text(*frame, core->limits.write)) running = false;
          frame.reset();
          break;
        }
        if (which == 1 && (queue_closed || flag_changed)) {
          running = false;
          break;
        }
        if (which == 2 && tick) {
          if (co_await core->conn->ping(core->limits.write)) running = false;
          tick = false;
          break;
        }
      }
      // What this pass did not take waits for the next one.
      if (frame) {
        std::lock_guard lock(core->outgoing_mutex);
        core->queued_bytes += frame->size();
        core->outgoing.push_front(std::move(*frame));
      }
      if (tick) core->tick_due = true;
    }
    co_await core->conn->close(core->limits.write);
  } catch (...) {
    // Nothing may escape a detached task; the link ends below all the same.
  }
  core->ticker.cancel();
  core->conn->abort();
  std::lock_guard lock(core->outgoing_mutex);
  core->writer_gone = true;
  core->outgoing.clear();
  core->queued_bytes = 0;
}

asio::awaitable<void> link_reader_task(std::shared_ptr<LinkCore> core, std::weak_ptr<RelayLink> weak) {
  try {
    for (;;) {
      ReadResult read = co_await core->conn->read_message(core->limits.idle);
      if (read.ec) break;
      auto link = weak.lock();
      if (!link) break;
      link->last_seen_ms = unix_time_ms();
      if (link->closed()) break;
      if (read.binary) continue;
      if (auto value = parse_json_text(read.data)) {
        try {
          handle_link_frame(link, std::move(*value));
        } catch (...) {
          // A frame that upsets a handler is dropped; the link stays up.
        }
      }
    }
  } catch (...) {
  }
  if (auto link = weak.lock()) fail_pending_requests(*link);
  core->conn->abort();
}

// ---- Sending, and the dispatch of incoming frames -----------------------------------------------

namespace {

// Whether `bytes` more fit beside what the link holds; counts them in the
// peak when they do. Under the core's outgoing_mutex.
bool fits(LinkCore& core, std::size_t bytes) {
  const std::size_t held = core.queued_bytes + core.serving_bytes;
  if (bytes > kMaxLinkQueue - std::min(held, kMaxLinkQueue)) return false;
  core.held_peak = std::max(core.held_peak, held + bytes);
  return true;
}

// Closes the link because the relay had it hold too much: what was queued
// goes at once, and the connection is ended on its strand, so that a write
// the relay does not read ends now rather than at its time limit.
void drop_link(RelayLink& link) {
  {
    std::lock_guard lock(link.core->outgoing_mutex);
    if (link.core->drop_reason.empty()) link.core->drop_reason = kLinkQueueFull;
    link.core->outgoing.clear();
    link.core->queued_bytes = 0;
  }
  fail_pending_requests(link);
  asio::post(link.core->conn->strand(), [core = link.core] { core->conn->abort(); });
}

}  // namespace

std::string link_closed_text(const RelayLink& link) {
  if (link.core) {
    std::lock_guard lock(link.core->outgoing_mutex);
    if (!link.core->drop_reason.empty()) return link.core->drop_reason;
  }
  return std::string(kConnectionClosed);
}

std::expected<void, std::string> link_send(RelayLink& link, const Json& frame) {
  if (link.closed()) return std::unexpected(link_closed_text(link));
  std::string text = dump_json(frame);
  bool queued = false;
  {
    std::lock_guard lock(link.core->outgoing_mutex);
    if (link.core->writer_gone) return std::unexpected(std::string(kConnectionClosed));
    if (fits(*link.core, text.size())) {
      link.core->queued_bytes += text.size();
      link.core->outgoing.push_back(std::move(text));
      queued = true;
    }
  }
  if (!queued) {
    drop_link(link);
    return std::unexpected(std::string(kLinkQueueFull));
  }
  link.core->notify();
  return {};
}

ServingBytes::ServingBytes(RelayLink& link, std::size_t bytes) {
  // A link without a connection counts as closed: nothing to serve on it.
  if (!link.core) return;
  {
    std::lock_guard lock(link.core->outgoing_mutex);
    if (fits(*link.core, bytes)) {
      link.core->serving_bytes += bytes;
      core_ = link.core;
      bytes_ = bytes;
    }
  }
  if (!core_) drop_link(link);
}

ServingBytes::~ServingBytes() {
  if (!core_) return;
  std::lock_guard lock(core_->outgoing_mutex);
  core_->serving_bytes -= bytes_;
}

std::optional<ReplySender> take_pending(RelayLink& link, const std::string& key) {
  std::lock_guard lock(link.pending_mutex);
  auto it = link.pending_replies.find(key);
  if (it == link.pending_replies.end()) return std::nullopt;
  std::optional<ReplySender> sender(std::move(it->second));
  link.pending_replies.erase(it);
  return sender;
}

namespace {

void handle_stream_frame(const SharedRelayLink& link, const std::string& type, Json frame) {
  std::string sid;
  if (const std::string* text = json_member_string(frame, "sid"))
    sid = *text;
  else
    sid = dump_json(frame.is_object() && frame.contains("sid") ? frame["sid"] : Json());

  if (type == "stream_open") {
    if (link->events && link->link_kind == "node") {
      (*link->events)(frame);
      return;
    }
    Json refusal = Json::object();
    refusal["type"] = "stream_close";
    refusal["sid"] = sid;
    refusal["reason"] = "not accepted here";
    // A link that cannot take the refusal is closed, and its streams with it.
    ignore_result(link_send(*link, refusal), "a link that cannot take the refusal is closed with its streams");
    return;
  }
  if (type == "stream_close" || type == "stream_accept" || type == "stream_reject") {
    if (auto sender = take_pending(*link, "sopen:" + sid)) {
      sender->send(std::move(frame));
      return;
    }
  }
  std::shared_ptr<LinkStream> stream;
  {
    std::lock_guard lock(link->streams_mutex);
    auto it = link->streams.find(sid);
    if (it == link->streams.end()) return;
    stream = it->second;
  }
  if (type == "stream_data" && !stream->is_closed.load()) {
    std::expected<Bytes, std::string> plain = std::unexpected(std::string("frame out of order"));
    {
      std::lock_guard lock(stream->recv_seq_mutex);
      auto seq = frame.find("seq");
      if (seq != frame.end() && seq->is_number_unsigned() && seq->get<std::uint64_t>() == stream->recv_seq) {
        plain = open_stream_frame(stream->recv_key, stream->recv_seq, stream->sid,
                                  json_member_string_or(frame, "blob"));
        if (plain) ++stream->recv_seq;
      }
    }
    if (!plain) {
      fail_stream(*stream, plain.error());
      return;
    }
    if (plain->empty()) return;
    std::shared_ptr<const StreamDataHandler> handler;
    {
      std::lock_guard lock(stream->on_data_mutex);
      handler = stream->on_data;
    }
    if (handler) (*handler)(*stream, (*plain)[0], ByteView(*plain).subspan(1));
    return;
  }
  if (type == "stream_close") {
    const std::string* reason = json_member_string(frame, "reason");
    close_stream(*stream, reason ? *reason : "closed");
  }
}

}  // namespace

void handle_link_frame(const SharedRelayLink& link, Json frame) {
  const std::string* type_text = json_member_string(frame, "type");
  const std::string type = type_text ? *type_text : std::string();
  if (type.size() > 6 && type.starts_with("stream_")) {
    handle_stream_frame(link, type, std::move(frame));
    return;
  }
  std::optional<std::string> key;
  if (const std::string* rid = json_member_string(frame, "rid"))
    key = *rid;
  else if (const std::string* id = json_member_string(frame, "id"); id && type == "res")
    key = "res:" + *id;
  if (key) {
    if (auto sender = take_pending(*link, *key)) {
      sender->send(std::move(frame));
      return;
    }
  }
  if (type == "req") {
    if (!link->peer_handler) return;
    // Requests are answered side by side: what each holds until its answer
    // is queued counts against the link's bound.
    auto serving = std::make_shared<ServingBytes>(*link, dump_json(frame).size());
    if (!serving->held()) return;
    asio::co_spawn(relay_runtime().workers(), serve_peer_request(std::move(frame), link, link->peer_handler),
                   [serving](const std::exception_ptr&) {});
    return;
  }
  link->relay_session->on_relay_event(frame);
  if (link->events) (*link->events)(frame);
}

void fail_pending_requests(RelayLink& link) {
  if (link.core) {
    link.core->closed = true;
    link.core->notify();
  }
  std::map<std::string, std::shared_ptr<LinkStream>> streams;
  {
    std::lock_guard lock(link.streams_mutex);
    streams.swap(link.streams);
  }
  for (auto& [sid, stream] : streams) close_stream(*stream, "relay connection lost");
  std::map<std::string, ReplySender> pending;
  {
    std::lock_guard lock(link.pending_mutex);
    pending.swap(link.pending_replies);
  }
  // `pending` goes here, outside the lock: each waiter fails with "connection closed".
}

void close_stream(LinkStream& stream, std::string_view reason) {
  if (stream.is_closed.exchange(true)) return;
  {
    std::lock_guard lock(stream.close_reason_mutex);
    stream.close_reason = std::string(reason);
  }
  if (auto link = stream.owner_link.lock()) {
    std::shared_ptr<LinkStream> removed;  // freed after the lock is gone
    std::lock_guard lock(link->streams_mutex);
    auto it = link->streams.find(stream.sid);
    if (it != link->streams.end()) {
      removed = std::move(it->second);
      link->streams.erase(it);
    }
  }
  {
    std::shared_ptr<const StreamDataHandler> data;
    std::lock_guard lock(stream.on_data_mutex);
    data.swap(stream.on_data);
  }
  std::optional<StreamCloseHandler> on_close;
  {
    std::lock_guard lock(stream.on_close_mutex);
    on_close.swap(stream.on_close);
  }
  if (on_close && *on_close) (*on_close)(stream, std::string(reason));
}

void fail_stream(LinkStream& stream, std::string_view reason) {
  if (stream.is_closed.load()) return;
  if (auto link = stream.owner_link.lock()) {
    Json frame = Json::object();
    frame["type"] = "stream_close";
    frame["sid"] = stream.sid;
    frame["reason"] = std::string(reason);
    // The stream closes here either way; a closed link has closed it at the relay.
    ignore_result(link_send(*link, frame), "the stream closes here either way");
  }
  close_stream(stream, reason);
}

}  // namespace lorquin
