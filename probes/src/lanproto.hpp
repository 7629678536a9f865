#pragma once
// Decoders of the frames the packet listener hears: the Ethernet dispatch, the
// link-layer protocols (LLDP, CDP, spanning tree, ARP, ICMPv6 router
// discovery) and the text forms every local-network decoder shares.
//
// Every byte handed to these functions comes from anyone on the local link.
// They are pure, never fail and never read outside the span they are given:
// what they cannot read they leave out.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/src/text.hpp"

namespace lorquin {

using ByteSpan = std::span<const uint8_t>;

// A read position over outside bytes. Every read checks the bounds first; a
// read that does not fit returns nothing and leaves the position unchanged.
// The position may be moved past the end (a length field that claims more
// than exists); every later read then fails.
class ByteCursor {
 public:
  explicit ByteCursor(ByteSpan data, size_t pos = 0) : data_(data), pos_(pos) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  bool has(size_t n) const { return remaining() >= n; }

  std::optional<uint8_t> u8();
  std::optional<uint16_t> be16();
  std::optional<uint32_t> be32();
  // Exactly n bytes, or nothing.
  std::optional<ByteSpan> take(size_t n);
  // Up to n bytes (cut at the end of the data); the position moves by n all
  // the same, as a declared length says.
  ByteSpan take_upto(size_t n);
  // Moves the position by n, even past the end (saturating, never wrapping).
  void advance(size_t n);

 private:
  ByteSpan data_;
  size_t pos_;
};

// Checked reads at a fixed offset; nothing when the field does not fit.
std::optional<uint8_t> byte_at(ByteSpan b, size_t off);
std::optional<uint16_t> be16_at(ByteSpan b, size_t off);
std::optional<uint32_t> be32_at(ByteSpan b, size_t off);
// The bytes from off up to off + len, cut at the end (empty when off is past it).
ByteSpan slice_upto(ByteSpan b, size_t off, size_t len);
// The bytes from off to the end (empty when off is past it).
ByteSpan tail_from(ByteSpan b, size_t off);

// Each byte as two lower-case hexadecimal digits, joined by ":".
std::string mac_text(ByteSpan bytes);
// The bytes read as UTF-8, every invalid sequence (each maximal ill-formed
// subpart, as Unicode 15 section 3.9 recommends) replaced by U+FFFD.
std::string text_of_bytes(ByteSpan bytes);
// The same, appended to `out`.
void append_text_of_bytes(std::string& out, ByteSpan bytes);

// Fields objects are built often (once per frame), so they are filled without
// a lookup where the keys are known to be new.
// An empty object with room for n members.
nlohmann::ordered_json new_object(size_t n);
// Appends a member whose key is not in the object yet.
void put_new(nlohmann::ordered_json& obj, std::string_view key, nlohmann::ordered_json value);
// Replaces the member's value in place, or appends the member.
void put(nlohmann::ordered_json& obj, std::string_view key, nlohmann::ordered_json value);

// One decoded frame: the Ethernet source as MAC text, the protocol label and
// the decoded fields (an insertion-ordered object whose keys depend on the label).
struct LanEvent {
  std::string mac;
  std::string label;
  nlohmann::ordered_json fields;
  bool operator==(const LanEvent&) const = default;
};

// Longest text an LLDP System Description or a CDP Software Version keeps.
inline constexpr size_t kLinkDescChars = 160;
// A spanning-tree BPDU needs its LLC header and the configuration fields.
inline constexpr size_t kStpMinBytes = 38;

// The frame as the listener received it (Ethernet header first) → the event,
// or nothing when no decoder recognises it.
std::optional<LanEvent> decode_frame(ByteSpan frame);
// LLDPDU (the bytes after the Ethernet header) → LLDP fields, possibly empty.
nlohmann::ordered_json decode_lldp(ByteSpan b);
// CDP PDU (the bytes after the 8-byte LLC/SNAP header) → CDP fields, possibly empty.
nlohmann::ordered_json decode_cdp(ByteSpan b);
// Spanning-tree BPDU with its LLC header → STP fields, or nothing.
std::optional<nlohmann::ordered_json> decode_stp(ByteSpan b);

// Hashing for tables keyed by what senders choose: SipHash-1-3 under a key
// drawn from the system's randomness for each table, so that nobody on the
// link can make keys collide on purpose and slow every lookup down.
struct TextHash {
  using is_transparent = void;
  TextHash();
  size_t operator()(std::string_view s) const noexcept;
  uint64_t k0 = 0, k1 = 0;
};

// Frames a FrameCache keeps at most, the bytes of them it keeps at most, and
// the longest frame it keeps (an 802.1Q-tagged Ethernet frame without its
// check sequence; longer ones are decoded every time).
inline constexpr size_t kFrameCacheEntries = 4096;
inline constexpr size_t kFrameCacheBytes = size_t{1} << 20;
inline constexpr size_t kMaxCachedFrame = 1518;

// The events of recently received frames. decode_frame is a pure function of
// the frame's bytes, and discovery traffic repeats itself (every announcement
// comes again, byte for byte), so a frame seen before gives the event kept
// for it without being decoded again. The least recently seen frame is
// forgotten first. One per receiving thread, used as
//   if (const LanEvent* ev = cache.decode(frame))
//     merge_lan_event(state, iface, ev->label, ev->mac, ev->fields);
class FrameCache {
 public:
  // The frame's event (nullptr when it yields none). The pointer stays valid
  // until the next call.
  const LanEvent* decode(ByteSpan frame);
  size_t size() const { return lru_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::vector<uint8_t> frame;
    std::optional<LanEvent> event;
  };
  // Frames are hashed with NH (RFC 4418 section 5), a universal hash that
  // takes one multiplication per eight bytes, under a random key as long as
  // the longest kept frame; the sum and the length then go through TextHash.
  struct FrameHash {
    FrameHash();
    size_t operator()(std::string_view frame) const noexcept;
    std::vector<uint32_t> nh_key;
    TextHash final_hash;
  };
  std::list<Entry> lru_;  // most recently seen first
  // Keyed by views of the frames held in lru_ (list nodes never move).
  std::unordered_map<std::string_view, std::list<Entry>::iterator, FrameHash> index_;
  size_t bytes_ = 0;
  std::optional<LanEvent> uncached_;
};

}  // namespace lorquin
