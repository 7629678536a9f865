#include "probes/src/conns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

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
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},    // first of equal runs
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},                      // compatible: not dotted
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "::ffff:10.0.0.1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_ipv6(c.bytes), c.want) << c.want;
}

TEST(TcpStateName, KernelCodes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},   {"03", "SYN_RECV"}, {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"},  {"07", "CLOSE"},    {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},    {"0A", "LISTEN"},     {"0B", "CLOSING"},  {"0C", "SYN_RECV"},
      {"0a", "NONE"},        {"00", "NONE"},       {"0D", "NONE"},     {"A", "NONE"},
      {"00A", "NONE"},       {"", "NONE"},         {"+A", "NONE"},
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

  const auto owners = socket_inode_owners(pids, proc.root());
  EXPECT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners.at(1001), 812);
  EXPECT_EQ(owners.at(2002), 901);  // first in listing order

  const ordered_json want = ordered_json::parse(R"([
    [812, "tcp", "0.0.0.0", 22, null, null, "LISTEN"],
    [null, "tcp", "127.0.0.1", 8080, "127.0.0.1", 54321, "TIME_WAIT"],
    [901, "tcp", "127.0.0.1", 54321, "127.0.0.1", 8080, "ESTABLISHED"],
    [null, "udp", "0.0.0.0", 5353, null, null, "NONE"],
    [901, "udp", "::ffff:127.0.0.1", 53, null, null, "NONE"]
  ])");
  EXPECT_EQ(conn_rows(conns_probe(pids, proc.root())), want);
}

TEST(ConnsProbe, NothingReadable) {
  ProcTree proc;
  const std::int32_t pids[] = {1};
  EXPECT_TRUE(conns_probe(pids, proc.root()).empty());
  EXPECT_EQ(conn_rows({}), ordered_json::array());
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

  const auto entries = conns_probe(pids, proc.root());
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

  const auto entries = conns_probe();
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
