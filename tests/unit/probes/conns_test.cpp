#include "probes/src/conns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "probes/src/json.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/procs.hpp"
#include "probes/src/text.hpp"
#include "tests/unit/probes/fixture_tree.hpp"

namespace lorquin {

void PrintTo(const Endpoint& e, std::ostream* os) { *os << e.addr << " port " << e.port; }

namespace {

using nlohmann::ordered_json;
using ProcTree = testing_support::FixtureTree;

TEST(ParseHexEndpoint, KernelNotation) {
  struct Case {
    std::string_view in;
    std::optional<Endpoint> want;
  };
  const Case cases[] = {
      {"0100007F:0016", Endpoint{"127.0.0.1", 22}},
      {"00000000:0000", Endpoint{"0.0.0.0", 0}},
      {"0101A8C0:FFFF", Endpoint{"192.168.1.1", 65535}},
      {"0100007F:00016", Endpoint{"127.0.0.1", 22}},  // longer run, value fits
      {"00000000000000000000000001000000:0035", Endpoint{"::1", 53}},
      {"0000000000000000FFFF00000100007F:01BB", Endpoint{"::ffff:127.0.0.1", 443}},
      {"000080FE00000000FF005452EF1234AB:0222", Endpoint{"fe80::5254:ff:ab34:12ef", 546}},
      {"B80D0120000000000000000001000000:0050", Endpoint{"2001:db8::1", 80}},
      {"B80D0120000000000100000000000000:0050", Endpoint{"2001:db8::1:0:0", 80}},
      {"0100007F:10000", std::nullopt},  // port above 16 bits
      {"0100007F", std::nullopt},
      {"0100007F:", std::nullopt},
      {"0100007F:00G6", std::nullopt},
      {"0000000000000001:0016", std::nullopt},  // 16 digits
      {"0100007Z:0016", std::nullopt},
      {":0016", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex_endpoint(c.in), c.want) << c.in;
}

TEST(FormatIpv6, Rfc5952) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, "::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1:0:1:0:1"},  // no "::" for one group
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},     // first of equal runs
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},                         // compatible: not dotted
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "::ffff:10.0.0.1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6_text(c.bytes), c.want) << c.want;
}

TEST(TcpStateName, KernelCodes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // clang-format off
      {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},   {"03", "SYN_RECV"}, {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"},  {"07", "CLOSE"},    {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},    {"0A", "LISTEN"},     {"0B", "CLOSING"},  {"0C", "SYN_RECV"},
      {"0a", "NONE"},        {"00", "NONE"},       {"0D", "NONE"},     {"A", "NONE"},
      {"00A", "NONE"},       {"", "NONE"},         {"+A", "NONE"},
      // clang-format on
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(tcp_state_name(field), want) << field;
}

constexpr std::string_view kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(ParseProcNetLine, Rows) {
  const auto listen =
      parse_proc_net_line("   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0", "tcp");
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->inode, 4242u);
  EXPECT_EQ(listen->local_addr, "0.0.0.0");
  EXPECT_EQ(listen->local_port, 22);
  EXPECT_EQ(listen->remote_addr, std::nullopt);
  EXPECT_EQ(listen->remote_port, std::nullopt);
  EXPECT_EQ(listen->state, "LISTEN");

  const auto udp =
      parse_proc_net_line("  5: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 +77 2", "udp");
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->state, "NONE");  // UDP rows never carry a TCP state name
  EXPECT_EQ(udp->local_port, 5353);
  EXPECT_EQ(udp->inode, 77u);

  const auto bad_inode = parse_proc_net_line("0: 0100007F:0016 0100007F:C000 01 a b c d e x", "tcp");
  ASSERT_TRUE(bad_inode);
  EXPECT_EQ(bad_inode->inode, 0u);
  EXPECT_EQ(bad_inode->remote_port, 0xC000);

  EXPECT_FALSE(parse_proc_net_line("0: 0100007F:0016 0100007F:C000 01 a b c d e", "tcp"));  // 9 fields
  EXPECT_FALSE(parse_proc_net_line("0: 0000000000000001:0016 0100007F:C000 01 a b c d e 1", "tcp"));
  EXPECT_FALSE(parse_proc_net_line("", "tcp"));
}

// One listing as the cycle makes it: the four tables, then their owners from
// `cache`, fed first by a full scan of every descriptor link when `scan`.
std::vector<SocketEntry> listing(SocketOwnerCache& cache, std::span<const std::int32_t> pids,
                                 const std::string& root, bool scan) {
  if (scan) cache.take_full_scan(socket_inode_owners(pids, root).value(), pids);
  std::vector<SocketEntry> out;
  EXPECT_TRUE(read_socket_tables(root, out));
  ProcDir proc(root);
  EXPECT_TRUE(cache.assign(out, pids, proc, scan));
  return out;
}

// A listing whose owners all come from a full scan made for it.
std::vector<SocketEntry> full_listing(std::span<const std::int32_t> pids, const std::string& root) {
  SocketOwnerCache cache;
  return listing(cache, pids, root, true);
}

// The rows as conns.json carries them, read back for comparison.
ordered_json rows(const std::vector<SocketEntry>& entries) { return ordered_json::parse(conn_rows_text(entries)); }

// A small machine: 812 listens on ssh, 900 and 901 share an inherited socket,
// a TIME_WAIT row has inode 0, and IPv6 is disabled (no tcp6).
void build_machine(const ProcTree& proc) {
  proc.link("812/fd/3", "socket:[1001]");
  proc.link("812/fd/0", "/dev/null");
  proc.link("812/fd/4", "socket:[]");
  proc.link("812/fd/5", "socket:[12x]");
  proc.link("900/fd/7", "socket:[2002]");
  proc.link("901/fd/7", "socket:[2002]");
  proc.link("901/fd/8", "anon_inode:[eventfd]");
  proc.dir("950");  // no fd directory: skipped
  proc.file("net/tcp", std::string(kTcpHeading) +
                           "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1001 1\r\n"
                           "   1: 0100007F:1F90 0100007F:D431 06 00000000:00000000 03:00000E6D 00000000 0 0 0 3\n"
                           "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 0 0 2002 1\n"
                           "   3: garbage\n");
  proc.file("net/udp", "heading\n  7: 00000000:14E9 00000000:0000 07 0 0 0 0 0 9999 2\n");
  proc.file("net/udp6",
            "heading\n  1: 0000000000000000FFFF00000100007F:0035 00000000000000000000000000000000:0000 07 0 0 0 0 0 2002 2");
}

TEST(ConnsProbe, FixtureMachine) {
  ProcTree proc;
  build_machine(proc);
  const std::int32_t pids[] = {812, 901, 900, 950, 333};

  const auto owners = socket_inode_owners(pids, proc.root()).value();
  EXPECT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners.at(1001), (SocketHolder{812, 3}));
  EXPECT_EQ(owners.at(2002), (SocketHolder{901, 7}));  // first in listing order

  EXPECT_EQ(conn_rows_text(full_listing(pids, proc.root())),
            R"([[812,"tcp","0.0.0.0",22,null,null,"LISTEN"],)"
            R"([null,"tcp","127.0.0.1",8080,"127.0.0.1",54321,"TIME_WAIT"],)"
            R"([901,"tcp","127.0.0.1",54321,"127.0.0.1",8080,"ESTABLISHED"],)"
            R"([null,"udp","0.0.0.0",5353,null,null,"NONE"],)"
            R"([901,"udp","::ffff:127.0.0.1",53,null,null,"NONE"]])");
}

TEST(ConnsProbe, NothingReadable) {
  ProcTree proc;
  const std::int32_t pids[] = {1};
  EXPECT_TRUE(full_listing(pids, proc.root()).empty());
  EXPECT_EQ(conn_rows_text({}), "[]");
}

// The cycle fills the entries of its last listing again: whatever they held
// (owners, addresses, more rows) must not show through.
TEST(ReadSocketTables, RefillingAnEarlierListing) {
  ProcTree before, after;
  build_machine(before);
  after.file("net/tcp", "heading\n 0: 00000000:0000 00000000:0000 07 0 0 0 0 0 0 1\n");
  after.file("net/udp6",
             "heading\n 1: 00000000000000000000000001000000:0035 "
             "00000000000000000000000000000000:0000 07 0 0 0 0 0 77 2\n");
  std::vector<SocketEntry> kept;
  ASSERT_TRUE(read_socket_tables(before.root(), kept));
  ASSERT_EQ(kept.size(), 5u);
  for (auto& e : kept) e.pid = 4;
  ASSERT_TRUE(read_socket_tables(after.root(), kept));
  EXPECT_EQ(kept, read_socket_tables(after.root()));
  EXPECT_EQ(rows(kept), ordered_json::parse(R"([
    [null, "tcp", null, null, null, null, "CLOSE"],
    [null, "udp", "::1", 53, null, null, "NONE"]
  ])"));
  ASSERT_TRUE(read_socket_tables(before.root(), kept));
  EXPECT_EQ(kept, read_socket_tables(before.root()));
}

// conns.json's rows as text, for every kind of value: nulls, numbers at
// their limits, texts the JSON writer must escape and bytes that are not
// UTF-8 (written as U+FFFD).
TEST(ConnRowsText, EveryKindOfValue) {
  ProcTree proc;
  build_machine(proc);
  const std::int32_t pids[] = {812, 901, 900, 950, 333};
  std::vector<SocketEntry> entries = full_listing(pids, proc.root());
  ASSERT_EQ(entries.size(), 5u);
  const auto entry = [](std::optional<std::int32_t> pid, std::string proto, std::optional<std::string> local,
                        std::optional<std::uint16_t> local_port, std::optional<std::string> remote,
                        std::optional<std::uint16_t> remote_port, std::string state) {
    SocketEntry e;
    e.pid = pid;
    e.proto = std::move(proto);
    e.local_addr = std::move(local);
    e.local_port = local_port;
    e.remote_addr = std::move(remote);
    e.remote_port = remote_port;
    e.state = std::move(state);
    return e;
  };
  entries.push_back(entry(-7, "tcp", "2001:db8::1", 65535, "::", 1, "SYN_RECV"));
  entries.push_back(entry(2147483647, "udp", std::nullopt, std::nullopt, "::ffff:10.0.0.1", 0, "NONE"));
  entries.push_back(entry(std::nullopt, "tcp", "", 80, "\"a\\b\"", 443, "A_B"));
  entries.push_back(entry(1, "t\x01\x7f", "caf\xc3\xa9", 1, "bad\xff", 2, "tab\there"));
  EXPECT_EQ(conn_rows_text(entries),
            R"([[812,"tcp","0.0.0.0",22,null,null,"LISTEN"],)"
            R"([null,"tcp","127.0.0.1",8080,"127.0.0.1",54321,"TIME_WAIT"],)"
            R"([901,"tcp","127.0.0.1",54321,"127.0.0.1",8080,"ESTABLISHED"],)"
            R"([null,"udp","0.0.0.0",5353,null,null,"NONE"],)"
            R"([901,"udp","::ffff:127.0.0.1",53,null,null,"NONE"],)"
            R"([-7,"tcp","2001:db8::1",65535,"::",1,"SYN_RECV"],)"
            R"([2147483647,"udp",null,null,"::ffff:10.0.0.1",0,"NONE"],)"
            R"([null,"tcp","",80,"\"a\\b\"",443,"A_B"],)"
            R"([1,"t\u0001)"
            "\x7f"
            R"(","caf)"
            "\xc3\xa9"
            R"(",1,"bad)"
            "\xef\xbf\xbd"
            R"(",2,"tab\there"]])");
  // Appended to what the buffer holds.
  std::string text = "{";
  append_conn_rows_text(text, {entries[0]});
  EXPECT_EQ(text, R"({[[812,"tcp","0.0.0.0",22,null,null,"LISTEN"]])");
}

// A machine whose processes start, end, open and close sockets between
// rounds, kept as a fixture tree: the owners the cache gives must be those of
// a full scan in every round, whether or not a full scan fed it.
class ChangingMachine {
 public:
  std::vector<std::int32_t> pids() const {
    std::vector<std::int32_t> out;
    for (const auto& [pid, fds] : fds_) out.push_back(pid);  // ascending, as /proc lists them
    return out;
  }

  void round(std::uint32_t& seed) {
    const auto next = [&](std::uint32_t n) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) % n;
    };
    const auto any_pid = [&] {
      auto it = fds_.begin();
      std::advance(it, next(static_cast<std::uint32_t>(fds_.size())));
      return it->first;
    };
    for (int change = 0; change < 3; ++change) {
      switch (next(8)) {
        case 0: {  // a fork: the child inherits some sockets, may open one, may adopt an orphan
          const std::int32_t parent = any_pid();
          std::int32_t child = 0;
          do child = static_cast<std::int32_t>(2 + next(300));
          while (fds_.contains(child));
          for (const auto& [fd, inode] : std::map(fds_[parent]))
            if (next(2) == 0) add_fd(child, fd, inode);
          if (next(2) == 0) add_fd(child, 50, new_socket());
          if (!orphans_.empty() && next(3) == 0) {
            add_fd(child, 60, *orphans_.begin());
            orphans_.erase(orphans_.begin());
          }
          proc_.dir(fmt::format("{}/fd", child));
          fds_[child];
          break;
        }
        case 1: {  // an exit
          if (fds_.size() < 3) break;
          end(any_pid());
          break;
        }
        case 2:
        case 3: {  // a new socket in a running process
          const std::int32_t pid = any_pid();
          add_fd(pid, 10 + static_cast<int>(next(30)), new_socket());
          break;
        }
        case 4: {  // a socket closed by every holder
          if (rows_.empty()) break;
          auto it = rows_.begin();
          std::advance(it, next(static_cast<std::uint32_t>(rows_.size())));
          const std::uint64_t inode = *it;
          for (auto& [pid, fds] : fds_)
            std::erase_if(fds, [&](const auto& fd) {
              if (fd.second != inode) return false;
              std::filesystem::remove(proc_.path(fmt::format("{}/fd/{}", pid, fd.first)));
              return true;
            });
          rows_.erase(inode);
          orphans_.erase(inode);
          break;
        }
        case 5: {  // a process closes one descriptor and keeps running
          const std::int32_t pid = any_pid();
          auto& fds = fds_[pid];
          if (fds.empty()) break;
          auto it = fds.begin();
          std::advance(it, next(static_cast<std::uint32_t>(fds.size())));
          const std::uint64_t inode = it->second;
          std::filesystem::remove(proc_.path(fmt::format("{}/fd/{}", pid, it->first)));
          fds.erase(it);
          if (holders(inode) == 0) rows_.erase(inode);
          break;
        }
        case 6: {  // a process ends and a new one takes its pid, with sockets of its own at the same numbers
          if (fds_.size() < 3) break;
          const std::int32_t pid = any_pid();
          const auto held = end(pid);
          proc_.dir(fmt::format("{}/fd", pid));
          fds_[pid];
          for (const auto& [fd, inode] : held)
            if (next(2) == 0) add_fd(pid, fd, new_socket());
          break;
        }
        default: {  // a socket of the kernel's own, held by no process
          const std::uint64_t inode = new_socket();
          orphans_.insert(inode);
          break;
        }
      }
    }
    std::string table(kTcpHeading);
    for (const std::uint64_t inode : rows_)
      table += fmt::format("0: 0100007F:{:04X} 00000000:0000 0A 0 0 0 0 0 {} 1\n", inode % 60000 + 1, inode);
    table += "1: 0100007F:0050 0100007F:C000 06 0 0 0 0 0 0 1\n";  // TIME_WAIT, inode 0
    proc_.file("net/tcp", table);
  }

  const std::string& root() const { return proc_.root(); }

 private:
  std::uint64_t new_socket() {
    rows_.insert(next_inode_);
    return next_inode_++;
  }
  // Ends `pid`: the sockets nobody else holds close. What it held.
  std::map<int, std::uint64_t> end(std::int32_t pid) {
    const auto held = fds_[pid];
    fds_.erase(pid);
    std::filesystem::remove_all(proc_.path(std::to_string(pid)));
    for (const auto& [fd, inode] : held)
      if (holders(inode) == 0) rows_.erase(inode);
    return held;
  }
  void add_fd(std::int32_t pid, int fd, std::uint64_t inode) {
    if (fds_[pid].contains(fd)) return;
    fds_[pid][fd] = inode;
    proc_.link(fmt::format("{}/fd/{}", pid, fd), fmt::format("socket:[{}]", inode));
  }
  int holders(std::uint64_t inode) const {
    int n = 0;
    for (const auto& [pid, fds] : fds_)
      for (const auto& [fd, held] : fds) n += held == inode;
    return n;
  }

  ProcTree proc_;
  std::map<std::int32_t, std::map<int, std::uint64_t>> fds_;
  std::set<std::uint64_t> rows_;     // sockets in the table
  std::set<std::uint64_t> orphans_;  // of them, held by no process
  std::uint64_t next_inode_ = 1000;

 public:
  ChangingMachine() {
    for (const std::int32_t pid : {100, 150, 200}) {
      add_fd(pid, 3, new_socket());
      add_fd(pid, 4, new_socket());
    }
    add_fd(1, 5, 1000);  // pid 1 shares the first socket and is listed first
  }
};

TEST(SocketOwnerCache, SameOwnersAsAFullScanEveryRound) {
  for (std::uint32_t seed : {1u, 7u, 42u, 2024u}) {
    ChangingMachine machine;
    SocketOwnerCache cache;
    for (int round = 0; round < 40; ++round) {
      machine.round(seed);
      const auto pids = machine.pids();
      std::vector<SocketEntry> got;
      if (round % 6 == 0) {
        // A round whose full scan (made for the GPU lists) also serves it.
        got = listing(cache, pids, machine.root(), true);
      } else if (round % 6 == 3) {
        cache.take_full_scan(socket_inode_owners(pids, machine.root()).value(), pids);  // a full scan alone
        continue;
      } else {
        got = listing(cache, pids, machine.root(), false);
      }
      EXPECT_EQ(rows(got), rows(full_listing(pids, machine.root()))) << "seed " << seed << " round " << round;
    }
  }
}

// Between full scans a known socket keeps its owner while the descriptor
// through which it was found still links to it; a socket no process held is
// taken by a new process that holds it, and a new process holding a known
// socket but listed after its owner does not take it.
TEST(SocketOwnerCache, KnownOwnersAndNewProcesses) {
  ProcTree proc;
  proc.link("10/fd/3", "socket:[501]");
  proc.link("20/fd/3", "socket:[502]");
  proc.file("net/udp",
            "heading\n"
            " 0: 0100007F:0035 00000000:0000 07 0 0 0 0 0 501 2\n"
            " 1: 0100007F:0036 00000000:0000 07 0 0 0 0 0 502 2\n"
            " 2: 0100007F:0037 00000000:0000 07 0 0 0 0 0 503 2\n");
  const std::vector<std::int32_t> pids = {10, 20};
  SocketOwnerCache cache;
  const ordered_json want = ordered_json::parse(R"([
    [10, "udp", "127.0.0.1", 53, null, null, "NONE"],
    [20, "udp", "127.0.0.1", 54, null, null, "NONE"],
    [null, "udp", "127.0.0.1", 55, null, null, "NONE"]
  ])");
  EXPECT_EQ(rows(listing(cache, pids, proc.root(), true)), want);
  EXPECT_EQ(rows(listing(cache, pids, proc.root(), false)), want);

  proc.link("30/fd/7", "socket:[503]");
  proc.link("30/fd/8", "socket:[501]");
  const std::vector<std::int32_t> more = {10, 20, 30};
  EXPECT_EQ(rows(listing(cache, more, proc.root(), false)), ordered_json::parse(R"([
    [10, "udp", "127.0.0.1", 53, null, null, "NONE"],
    [20, "udp", "127.0.0.1", 54, null, null, "NONE"],
    [30, "udp", "127.0.0.1", 55, null, null, "NONE"]
  ])"));
}

// An owner found by one listing lets go of its socket before the next, with
// no full scan between: the next listing names a process that holds the
// socket now, or none. 10 holds 501 (shared with 20) and 502 (shared with
// 30), and is listed first.
TEST(SocketOwnerCache, OwnersThatLetGoAreNeverNamed) {
  using Change = std::function<void(const ProcTree&, std::vector<std::int32_t>&)>;
  const auto reborn = [](const ProcTree& proc, std::initializer_list<std::pair<int, std::string>> fds) {
    std::filesystem::remove_all(proc.path("10"));
    proc.dir("10/fd");
    for (const auto& [fd, target] : fds) proc.link(fmt::format("10/fd/{}", fd), target);
  };
  struct Case {
    const char* name;
    Change change;
    std::optional<std::int32_t> owner_501, owner_502;
  };
  const Case cases[] = {
      {"closes_one_and_keeps_running",
       [](const ProcTree& proc, auto&) { std::filesystem::remove(proc.path("10/fd/3")); }, 20, 10},
      {"descriptor_reused_for_another_socket",
       [](const ProcTree& proc, auto&) {
         std::filesystem::remove(proc.path("10/fd/3"));
         proc.link("10/fd/3", "socket:[777]");
       },
       20, 10},
      {"keeps_it_through_another_descriptor",
       [](const ProcTree& proc, auto&) {
         std::filesystem::remove(proc.path("10/fd/3"));
         proc.link("10/fd/8", "socket:[501]");
       },
       10, 10},
      {"descriptors_all_closed", [](const ProcTree& proc, auto&) { std::filesystem::remove_all(proc.path("10/fd")); },
       20, 30},
      {"pid_taken_by_a_process_without_them",
       [&](const ProcTree& proc, auto&) { reborn(proc, {{3, "/dev/null"}, {4, "pipe:[5]"}}); }, 20, 30},
      {"pid_taken_by_a_process_with_other_sockets_at_those_numbers",
       [&](const ProcTree& proc, auto&) { reborn(proc, {{3, "socket:[888]"}, {4, "socket:[889]"}}); }, 20, 30},
      {"pid_taken_by_a_process_holding_one_of_them",
       [&](const ProcTree& proc, auto&) { reborn(proc, {{3, "socket:[889]"}, {6, "socket:[502]"}}); }, 20, 10},
      {"ended",
       [](const ProcTree& proc, auto& pids) {
         std::filesystem::remove_all(proc.path("10"));
         pids.erase(pids.begin());
       },
       20, 30},
      {"every_holder_closed_it",
       [](const ProcTree& proc, auto&) {
         std::filesystem::remove(proc.path("10/fd/3"));
         std::filesystem::remove(proc.path("20/fd/5"));
       },
       std::nullopt, 10},
  };
  for (const auto& c : cases) {
    ProcTree proc;
    proc.link("10/fd/0", "/dev/null");
    proc.link("10/fd/3", "socket:[501]");
    proc.link("10/fd/4", "socket:[502]");
    proc.link("20/fd/5", "socket:[501]");
    proc.link("30/fd/9", "socket:[502]");
    proc.file("net/udp",
              "heading\n"
              " 0: 0100007F:0035 00000000:0000 07 0 0 0 0 0 501 2\n"
              " 1: 0100007F:0036 00000000:0000 07 0 0 0 0 0 502 2\n");
    std::vector<std::int32_t> pids = {10, 20, 30};
    SocketOwnerCache cache;
    const auto first = listing(cache, pids, proc.root(), true);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(first[0].pid, 10);
    ASSERT_EQ(first[1].pid, 10);

    c.change(proc, pids);
    const auto next = listing(cache, pids, proc.root(), false);
    ASSERT_EQ(next.size(), 2u) << c.name;
    EXPECT_EQ(next[0].pid, c.owner_501) << c.name;
    EXPECT_EQ(next[1].pid, c.owner_502) << c.name;
    // What a full scan would name.
    const auto full = full_listing(pids, proc.root());
    EXPECT_EQ(rows(next), rows(full)) << c.name;
  }
}

// A busy server's table runs past 16 MiB (about 120,000 sockets): every row
// is listed, with its owner, and one malformed over-long line costs only
// itself.
TEST(ConnsProbe, TableOfABusyServer) {
  constexpr std::uint32_t kRows = 130'000;
  std::string table(kTcpHeading);
  table.reserve(std::size_t{kRows} * 160);
  for (std::uint32_t i = 0; i < kRows; ++i) {
    // 10.<i> port 443 connected to 127.0.0.1 port 40000 + i % 20000, inode 100000 + i.
    table += fmt::format(
        "{:6}: {:08X}:01BB 0100007F:{:04X} 01 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
        "0000000000000000 20 4 30 10 -1\n",
        i, 0x0A + (i << 8), 40000 + i % 20000, 100000 + i);
    if (i == kRows / 2) table += std::string(kMaxTableLine + 1, ' ') + "\n";
  }
  ASSERT_GT(table.size(), std::size_t{16} << 20);
  ProcTree proc;
  proc.file("net/tcp", table);
  proc.link("40/fd/3", "socket:[100000]");
  proc.link("41/fd/9", fmt::format("socket:[{}]", 100000 + kRows - 1));
  const std::int32_t pids[] = {40, 41};

  const auto entries = full_listing(pids, proc.root());
  ASSERT_EQ(entries.size(), kRows);
  EXPECT_EQ(entries.front().pid, 40);
  EXPECT_EQ(entries.front().local_addr, "10.0.0.0");
  EXPECT_EQ(entries[1].pid, std::nullopt);
  EXPECT_EQ(entries[kRows / 2 + 1].inode, 100000u + kRows / 2 + 1);
  const SocketEntry& last = entries.back();
  EXPECT_EQ(last.pid, 41);
  EXPECT_EQ(last.local_addr, fmt::format("10.{}.{}.{}", (kRows - 1) & 0xff, ((kRows - 1) >> 8) & 0xff,
                                         ((kRows - 1) >> 16) & 0xff));
  EXPECT_EQ(last.remote_port, 40000 + (kRows - 1) % 20000);
  EXPECT_EQ(last.state, "ESTABLISHED");
}

// The real /proc: our own listening socket appears with our own pid.
TEST(ConnsProbe, SeesOwnListeningSocket) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  const auto entries = full_listing(list_pids().value(), "/proc");
  close(fd);
  const auto mine = std::find_if(entries.begin(), entries.end(), [&](const SocketEntry& e) {
    return e.proto == "tcp" && e.local_port == port && e.state == "LISTEN";
  });
  ASSERT_NE(mine, entries.end());
  EXPECT_EQ(mine->local_addr, "127.0.0.1");
  EXPECT_EQ(mine->pid, static_cast<std::int32_t>(getpid()));
  EXPECT_EQ(mine->remote_addr, std::nullopt);
}

}  // namespace
}  // namespace lorquin
