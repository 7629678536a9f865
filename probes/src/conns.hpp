#pragma once
// Open TCP and UDP sockets of the machine with the process that holds each,
// from the kernel's tables under /proc/net and the fd links of every process.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lorquin {

// Longest row of a kernel socket table read; the kernel's rows are under 200
// bytes, and a longer line is skipped as malformed.
inline constexpr std::size_t kMaxTableLine = 4096;

struct SocketEntry {
  std::uint64_t inode = 0;  // only to find the owner; never written out
  std::optional<std::string> local_addr;
  std::optional<std::uint16_t> local_port;
  std::optional<std::string> remote_addr;
  std::optional<std::uint16_t> remote_port;
  std::string proto;  // "tcp" or "udp", IPv6 included
  std::string state;  // TCP state name, "NONE" for UDP
  std::optional<std::int32_t> pid;

  bool operator==(const SocketEntry&) const = default;
};

struct Endpoint {
  std::string addr;
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

// The kernel's "address:port" in hexadecimal: 8 digits of IPv4 or 32 of IPv6,
// each 32-bit group in host (little-endian) byte order, and a 16-bit port.
//   "0100007F:0016" -> 127.0.0.1 port 22
//   "0000000000000000FFFF00000100007F:01BB" -> ::ffff:127.0.0.1 port 443
std::optional<Endpoint> parse_hex_endpoint(std::string_view text);

// "0A" -> "LISTEN"; unknown codes, lower-case digits and other lengths -> "NONE".
std::string_view tcp_state_name(std::string_view field);

// One row of /proc/net/{tcp,tcp6,udp,udp6} without its owner, or nothing when
// the row has fewer than 10 fields or an endpoint does not parse.
std::optional<SocketEntry> parse_proc_net_line(std::string_view line, std::string_view proto);

// The process that holds a socket, and the descriptor through which it was
// found (-1 when the descriptor's name is not a number).
struct SocketHolder {
  std::int32_t pid = 0;
  std::int32_t fd = -1;

  bool operator==(const SocketHolder&) const = default;
};

// Socket inode -> its holder.
using SocketOwners = std::unordered_map<std::uint64_t, SocketHolder>;

// The inode of a descriptor link "socket:[<digits>]": "socket:[12345]" ->
// 12345; nothing for any other target.
std::optional<std::uint64_t> socket_link_inode(std::string_view target);

// Notes the descriptor `name` of `pid` linked to `target` in `owners` when it
// is a socket the map does not hold yet (so, through descriptors read in
// listing order, a shared socket goes to the process listed first). Whether
// the target is a socket.
bool note_socket_link(SocketOwners& owners, std::int32_t pid, std::string_view name, std::string_view target);

// Socket inode -> the first process (in the order of `pids`) with a
// descriptor linked to "socket:[inode]", read under `proc_root`; why not,
// when a read could not look (ProcDir::looked).
[[nodiscard]] std::expected<SocketOwners, std::string> socket_inode_owners(std::span<const std::int32_t> pids,
                                                                           const std::string& proc_root);

// Every socket of the tables tcp, tcp6, udp, udp6 (in that order, each in its
// own order) under `proc_root`/net, without owners. A table the kernel does
// not keep (no IPv6) lists no sockets; one that cannot be read is why there
// is no listing: "/proc/net/tcp: Too many open files (os error 24)".
[[nodiscard]] std::expected<std::vector<SocketEntry>, std::string> read_socket_tables(const std::string& proc_root);
// The same into `out`, whose entries from an earlier listing are filled
// again: a listing of thousands of rows then allocates next to nothing.
[[nodiscard]] std::expected<void, std::string> read_socket_tables(const std::string& proc_root,
                                                                  std::vector<SocketEntry>& out);

class ProcDir;

// What the owner search keeps from one round to the next, so that a round
// reads descriptor links only where an owner may have changed. A socket seen
// before keeps the process found for it only while the descriptor through
// which it was found still links to that socket: one link read confirms it,
// whether the process has closed it since or its pid now belongs to another
// process. A socket no process held stays without owner unless a process
// started since holds it, and only the processes started since the last
// round are read whole (a process is known by its pid here: one that took
// the pid of a process of the last round is not read whole until the next
// full scan). A socket not seen before, or whose owner no longer
// holds it, is looked for through the processes in listing order, stopping
// once every such socket is found, so it gets the first process that holds
// it. A full scan (every descriptor link of every process) refreshes
// everything; the helper makes one at least every 30 seconds for the GPU
// lists.
class SocketOwnerCache {
 public:
  // Owners from a full scan of `pids`, in listing order.
  void take_full_scan(SocketOwners owners, std::span<const std::int32_t> pids);

  // Sets the pid of every entry. `scanned_now`: take_full_scan ran in this
  // round, before the tables were read, so its owners stand as they are and
  // a socket it did not see has none (it was made after the scan). When a
  // read through `proc` could not look, why; the cache then stays as it was,
  // and the entries' owners are not to be shown.
  [[nodiscard]] std::expected<void, std::string> assign(std::vector<SocketEntry>& entries,
                                                        std::span<const std::int32_t> pids, ProcDir& proc,
                                                        bool scanned_now);

 private:
  SocketOwners holders_;
  std::unordered_set<std::int32_t> settled_;   // the processes of the last look
  std::unordered_set<std::uint64_t> orphans_;  // listed sockets no process held
};

// conns.json's "conns": each entry as [pid, proto, local addr, local port,
// remote addr, remote port, state], absent values as null, written as
// compact JSON text without a tree (a busy machine has tens of thousands of
// rows): [[812,"tcp","0.0.0.0",22,null,null,"LISTEN"]]
std::string conn_rows_text(const std::vector<SocketEntry>& entries);
// The same appended to `out`.
void append_conn_rows_text(std::string& out, const std::vector<SocketEntry>& entries);

}  // namespace lorquin
