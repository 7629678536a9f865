#pragma once
// The packet listener: a raw packet socket on every interface, a classic BPF
// program that lets only the discovery and infrastructure protocols through
// (compiled by tcpdump, which the helper runs once on an empty capture file),
// and the receive loop that merges what the decoders make of each frame into
// the shared LanState.
#include <linux/filter.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/sidework.hpp"
#include "probes/src/lanstate.hpp"

namespace lorquin {

// One classic BPF instruction as the kernel takes it: code, jt, jf, k.
using sock_filter = ::sock_filter;

// Everything the decoders read, and nothing else, passes this filter.
inline constexpr std::string_view kCaptureFilter =
    "ether proto 0x88cc or ether dst 01:00:0c:cc:cc:cc or ether dst 01:80:c2:00:00:00 or arp or "
    "(udp and (port 67 or port 68 or port 5353 or port 1900 or port 5355 or port 137 or port 138)) or "
    "(icmp6 and (ip6[40] == 133 or ip6[40] == 134))";

inline constexpr std::uint32_t kLinkTypeEthernet = 1;
inline constexpr std::uint32_t kCaptureSnapLength = 65535;
// The classic pcap global header; the empty capture file is only this.
inline constexpr std::size_t kPcapHeaderBytes = 24;
// The kernel refuses longer classic programs; a longer list must not reach
// the 16-bit count of sock_fprog, where it would wrap to a short program.
inline constexpr std::size_t kMaxFilterInstructions = BPF_MAXINSNS;
// Characters of tcpdump's diagnostic kept as the listener's error.
inline constexpr std::size_t kFilterErrorChars = 200;
// One receive buffer, allocated once, holds the largest frame kept whole.
inline constexpr std::size_t kReceiveBufferBytes = 65536;

inline constexpr std::string_view kNoTcpdumpMessage = "tcpdump is not installed";

// The 24-byte little-endian pcap global header with microsecond timestamps,
// version 2.4, zone and accuracy 0:
//   write_empty_pcap(1, 65535) -> d4 c3 b2 a1 02 00 04 00 00*8 ff ff 00 00 01 00 00 00
std::array<std::uint8_t, kPcapHeaderBytes> write_empty_pcap(std::uint32_t link_type, std::uint32_t snap_length);

// The instructions of tcpdump's "-dd" output, in order; text that is not an
// instruction is ignored, and an instruction whose code, jt, jf or k does not
// fit its field is skipped:
//   "{ 0x28, 0, 0, 0x0000000c },\n{ 0x15, 51, 0, 0x000088cc },"
//     -> {0x28, 0, 0, 12}, {0x15, 51, 0, 0x88cc}
std::vector<sock_filter> parse_filter_program(std::string_view text);

// How long tcpdump may take to compile the filter; it only reads an empty
// file, so more than this is a tcpdump that hangs.
inline constexpr std::chrono::seconds kTcpdumpLimit{30};

// Why the listener stopped, and whether a later round starts it again:
// `again` for a failure of the moment (a thread or a process the system
// refused, tcpdump cut off at its deadline or by a signal, an exception
// such as memory exhausted); not for the listener's own verdicts (no
// tcpdump, a filter tcpdump rejects or the kernel refuses, no packet
// socket), which stand.
struct ListenerStop {
  std::string reason;
  bool again = false;
};

// The filter compiled for Ethernet by the tcpdump that `find_tcpdump` names
// (none: not installed), in a scratch directory under the temporary
// directory (its missing parents made private), which is removed whatever
// the outcome. tcpdump runs under `limit`, kept on `children` (when given). On failure the text the listener reports: an operating-system
// error, "tcpdump is not installed", "tcpdump: timed out", "tcpdump: more
// than 64 MiB of output", or tcpdump's own diagnostic (the first 200
// characters of its standard error, trimmed).
[[nodiscard]] std::expected<std::vector<sock_filter>, ListenerStop> compile_capture_filter(
    std::string_view filter, const std::function<std::optional<std::string>()>& find_tcpdump,
    ChildList* children = nullptr, std::chrono::nanoseconds limit = kTcpdumpLimit);
// The same with tcpdump looked up by find_tool.
[[nodiscard]] std::expected<std::vector<sock_filter>, ListenerStop> compile_capture_filter(
    std::string_view filter, ChildList* children = nullptr);

// Compiles the filter (then drops `compiling`: tcpdump is reaped and the
// scratch directory gone), opens and filters the socket, clears the error
// of an earlier run, then receives and merges forever. Returns only when the
// listener cannot run, with the reason.
[[nodiscard]] ListenerStop run_listener(LanState& state, ChildList* children = nullptr,
                                        SideWork::Ticket compiling = {});

// Starts the listener, detached, on a second handle of the state; its
// reason for stopping becomes the state's error, and so does a thread the
// system refuses. The stop waits for its compile step. Returns the hook the
// cycle calls every round: it starts the listener again when it stopped for
// a reason that may pass (ListenerStop::again, a refused thread, an
// exception).
[[nodiscard]] std::function<void()> start_listener(const std::shared_ptr<LanState>& state,
                                                   const std::shared_ptr<SideWork>& work);

}  // namespace lorquin
