#include "probes/src/conns.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "probes/src/fdlinks.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/linefile.hpp"
#include "probes/src/number.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/procs.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"

namespace lorquin {
namespace {

// Why a descriptor listing's failure may pass: its process has ended, or its
// descriptors are not ours to read. A read that failed for want of
// descriptors or memory is kept by the ProcDir, which the step asks.
constexpr char kEndedHoldsNoSocket[] = "a process that ended meanwhile holds no socket; running out is kept by the ProcDir";

constexpr std::size_t kIpv4HexDigits = 8;
constexpr std::size_t kIpv6HexDigits = 32;
constexpr std::size_t kMinTableFields = 10;

constexpr std::array<std::string_view, 12> kTcpStates = {
    "ESTABLISHED",
    "SYN_SENT",
    "SYN_RECV",
    "FIN_WAIT1",
    "FIN_WAIT2",
    "TIME_WAIT",
    "CLOSE",
    "CLOSE_WAIT",
    "LAST_ACK",
    "LISTEN",
    "CLOSING",
    "SYN_RECV",
};

// The kernel prints each 32-bit word of an address with %08X of its value in
// host order, so on little-endian machines the bytes come out reversed.
std::optional<std::array<std::uint8_t, 4>> hex_word_bytes(std::string_view digits) {
  const auto word = parse_hex_u64(digits);
  if (!word) return std::nullopt;
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(*word), static_cast<std::uint8_t>(*word >> 8),
                                     static_cast<std::uint8_t>(*word >> 16),
                                     static_cast<std::uint8_t>(*word >> 24)};
}

template <typename Value, typename Append>
void append_or_null(std::string& out, const std::optional<Value>& value, Append append) {
  if (value)
    append(out, *value);
  else
    out += "null";
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A descriptor's entry name as its number: "7" -> 7; -1 for anything else.
std::int32_t descriptor_number(std::string_view name) {
  const auto n = all_digits(name) ? parse_u64(name) : std::nullopt;
  return n && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? static_cast<std::int32_t>(*n)
                                                                                         : -1;
}

// Whether `holder` still holds the socket `inode` through the descriptor it
// was found by: one link read, true only for that very socket.
bool still_holds(ProcDir& proc, int fd_dir, const SocketHolder& holder, std::uint64_t inode) {
  if (holder.fd < 0) return false;
  const auto target = proc.fd_link(fd_dir, holder.fd);
  return target && socket_link_inode(*target) == inode;
}

}  // namespace

std::optional<std::uint64_t> socket_link_inode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix) || !target.ends_with(']')) return std::nullopt;
  const std::string_view digits = target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
  if (!all_digits(digits)) return std::nullopt;
  return parse_u64(digits);
}

std::optional<Endpoint> parse_hex_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  const std::string_view addr = text.substr(0, colon);
  const auto port = parse_hex_u64(text.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;

  Endpoint out;
  out.port = static_cast<std::uint16_t>(*port);
  if (addr.size() == kIpv4HexDigits) {
    const auto b = hex_word_bytes(addr);
    if (!b) return std::nullopt;
    out.addr = ipv4_text(*b);
    return out;
  }
  if (addr.size() == kIpv6HexDigits) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t g = 0; g < 4; ++g) {
      const auto b = hex_word_bytes(addr.substr(g * 8, 8));
      if (!b) return std::nullopt;
      std::copy(b->begin(), b->end(), bytes.begin() + static_cast<std::ptrdiff_t>(g * 4));
    }
    out.addr = ipv6_text(bytes);
    return out;
  }
  return std::nullopt;
}

std::string_view tcp_state_name(std::string_view field) {
  // Upper case only, as the kernel prints it with %02X.
  if (field.size() != 2 || field.find_first_not_of("0123456789ABCDEF") != std::string_view::npos) return "NONE";
  const auto code = parse_hex_u64(field);
  if (!code || *code < 1 || *code > kTcpStates.size()) return "NONE";
  return kTcpStates[*code - 1];
}

namespace {

// One row into `entry`, every member set anew, so that the entries of an
// earlier listing can be filled again without allocating; false when the
// row is not usable (the entry is then left half-set).
bool read_table_row(std::string_view line, std::string_view proto, SocketEntry& entry) {
  // Only the first ten fields are read; a row has more.
  std::array<std::string_view, kMinTableFields> words;
  if (first_words(line, words) < kMinTableFields) return false;
  auto local = parse_hex_endpoint(words[1]);
  auto remote = parse_hex_endpoint(words[2]);
  if (!local || !remote) return false;

  entry.inode = parse_u64(words[9]).value_or(0);
  entry.local_addr.reset();
  entry.local_port.reset();
  if (local->port != 0) {
    entry.local_addr = std::move(local->addr);
    entry.local_port = local->port;
  }
  entry.remote_addr.reset();
  entry.remote_port.reset();
  if (remote->port != 0) {
    entry.remote_addr = std::move(remote->addr);
    entry.remote_port = remote->port;
  }
  // Mostly what the entry held in the last listing: no copy then.
  if (entry.proto != proto) entry.proto = proto;
  const std::string_view state = proto == "tcp" ? tcp_state_name(words[3]) : "NONE";
  if (entry.state != state) entry.state = state;
  entry.pid.reset();
  return true;
}

}  // namespace

std::optional<SocketEntry> parse_proc_net_line(std::string_view line, std::string_view proto) {
  SocketEntry entry;
  if (!read_table_row(line, proto, entry)) return std::nullopt;
  return entry;
}

bool note_socket_link(SocketOwners& owners, std::int32_t pid, std::string_view name, std::string_view target) {
  const auto inode = socket_link_inode(target);
  if (!inode) return false;
  // emplace keeps the first owner: a shared socket belongs to the process
  // listed first.
  owners.emplace(*inode, SocketHolder{pid, descriptor_number(name)});
  return true;
}

std::expected<SocketOwners, std::string> socket_inode_owners(std::span<const std::int32_t> pids,
                                                             const std::string& proc_root) {
  SocketOwners owners;
  ProcDir proc(proc_root);
  std::int32_t pid = 0;
  const FdLinkFn note = [&](std::string_view name, std::string_view target) {
    note_socket_link(owners, pid, name, target);
  };
  for (const std::int32_t each : pids) {
    pid = each;
    ignore_result(proc.for_each_fd_link(pid, note), kEndedHoldsNoSocket);
  }
  if (auto looked = proc.looked(); !looked) return std::unexpected(std::move(looked.error()));
  return owners;
}

std::expected<void, std::string> read_socket_tables(const std::string& proc_root, std::vector<SocketEntry>& out) {
  struct Table {
    std::string_view file, proto;
  };
  constexpr std::array<Table, 4> kTables = {
      Table{"tcp", "tcp"}, Table{"tcp6", "tcp"}, Table{"udp", "udp"}, Table{"udp6", "udp"}};

  std::size_t used = 0;
  for (const auto& table : kTables) {
    // A line at a time: a busy server's table runs to tens of megabytes, and
    // must neither be refused for its size nor held whole.
    bool heading = true;
    const std::string path = fmt::format("{}/net/{}", proc_root, table.file);
    const auto read = for_each_file_line(path, kMaxTableLine, [&](std::string_view line) {
      if (heading) {
        heading = false;
        return;
      }
      if (used == out.size()) out.emplace_back();
      if (read_table_row(line, table.proto, out[used])) ++used;
    });
    if (!read && read.error() != ENOENT) {
      out.resize(used);
      return std::unexpected(path_error_text(path, read.error()));
    }
  }
  out.resize(used);
  return {};
}

std::expected<std::vector<SocketEntry>, std::string> read_socket_tables(const std::string& proc_root) {
  std::vector<SocketEntry> out;
  if (auto read = read_socket_tables(proc_root, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

void SocketOwnerCache::take_full_scan(SocketOwners owners, std::span<const std::int32_t> pids) {
  holders_ = std::move(owners);
  settled_ = std::unordered_set<std::int32_t>(pids.begin(), pids.end());
  std::erase_if(orphans_, [&](std::uint64_t inode) { return holders_.contains(inode); });
}

std::expected<void, std::string> SocketOwnerCache::assign(std::vector<SocketEntry>& entries,
                                                          std::span<const std::int32_t> pids, ProcDir& proc,
                                                          bool scanned_now) {
  SocketOwners found;
  std::unordered_set<std::uint64_t> orphans, missing;
  const auto settle = [&](std::uint64_t inode, const SocketHolder* owner) {
    if (owner)
      found.emplace(inode, *owner);
    else
      orphans.insert(inode);
  };

  std::unordered_map<std::int32_t, std::size_t> at;  // pid -> place in the listing
  std::vector<bool> is_new(pids.size());
  // Socket links of the processes new since the last look, read whole, and
  // the first new holder of each socket.
  std::unordered_map<std::int32_t, SocketOwners> new_links;
  SocketOwners first_new;
  if (!scanned_now) {
    at.reserve(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
      at.emplace(pids[i], i);
      if (settled_.contains(pids[i])) continue;
      is_new[i] = true;
      auto& links = new_links[pids[i]];
      const auto listed = proc.for_each_fd_link(pids[i], [&](std::string_view name, std::string_view target) {
        if (note_socket_link(links, pids[i], name, target)) note_socket_link(first_new, pids[i], name, target);
      });
      ignore_result(listed, kEndedHoldsNoSocket);
    }
  }

  // Known owners still listed, whose descriptor must be read to confirm them.
  struct Confirm {
    std::size_t place;
    std::uint64_t inode;
    SocketHolder holder;
  };
  std::vector<Confirm> to_confirm;
  for (const auto& entry : entries) {
    const std::uint64_t inode = entry.inode;
    if (inode == 0 || found.contains(inode) || orphans.contains(inode) || missing.contains(inode)) continue;
    const auto held = holders_.find(inode);
    if (scanned_now) {
      settle(inode, held == holders_.end() ? nullptr : &held->second);
      continue;
    }
    const auto fresh = first_new.find(inode);
    if (held != holders_.end()) {
      const auto place = at.find(held->second.pid);
      if (place != at.end() && !is_new[place->second]) {
        // Still listed: a new process listed before it that holds the
        // socket too takes it; else it keeps it while its descriptor still
        // links to it (confirmed below).
        if (fresh != first_new.end() && at.at(fresh->second.pid) < place->second) {
          settle(inode, &fresh->second);
        } else {
          to_confirm.push_back({place->second, inode, held->second});
          found.emplace(inode, held->second);  // until the confirmation fails
        }
        continue;
      }
    } else if (orphans_.contains(inode)) {
      settle(inode, fresh == first_new.end() ? nullptr : &fresh->second);
      continue;
    }
    missing.insert(inode);
  }

  // Process by process, as they are listed: each one's descriptor
  // directory is opened once and its links are read through it.
  std::sort(to_confirm.begin(), to_confirm.end(), [](const Confirm& a, const Confirm& b) {
    return a.place != b.place ? a.place < b.place : a.holder.fd < b.holder.fd;
  });
  UniqueFd fd_dir;
  std::optional<std::int32_t> fd_dir_pid;
  for (const auto& c : to_confirm) {
    if (fd_dir_pid != c.holder.pid) {
      fd_dir = proc.open_fd_dir(c.holder.pid);
      fd_dir_pid = c.holder.pid;
    }
    if (still_holds(proc, fd_dir.get(), c.holder, c.inode)) continue;
    found.erase(c.inode);
    missing.insert(c.inode);
  }

  // New sockets and those whose owner ended or let go of them: the first
  // process in listing order that holds each, reading no further than
  // needed.
  const auto take = [&](std::uint64_t inode, const SocketHolder& holder) {
    if (missing.erase(inode) != 0) found.emplace(inode, holder);
  };
  for (std::size_t i = 0; i < pids.size() && !missing.empty(); ++i) {
    if (is_new[i]) {
      for (const auto& [inode, holder] : new_links[pids[i]]) take(inode, holder);
      continue;
    }
    const auto listed = proc.for_each_fd_link(pids[i], [&](std::string_view name, std::string_view target) {
      if (const auto inode = socket_link_inode(target)) take(*inode, SocketHolder{pids[i], descriptor_number(name)});
    });
    ignore_result(listed, kEndedHoldsNoSocket);
  }
  // What was found while reads failed is not what the processes hold: the
  // owners of the last look stand until a look succeeds.
  if (auto looked = proc.looked(); !looked) return std::unexpected(std::move(looked.error()));
  orphans.merge(missing);

  for (auto& entry : entries) {
    if (const auto it = found.find(entry.inode); entry.inode != 0 && it != found.end()) entry.pid = it->second.pid;
  }
  holders_ = std::move(found);
  orphans_ = std::move(orphans);
  if (!scanned_now) settled_ = std::unordered_set<std::int32_t>(pids.begin(), pids.end());
  return {};
}

std::string conn_rows_text(const std::vector<SocketEntry>& entries) {
  std::string out;
  append_conn_rows_text(out, entries);
  return out;
}

void append_conn_rows_text(std::string& out, const std::vector<SocketEntry>& entries) {
  const auto number = [](std::string& to, auto value) { append_json_int(to, value); };
  const auto text = [](std::string& to, const std::string& value) { append_json_string(to, value); };
  out += '[';
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_or_null(out, e.pid, number);
    out += ',';
    append_json_string(out, e.proto);
    out += ',';
    append_or_null(out, e.local_addr, text);
    out += ',';
    append_or_null(out, e.local_port, number);
    out += ',';
    append_or_null(out, e.remote_addr, text);
    out += ',';
    append_or_null(out, e.remote_port, number);
    out += ',';
    append_json_string(out, e.state);
    out += ']';
  }
  out += ']';
}

}  // namespace lorquin
