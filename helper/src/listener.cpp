#include "helper/src/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "probes/src/files.hpp"
#include "probes/src/lanproto.hpp"
#include "probes/src/number.hpp"
#include "probes/src/process.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {
namespace {

constexpr std::string_view kPcapName = "empty.pcap";
constexpr std::string_view kTcpdumpName = "tcpdump";
constexpr std::string_view kScratchPrefix = "lorquin-bpf-";
constexpr mode_t kScratchFileMode = 0600;
constexpr std::uint32_t kPcapMagic = 0xa1b2c3d4;  // microsecond timestamps
constexpr std::uint16_t kPcapVersionMajor = 2;
constexpr std::uint16_t kPcapVersionMinor = 4;
constexpr std::chrono::milliseconds kReceiveRetryDelay{500};

// ---- the -dd text ----

// A read position over one attempted instruction "{ 0x28, 0, 0, 0x0000000c }".
class InsnCursor {
 public:
  InsnCursor(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}
  std::size_t pos() const { return pos_; }

  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  void spaces() {
    while (pos_ < text_.size())
      if (const std::size_t n = unicode_space_at(text_, pos_)) pos_ += n;
      else break;
  }
  // One or more characters of the class, as many as there are.
  std::string_view run(bool (*in_class)(char)) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && in_class(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_;
};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value when it fits below `max`.
std::optional<std::uint32_t> within(std::optional<std::uint64_t> value, std::uint32_t max) {
  if (!value || *value > max) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

struct InsnMatch {
  std::size_t end = 0;              // just past the closing brace
  std::optional<sock_filter> insn;  // none when a field does not fit
};

// The instruction whose "{" stands at `open`, the pattern being
// \{\s*(0x[0-9a-f]+),\s*(\d+),\s*(\d+),\s*(0x[0-9a-f]+)\s*\}
std::optional<InsnMatch> match_instruction(std::string_view text, std::size_t open) {
  InsnCursor at(text, open + 1);
  at.spaces();
  if (!at.literal("0x")) return std::nullopt;
  const std::string_view code = at.run(is_lower_hex);
  if (code.empty() || !at.literal(",")) return std::nullopt;
  at.spaces();
  const std::string_view jt = at.run(is_digit);
  if (jt.empty() || !at.literal(",")) return std::nullopt;
  at.spaces();
  const std::string_view jf = at.run(is_digit);
  if (jf.empty() || !at.literal(",")) return std::nullopt;
  at.spaces();
  if (!at.literal("0x")) return std::nullopt;
  const std::string_view k = at.run(is_lower_hex);
  if (k.empty()) return std::nullopt;
  at.spaces();
  if (!at.literal("}")) return std::nullopt;

  InsnMatch match{at.pos(), std::nullopt};
  const auto c = within(parse_hex_u64(code), 0xffff);
  const auto t = within(parse_u64(jt), 0xff);
  const auto f = within(parse_u64(jf), 0xff);
  const auto v = within(parse_hex_u64(k), 0xffffffff);
  if (c && t && f && v)
    match.insn = sock_filter{static_cast<std::uint16_t>(*c), static_cast<std::uint8_t>(*t),
                             static_cast<std::uint8_t>(*f), *v};
  return match;
}

// ---- the scratch directory ----

void put_le16(std::span<std::uint8_t> out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::span<std::uint8_t> out, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string temp_root() {
  const char* dir = env_or_null("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A directory made fresh for one compilation. The temporary directory is
// shared with every user, and this runs as root: the directory is created by
// mkdtemp (a new name, mode 0700), its file with O_EXCL | O_NOFOLLOW through
// the directory's own descriptor, and only these two are removed, so nothing
// another user planted is ever followed, written or deleted.
class ScratchDir {
 public:
  [[nodiscard]] static std::expected<ScratchDir, std::string> create() {
    const std::string root = temp_root();
    if (auto made = make_private_dirs(root); !made) return std::unexpected(made.error());
    std::string pattern = join_path(root, fmt::format("{}{}-XXXXXX", kScratchPrefix, ::getpid()));
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
    ScratchDir dir(std::move(pattern));
    dir.fd_.reset(::open(dir.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.fd_) return std::unexpected(os_error_text(errno));
    return dir;
  }

  ScratchDir(ScratchDir&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), files_(std::move(other.files_)) {
    other.path_.clear();
  }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { remove(); }

  // Writes a new file in the directory; its path, or the error text.
  [[nodiscard]] std::expected<std::string, std::string> add_file(std::string_view name,
                                                                 std::span<const std::uint8_t> bytes) {
    const std::string owned(name);
    UniqueFd file(::openat(fd_.get(), owned.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kScratchFileMode));
    if (!file) return std::unexpected(os_error_text(errno));
    files_.push_back(owned);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = write_all(file.get(), text); !written) return std::unexpected(written.error());
    return join_path(path_, name);
  }

  // Removes what was created here, once; failures are of no consequence.
  void remove() {
    if (path_.empty()) return;
    if (fd_)
      for (const std::string& name : files_)
        ignore_result(::unlinkat(fd_.get(), name.c_str(), 0), "a file that cannot go keeps its directory");
    files_.clear();
    fd_.reset();
    ignore_result(::rmdir(path_.c_str()), "only an empty directory goes");
    path_.clear();
  }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}

  std::string path_;
  UniqueFd fd_;
  std::vector<std::string> files_;
};

// ---- the receive loop ----

// Frames of this machine's own sending, of the loopback and of links that
// are not Ethernet never reach a decoder (their bytes are not laid out as
// the filter and the decoders expect). The receiving interface's name, or
// nothing for a frame to skip.
std::optional<std::string> receiving_iface(const sockaddr_ll& from) {
  if (from.sll_hatype != ARPHRD_ETHER || from.sll_pkttype == PACKET_OUTGOING) return std::nullopt;
  std::array<char, IF_NAMESIZE> name{};
  if (::if_indextoname(static_cast<unsigned>(from.sll_ifindex), name.data()) == nullptr) return std::nullopt;
  std::string text = lossy_utf8(std::string_view(name.data()));
  if (text == "lo") return std::nullopt;
  return text;
}

}  // namespace

std::array<std::uint8_t, kPcapHeaderBytes> write_empty_pcap(std::uint32_t link_type, std::uint32_t snap_length) {
  std::array<std::uint8_t, kPcapHeaderBytes> h{};
  const std::span<std::uint8_t> out(h);
  put_le32(out.subspan(0), kPcapMagic);
  put_le16(out.subspan(4), kPcapVersionMajor);
  put_le16(out.subspan(6), kPcapVersionMinor);
  // Bytes 8 to 15, time-zone offset and timestamp accuracy, stay 0.
  put_le32(out.subspan(16), snap_length);
  put_le32(out.subspan(20), link_type);
  return h;
}

std::vector<sock_filter> parse_filter_program(std::string_view text) {
  std::vector<sock_filter> program;
  std::size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    const auto match = match_instruction(text, pos);
    if (!match) {
      ++pos;
      continue;
    }
    if (match->insn) program.push_back(*match->insn);
    pos = match->end;
  }
  return program;
}

std::expected<std::vector<sock_filter>, ListenerStop> compile_capture_filter(
    std::string_view filter, const std::function<std::optional<std::string>()>& find_tcpdump,
    ChildList* children, std::chrono::nanoseconds limit) {
  // A directory that cannot be made is a state of the moment (a full or
  // unwritable temporary directory), so it is tried again.
  auto dir = ScratchDir::create();
  if (!dir) return std::unexpected(ListenerStop{std::move(dir.error()), true});
  const auto header = write_empty_pcap(kLinkTypeEthernet, kCaptureSnapLength);
  const auto pcap = dir->add_file(kPcapName, header);
  if (!pcap) return std::unexpected(ListenerStop{pcap.error(), true});

  const std::optional<std::string> tcpdump = find_tcpdump();
  if (!tcpdump) return std::unexpected(ListenerStop{std::string(kNoTcpdumpMessage)});
  // Both streams are drained together, so a tcpdump with much to say on
  // either one never blocks on a full pipe. Its exit status says nothing
  // more than its output does.
  const CommandOutput run = run_with_timeout(*tcpdump, {"-r", *pcap, "-dd", std::string(filter)}, limit,
                                             {.capture_stderr = true, .children = children});
  dir->remove();

  if (auto failed = run_failure_text(kTcpdumpName, run)) return std::unexpected(ListenerStop{std::move(*failed), true});
  std::vector<sock_filter> program;
  if (run.out) program = parse_filter_program(lossy_utf8(*run.out));
  if (!program.empty()) return program;
  if (!run.out || !run.err)
    return std::unexpected(
        ListenerStop{fmt::format("{}: more than {} MiB of output", kTcpdumpName, kMaxCapturedOutput >> 20)});
  const std::string err = lossy_utf8(*run.err);
  return std::unexpected(ListenerStop{first_chars(std::string(trim_unicode_space(err)), kFilterErrorChars),
                                      run.end == CommandEnd::signaled});
}

std::expected<std::vector<sock_filter>, ListenerStop> compile_capture_filter(std::string_view filter,
                                                                             ChildList* children) {
  return compile_capture_filter(
      filter, [] { return find_tool(kTcpdumpName); }, children);
}

ListenerStop run_listener(LanState& state, ChildList* children, SideWork::Ticket compiling) {
  auto program = compile_capture_filter(kCaptureFilter, children);
  compiling.reset();
  if (!program) return std::move(program.error());

  // Close-on-exec: the tools the helper starts later must not inherit a
  // socket that sees every frame of the machine.
  const UniqueFd sock(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (!sock) return {fmt::format("packet socket: {}", os_error_text(errno))};

  if (program->size() > kMaxFilterInstructions) return {fmt::format("attach filter: {}", os_error_text(EINVAL))};
  const sock_fprog fprog{static_cast<unsigned short>(program->size()), program->data()};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
    return {fmt::format("attach filter: {}", os_error_text(errno))};

  std::vector<std::uint8_t> buffer(kReceiveBufferBytes, 0);
  FrameCache cache;
  // Listening again: the reason an earlier run stopped no longer holds.
  {
    const std::lock_guard lock(state.mutex);
    state.error.reset();
  }
  for (;;) {
    sockaddr_ll from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_len);
    if (n <= 0) {
      std::this_thread::sleep_for(kReceiveRetryDelay);
      continue;
    }
    const auto iface = receiving_iface(from);
    if (!iface) continue;
    // Only the bytes of this frame: the rest of the buffer still holds
    // earlier, longer ones.
    if (const LanEvent* event = cache.decode(ByteSpan(buffer.data(), static_cast<std::size_t>(n))))
      merge_lan_event(state, *iface, event->label, event->mac, event->fields);
  }
}

namespace {

// Set by a listener that stopped for a reason that may pass, or whose thread
// was refused; taken by the cycle's hook, which starts it again.
struct ListenerRetry {
  std::atomic<bool> again{false};
};

// Stores the reason; with memory exhausted it may stay unrecorded, and the
// next try records it.
void record_lan_error(LanState& state, std::string reason) noexcept {
  try {
    store_lan_error(state, std::move(reason));
  } catch (...) {
  }
}

void listener_thread(const std::shared_ptr<LanState>& state, ChildList* children, SideWork::Ticket compiling,
                     ListenerRetry& retry) {
  // The stop signals belong to the main thread, which watches for them; here
  // they would only cut a receive short.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  FailureNote failure;
  try {
    ListenerStop stop = run_listener(*state, children, std::move(compiling));
    record_lan_error(*state, std::move(stop.reason));
    if (stop.again) retry.again.store(true);
    return;
  } catch (const std::exception& e) {
    failure.take(e);
  } catch (...) {
    failure.take("unknown exception");
  }
  // Retried whether or not the reason could be recorded.
  retry.again.store(true);
  try {
    record_lan_error(*state, fmt::format("listener: {}", failure.what()));
  } catch (...) {
  }
}

// Whatever keeps the thread from starting leaves the listener to be tried
// again.
void start_listener_thread(const std::shared_ptr<LanState>& state, const std::shared_ptr<SideWork>& work,
                           const std::shared_ptr<ListenerRetry>& retry) noexcept {
  std::optional<ThreadRefusal> refused;
  try {
    // Shared, as the thread's body must be copyable; dropped by the body
    // once the filter is compiled, or with the body when no thread can be
    // had.
    auto compiling = std::make_shared<SideWork::Ticket>(work->begin());
    ChildList* children = &work->children();
    refused = start_side_thread("listener", [state, children, compiling, retry] {
      listener_thread(state, children, std::move(*compiling), *retry);
    });
    if (!refused) return;
  } catch (...) {
  }
  retry->again.store(true);
  try {
    if (refused) record_lan_error(*state, refused->text());
  } catch (...) {
  }
}

}  // namespace

std::function<void()> start_listener(const std::shared_ptr<LanState>& state, const std::shared_ptr<SideWork>& work) {
  auto retry = std::make_shared<ListenerRetry>();
  std::function<void()> hook = [state, work, retry] {
    if (retry->again.exchange(false)) start_listener_thread(state, work, retry);
  };
  start_listener_thread(state, work, retry);
  return hook;
}

}  // namespace lorquin
