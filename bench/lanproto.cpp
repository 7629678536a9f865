// Decode-and-merge rate of the local-network decoders against tcpdump reading
// the same frames from a capture file (tcpdump -r FILE -nn > /dev/null), both
// measured in this run. The traffic mixes every protocol the listener's filter
// lets through, from many senders, so that the tables fill and get pruned.
// Both sides are timed in processor time (tcpdump's user and system time as
// wait4 reports them), best of several rounds, so that other load on a shared
// machine disturbs the comparison as little as it can.
//
// Usage: bench_lanproto [frames [decoders|cached]]   (default 300000 frames;
// with a second word only that path runs, for a profiler)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "probes/src/lanproto.hpp"
#include "probes/src/lanstate.hpp"
#include "tests/unit/probes/lan_frames.hpp"

extern char** environ;

namespace {

using lorquin::lanfix::Bytes;

// Replaces every occurrence of `from` in the frame, from `start` on, by `to`
// (so that records that name the sender's own address follow it).
void replace_all(Bytes& frame, size_t start, const Bytes& from, const Bytes& to) {
  for (size_t i = start; i + from.size() <= frame.size(); ++i)
    if (std::equal(from.begin(), from.end(), frame.begin() + static_cast<long>(i)))
      std::copy(to.begin(), to.end(), frame.begin() + static_cast<long>(i));
}

// The fixture frames as 64 hosts send them: each host has its own MAC address
// and its own IPv4 and IPv6 source addresses, in an interleaved order.
std::vector<Bytes> traffic_mix() {
  const auto fixtures = lorquin::lanfix::fixture_frames();
  std::vector<Bytes> out;
  for (uint8_t host = 0; host < 64; ++host) {
    for (const auto& f : fixtures) {
      Bytes frame = f.frame;
      frame[11] = host;
      const uint16_t type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
      if (type == 0x0806) {
        frame[31] = static_cast<uint8_t>(100 + host);  // sender protocol address
      } else if (type == 0x0800) {
        const Bytes src(frame.begin() + 26, frame.begin() + 30);
        Bytes mine = src;
        mine[3] = static_cast<uint8_t>(100 + host);
        replace_all(frame, 26, src, mine);
      } else if (type == 0x86dd) {
        const Bytes src(frame.begin() + 22, frame.begin() + 38);
        Bytes mine = src;
        mine[15] = static_cast<uint8_t>(100 + host);
        replace_all(frame, 22, src, mine);
      }
      out.push_back(std::move(frame));
    }
  }
  return out;
}

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Classic pcap file (microsecond time stamps, link type Ethernet).
void write_pcap(const std::filesystem::path& path, const std::vector<Bytes>& mix, size_t frames) {
  std::string out;
  put_le32(out, 0xa1b2c3d4);
  out += std::string("\x02\x00\x04\x00", 4);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 65535);
  put_le32(out, 1);
  for (size_t i = 0; i < frames; ++i) {
    const Bytes& f = mix[i % mix.size()];
    put_le32(out, static_cast<uint32_t>(1700000000 + i / 1000));
    put_le32(out, static_cast<uint32_t>(i % 1000) * 1000);
    put_le32(out, static_cast<uint32_t>(f.size()));
    put_le32(out, static_cast<uint32_t>(f.size()));
    out.append(reinterpret_cast<const char*>(f.data()), f.size());
  }
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Processor seconds tcpdump takes to print the whole file to /dev/null;
// negative when it cannot be run.
double time_tcpdump(const std::filesystem::path& pcap) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string file = pcap.string();
  const char* argv[] = {"tcpdump", "-r", file.c_str(), "-nn", nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "tcpdump", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds(usage.ru_utime) + seconds(usage.ru_stime) : -1;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor seconds to decode every frame and merge each event.
double time_decoders(const std::vector<Bytes>& mix, size_t frames, size_t& events) {
  lorquin::LanState state;
  events = 0;
  const double start = thread_cpu_seconds();
  for (size_t i = 0; i < frames; ++i) {
    const Bytes& f = mix[i % mix.size()];
    auto ev = lorquin::decode_frame(f);
    if (!ev) continue;
    ++events;
    lorquin::merge_lan_event(state, "eth0", ev->label, ev->mac, std::move(ev->fields));
  }
  return thread_cpu_seconds() - start;
}

// The same through a FrameCache, as the listener receives: a frame seen
// before is not decoded again.
double time_cached(const std::vector<Bytes>& mix, size_t frames) {
  lorquin::LanState state;
  lorquin::FrameCache cache;
  const double start = thread_cpu_seconds();
  for (size_t i = 0; i < frames; ++i) {
    if (const lorquin::LanEvent* ev = cache.decode(mix[i % mix.size()]))
      lorquin::merge_lan_event(state, "eth0", ev->label, ev->mac, ev->fields);
  }
  return thread_cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  const auto mix = traffic_mix();
  if (argc > 2 && (std::string(argv[2]) == "decoders" || std::string(argv[2]) == "cached")) {
    size_t events = 0;
    const double secs = std::string(argv[2]) == "cached" ? time_cached(mix, frames) : time_decoders(mix, frames, events);
    fmt::print("{}: {:.0f} frames per processor second\n", argv[2], static_cast<double>(frames) / secs);
    return 0;
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("lorquin-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const auto pcap = dir / "mix.pcap";
  write_pcap(pcap, mix, frames);

  constexpr int kRounds = 7;
  double plain = 1e300, cached = 1e300, theirs = 1e300;
  size_t events = 0;
  for (int r = 0; r < kRounds; ++r) {
    plain = std::min(plain, time_decoders(mix, frames, events));
    cached = std::min(cached, time_cached(mix, frames));
    const double t = time_tcpdump(pcap);
    if (t < 0) {
      theirs = -1;
    } else if (theirs >= 0) {
      theirs = std::min(theirs, t);
    }
  }
  std::filesystem::remove_all(dir);

  const double n = static_cast<double>(frames);
  fmt::print("frames: {} ({} kinds from each of 64 hosts), events: {}\n", frames, mix.size() / 64, events);
  fmt::print("FrameCache + merge_lan_event (as the listener receives): {:.0f} frames per processor second\n", n / cached);
  fmt::print("decode_frame + merge_lan_event (every frame decoded):    {:.0f} frames per processor second\n", n / plain);
  if (theirs < 0) {
    fmt::print("tcpdump -r -nn: not run (tcpdump missing or failed)\n");
    return 1;
  }
  fmt::print("tcpdump -r FILE -nn > /dev/null:                         {:.0f} frames per processor second\n", n / theirs);
  fmt::print("ratio: {:.1f}x as received, {:.1f}x decoding every frame (goal: 10x or more)\n", theirs / cached,
             theirs / plain);
  return 0;
}
