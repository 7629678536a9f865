#pragma once
// The life of a logged-in relay link: the record that stands for it, the
// reader and writer tasks that serve it on the relay runtime (started by
// connect_relay, conn.hpp), putting a frame on it, and the dispatch of each
// incoming frame: replies to waiting requests, peer requests, stream frames
// and the relay's pushes. Closing a link fails its waiting requests and
// closes its streams.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay/src/crypto.hpp"
#include "relay/src/lib.hpp"

namespace lorquin {

inline constexpr std::string_view kConnectionClosed = "connection closed";

// What a peer-request handler answers: an HTTP-like status, content type, body.
struct PeerReply {
  std::uint16_t status = 200;
  std::string content_type;
  Bytes body;
};
// Takes the opened request (with "from" set to the sender); may block: it is
// always run on the blocking pool. Given to a link at login; the requests it
// answers are served by serve_peer_request (link_requests.hpp).
using PeerHandler = std::function<PeerReply(const Json& request)>;
using SharedPeerHandler = std::shared_ptr<const PeerHandler>;
// Receives the frames the link does not consume itself.
using LinkEvents = std::shared_ptr<const std::function<void(const Json& frame)>>;
// Told, on a relay thread, of each peer request that could not be answered
// as it came: why, with what this machine found on the way (a stop of its
// membership record, and whether the stop reason could be saved), since no
// answer can carry it once the record has stopped sealing.
using PeerFailures = std::shared_ptr<const std::function<void(const std::string& failure)>>;

struct ReplySlot;
struct LinkCore;
struct RelayLink;

// The sending end of a one-shot reply slot. Dropping it without a frame tells
// the waiter that the link went away ("connection closed").
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot);
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  // Completes the slot; a waiter that has gone simply never sees the frame.
  void send(Json frame);

 private:
  void drop();
  std::shared_ptr<ReplySlot> slot_;
};

class LinkStream;
using StreamDataHandler = std::function<void(LinkStream& stream, std::uint8_t first, ByteView rest)>;
using StreamCloseHandler = std::function<void(LinkStream& stream, const std::string& reason)>;

// One open stream of a link. The code that opens streams registers it in
// the link's `streams` under its `sid`.
class LinkStream {
 public:
  LinkStream(std::string sid, std::weak_ptr<RelayLink> owner_link, SecretKey recv_key, std::uint64_t first_seq = 0);

  const std::string sid;
  const std::weak_ptr<RelayLink> owner_link;
  const SecretKey recv_key;

  std::mutex recv_seq_mutex;
  std::uint64_t recv_seq;
  std::mutex on_data_mutex;
  std::shared_ptr<const StreamDataHandler> on_data;
  std::mutex on_close_mutex;
  std::optional<StreamCloseHandler> on_close;
  std::mutex close_reason_mutex;
  std::optional<std::string> close_reason;
  std::atomic<bool> is_closed{false};
};

// One logged-in link, shared by counted references; its reader holds only a
// weak one and its writer none, so the link ends when its last holder lets go.
struct RelayLink {
  RelayLink() = default;
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;
  ~RelayLink();

  std::string link_kind;
  SharedRelaySession relay_session;
  // The outgoing queue, the `closed` flag and the socket, shared with the tasks.
  std::shared_ptr<LinkCore> core;
  std::mutex pending_mutex;
  std::map<std::string, ReplySender> pending_replies;
  std::mutex streams_mutex;
  std::map<std::string, std::shared_ptr<LinkStream>> streams;
  std::atomic<std::uint64_t> last_seen_ms{0};
  SharedPeerHandler peer_handler;
  LinkEvents events;
  PeerFailures peer_failures;

  // The `closed` flag: true once fail_pending_requests ran; never false again.
  bool closed() const;
};
using SharedRelayLink = std::shared_ptr<RelayLink>;

// Queues the frame's compact JSON text; "connection closed" once the link is
// closed or its writer has ended. Never waits. A frame that would take the
// link past what it may hold (kMaxLinkQueue, conn.hpp) drops the link
// instead: waiting requests fail, as every later send does, with
// kLinkQueueFull.
[[nodiscard]] std::expected<void, std::string> link_send(RelayLink& link, const Json& frame);
// Dispatches one incoming frame (called by the reader, one frame at a time).
void handle_link_frame(const SharedRelayLink& link, Json frame);
// Closes the link: `closed` set, streams closed locally, waiting requests
// failed with "connection closed". Safe to repeat, from any thread.
void fail_pending_requests(RelayLink& link);
// Closes a stream locally, once.
void close_stream(LinkStream& stream, std::string_view reason);
// Tells the relay with "stream_close", then close_stream.
void fail_stream(LinkStream& stream, std::string_view reason);

}  // namespace lorquin
