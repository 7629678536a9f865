#pragma once
// Files of both programs: paths, the descriptor owner, operating-system errors
// as text, the one reader of files that other programs or the user may have
// replaced with something else (a FIFO, a device or a socket at a file's name
// must never hold a command up, so only regular files are read, and never
// more than the caller's maximum), `mkdir -p`, the writer of private files
// and the one locked way in which each private state file changes.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lorquin {

// `base` joined with `name`: a name starting with "/" replaces the base, and an
// empty base leaves the bare name.
std::string join_path(std::string_view base, std::string_view name);

// `path` with the extension of its last component replaced by `extension`
// ("a/b.json", "tmp" -> "a/b.tmp"; "a.tar.gz" -> "a.tar.tmp"), or with "."
// and `extension` appended when it has none. A name whose only dot is its
// first character (".profile") has none.
std::string replace_extension(const std::string& path, std::string_view extension);

// "No such file or directory (os error 2)": how an operating-system error
// reaches a text the user sees.
std::string os_error_text(int err);
// "/proc: Permission denied (os error 13)": a path that could not be read,
// and why.
std::string path_error_text(std::string_view path, int err);

// Whether `err` says that this process ran out of descriptors or memory:
// then a read failed for want of room here, not because of what it reads,
// and an empty answer would say "nothing there" when nobody looked.
bool out_of_resources(int err);

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What a file longer than the maximum gives.
enum class Overrun {
  refuse,     // an error
  keep_head,  // its first max_bytes
  keep_tail,  // its last max_bytes (by its size when opened)
};

struct FileReadError {
  int err = 0;         // the errno of a failed call; 0 for a file of the wrong kind or size
  std::string reason;  // "Permission denied (os error 13)", "not a regular file", ...
};

struct FileBytes {
  std::string bytes;
  bool cut = false;  // part of the file was left out (keep_head, keep_tail)
};

// Opens `path` (links followed) without blocking, checks that it is a regular
// file and reads it. A FIFO, device, socket or directory is refused at once,
// before any read.
[[nodiscard]] std::expected<FileBytes, FileReadError> read_regular_file(const std::string& path,
                                                                        std::size_t max_bytes,
                                                                        Overrun overrun = Overrun::refuse);

// The whole regular file as bytes; none when it is missing, unreadable, not a
// regular file or longer than max_bytes.
std::optional<std::string> read_file_bytes(const std::string& path, std::size_t max_bytes);

// Whether anything is at `path`, links followed.
bool path_exists(const std::string& path);
// The permission bits (mode & 0777) of what is at `path`, links followed; 0
// when its metadata cannot be read.
unsigned permission_bits(const std::string& path);

// Failed reads in a row after which a directory listing gives up. A read
// that fails is passed over as one unreadable entry and the listing goes on;
// a directory whose reads keep failing ends it.
inline constexpr int kMaxDirReadFailures = 16;

// One read of a directory: the next entry's name, none at the end, or the
// errno of a read that failed.
using DirRead = std::function<std::expected<std::optional<std::string_view>, int>()>;
using DirEntryFn = std::function<void(std::string_view name)>;

// each(name) for every entry that `read` yields but "." and "..", in its
// order, passing over failed reads (up to kMaxDirReadFailures in a row):
//   a, <EIO>, b, <end>  ->  each("a"), each("b")
// The errno of the last read when the reads kept failing: the listing was
// cut short, so what was listed is not the whole directory.
[[nodiscard]] std::expected<void, int> for_each_entry_read(const DirRead& read, const DirEntryFn& each);

// The same over the directory at `path`; the errno when it cannot be opened
// or its reads kept failing.
[[nodiscard]] std::expected<void, int> for_each_dir_entry(const std::string& path, const DirEntryFn& each);

// Every missing directory of `path`, like `mkdir -p` (mode 0777 less the
// umask). The first failure other than an existing entry, as the operating
// system's text; ENOTDIR's text when `path` is then not a directory.
[[nodiscard]] std::expected<void, std::string> make_dirs(const std::string& path);

// Every missing directory of `path` made private to this user (mode 0700,
// whatever the umask), for a root service under a temporary directory that
// other users share. A directory that already stands is used as it is; one
// this call had to make must then be a directory, not a link, owned by this
// user and closed to everyone else, or it was planted under the name in
// between: "Permission denied (os error 13)". Other failures are the
// operating system's text.
[[nodiscard]] std::expected<void, std::string> make_private_dirs(const std::string& path);

// Writes every byte of `bytes` to `fd`, going on after short and interrupted
// writes. The operating system's error as text.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Gives `mode` to the file or directory of this user's that `path` names,
// through a descriptor, once it is known that no link at the name led there
// and, for a file, that it is a regular one no other name leads to: a mode
// set through a name changes only what this program made. Errors name it:
//   "/c/share-key.tmp: this file has 2 links, so it is another file too"
//   "/run/lorquin: Too many levels of symbolic links (os error 40)"
[[nodiscard]] std::expected<void, std::string> set_own_mode(const std::string& path, unsigned mode);

enum class Durability {
  cached,  // closed and renamed; the kernel writes it out in its own time
  synced,  // flushed to the device before the rename (keys, sessions)
};

// A temporary name holds a regular file (the leftover of a save that did not
// finish) or nothing. Anything else there (a link, a FIFO, a directory) was
// planted, and is refused by name without being opened or removed:
//   "/home/u/.config/lorquin/account.tmp: not a regular file"
[[nodiscard]] std::expected<void, std::string> check_temp_name(const std::string& temp);

// Writes `bytes` to a regular file that this call creates at `temp` (mode
// 0600 whatever the umask), optionally syncs, then renames it over `target`.
// The temporary name must pass check_temp_name(); a leftover file there is
// removed first, never opened, so what is written goes only into the file
// this call made. On every failure the temporary file is removed and the
// target left as it was. Errors name the file they concern:
//   "/home/u/.config/lorquin/account.tmp: No space left on device (os error 28)"
[[nodiscard]] std::expected<void, std::string> replace_private_file(const std::string& target,
                                                                    const std::string& temp,
                                                                    std::string_view bytes,
                                                                    Durability durability);

enum class LockMode {
  shared,     // readers: many at once, none while a writer holds it
  exclusive,  // a writer: alone
};

// The mode of every lock file: a lock is its user's alone, like the files it
// guards. Another user who could open it could hold it, and every command of
// this user would wait on it.
inline constexpr unsigned kLockFileMode = 0600;

// How long a lock is waited for. A holder keeps a lock while it reads and
// writes a file or two, except `share`, which keeps the certificate pair's
// lock while openssl checks the pair (at most 10 s) and makes a new one (at
// most 30 s). A second is noticeable and the wait is said; three of the
// longest holds mean the holder is stopped (Ctrl+Z) or hung, and the waiter
// gives up.
struct LockWait {
  std::chrono::milliseconds notice_after{1000};
  std::chrono::milliseconds give_up_after{120000};
};
inline constexpr LockWait kLockWait{};

// The bounds of every wait that names none of its own: kLockWait, unless a
// test build of a program set others before its work began (a wait given up
// is then seen in seconds rather than minutes). The programs never set them.
LockWait lock_wait_bounds();
void set_lock_wait_bounds(const LockWait& wait);

// Told once, on the waiting thread (a relay worker among them), when a wait
// for `lock_path` has become noticeable: the command line says what it waits
// for, as this layer writes to no stream. Null: nobody is told.
using LockWaitNotice = void (*)(const std::string& lock_path);
void set_lock_wait_notice(LockWaitNotice notice);

struct LockError {
  int err = 0;          // the errno; 0 for a file of the wrong kind
  std::string reason;   // names the file: "/c/account.lock: not a regular file"
  bool unmade = false;  // no lock file stands and this folder takes none (read-only)
};

// An flock(2) of `mode` on the lock file at `path`, held until the
// descriptor is closed. The file is opened for reading only (flock needs no
// more, so a read-only folder does not stop a load), without following a
// link or blocking on a FIFO, and must be a regular file; with `create` a
// missing one is made. Nothing at the name is ever changed: a lock of this
// user's whose mode is not private (one an earlier version made, which others
// may have opened and may hold) is replaced, at most once a call, by a fresh
// private file, so that what others hold on the old one excludes no one. The
// fresh file is made without a name (O_TMPFILE) and locked before it is
// linked at `<path>.new`, the claim that lets one command at a time replace
// a lock, then renamed over the lock; where the file system makes no unnamed
// files it is made at the claim itself. A claim whose command ended is
// cleared; anything else at the claim's name is refused at once, by name:
//   "/home/u/.config/lorquin/account.lock.new: a directory stands where a
//    private lock is made to replace account.lock; remove it, then try again"
// The old lock is used as it stands where nothing can be made beside it (a
// read-only folder) and where a fresh file does not keep its private mode (a
// file system that gives every file one mode): there no replacement could
// be more private, and a lock that nobody replaces keeps this user's
// commands apart.
// A lock that other names lead to too (a hard link) is refused, as one that
// belongs to another user is, at once, whether this user can open it or not:
//   "/home/u/.config/lorquin/account.lock: this lock has 2 links, so it is
//    another file too; remove it, then try again"
//   "/home/u/.config/lorquin/account.lock: this lock belongs to another user
//    (a run as root may have left it); remove it, then try again"
// Another command's hold (of the lock, or of its claim) is waited for:
// `wait.notice_after` into the wait the notice is told, and after
// `wait.give_up_after` the wait ends in an error. A name that other programs
// keep changing (replacing or removing the lock) is looked at
// kMaxLockLooks times at most. Every failure names the file; `err` is ENOENT
// for a missing file without `create` (and never else), EWOULDBLOCK for a
// wait given up.
[[nodiscard]] std::expected<UniqueFd, LockError> lock_file(const std::string& path, LockMode mode, bool create,
                                                           const LockWait& wait = lock_wait_bounds());

// Looks at a lock's name in one lock_file() call, each after another program
// changed what stands there meanwhile.
inline constexpr int kMaxLockLooks = 16;

// ---- A lock held across a wait ----
//
// Lock before you ask: a change another party makes (a relay that enrols
// this machine) and this machine must save is asked for only while the
// save's lock is held, and the lock is kept until the save. A hold is its
// process's: the locking of this module on any thread of it (use_lock,
// lock_for_change, the private-file writers) works under the hold, one use
// at a time, rather than locking again (a second flock from this process
// would wait on itself). Other processes wait for it as for any holder.
// The lock's name stays when the hold ends, as every lock file stays: a name
// removed while held would let the next command lock a new file at it while
// this one still counts itself alone.
//
// Holds are taken in one order, each lock's rank: a hold is refused while
// this process holds a lock of the same or a higher rank, as two commands
// that took two locks in opposite orders would each wait for the other:
//   "/c/relay2.lock: not taken after /c/relay-identity.lock, against the one
//    order of locks"
class LockHold {
 public:
  struct Held;
  LockHold();
  LockHold(std::shared_ptr<Held> held, bool owner);
  LockHold(LockHold&& other) noexcept;
  LockHold& operator=(LockHold&& other) noexcept;
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold();
  bool held() const { return held_ != nullptr; }

 private:
  void release() noexcept;
  std::shared_ptr<Held> held_;
  bool owner_ = false;  // the outermost hold, which ends it
};

// The exclusive lock at `lock_path` held by this process (its folders made,
// waited for as lock_file() waits), with its place `rank` in the order of
// locks; the same hold again when this process holds it already. The
// lock's error, naming it (`unmade`: a read-only folder that takes no lock
// file, and so no save either), or the refusal of a lock taken out of order.
[[nodiscard]] std::expected<LockHold, LockError> hold_lock(const std::string& lock_path, unsigned rank);

// One use of a lock: a lock of its own, or this process's hold of it, whose
// other uses wait until this one ends. Dropping it lets go of what it holds.
class LockUse {
 public:
  LockUse();
  explicit LockUse(UniqueFd fd);
  LockUse(UniqueFd fd, std::shared_ptr<LockHold::Held> hold);
  LockUse(LockUse&& other) noexcept;
  LockUse& operator=(LockUse&& other) noexcept;
  LockUse(const LockUse&) = delete;
  LockUse& operator=(const LockUse&) = delete;
  ~LockUse();
  int get() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  void release() noexcept;
  UniqueFd fd_;
  std::shared_ptr<LockHold::Held> hold_;  // the hold whose turn this use has
};

// This process's hold of the lock at `path` while the name still leads to
// the held file (a duplicate of the held descriptor, whose closing keeps the
// hold), once its other uses have ended, waited for as a lock is; else
// lock_file(path, mode, create). A lock with a place in the order (`rank`,
// above 0) that this process does not hold is refused, as hold_lock()
// refuses it, while it holds a lock of the same or a higher rank: a short
// use waits as long as a hold does.
[[nodiscard]] std::expected<LockUse, LockError> use_lock(const std::string& path, LockMode mode, bool create,
                                                         unsigned rank = 0);

// The exclusive lock of a change that may find nothing to change. Where no
// lock file stands and the folder takes no new one (read-only), this command
// could not write there either: the change reads without the lock (every
// file is replaced whole, so it reads one whole), and only a write needs it.
class ChangeLock {
 public:
  explicit ChangeLock(LockUse held) : held_(std::move(held)) {}
  explicit ChangeLock(std::string unmade) : unmade_(std::move(unmade)) {}
  bool held() const { return static_cast<bool>(held_); }
  // Success while the lock is held; else why it could not be made.
  [[nodiscard]] std::expected<void, std::string> writable() const;

 private:
  LockUse held_;
  std::string unmade_;
};

// use_lock(lock_path, exclusive, create, rank) for a change; its error but
// for an unmade lock.
[[nodiscard]] std::expected<ChangeLock, std::string> lock_for_change(const std::string& lock_path,
                                                                     unsigned rank = 0);

// Whether `path` is a regular file holding exactly `bytes` (nothing past
// bytes.size() + 1 is read; what was read is wiped).
[[nodiscard]] bool file_holds(const std::string& path, std::string_view bytes);

// replace_private_file under `lock`, unless `target` holds `bytes` already:
// a state file is written only when what it holds changes, so a command that
// changes nothing works on a read-only folder. A write needed without the
// lock is the lock's error.
[[nodiscard]] std::expected<void, std::string> replace_changed_private_file(const ChangeLock& lock,
                                                                            const std::string& target,
                                                                            const std::string& temp,
                                                                            std::string_view bytes,
                                                                            Durability durability);

// ---- Private state files: one way to change each ----
//
// Several lorquin processes may change the same file at once (a script, a
// second terminal, a command that waits on the network). Every change takes
// the file's lock, reads what is on disk now, applies itself to that, writes
// whole through the temporary name and lets the lock go, so no change is lost
// and nothing read before a wait becomes the base of a save.

struct PrivateFile {
  std::string path;  // the file itself
  std::string temp;  // the name its new content is written under first
  std::string lock;  // the lock file every change of it holds
  Durability durability = Durability::cached;
  unsigned rank = 0;  // the lock's place in the order of holds (0: none)
};

// `path` as a private state file: the temporary name and the lock replace the
// extension of its last component by `temp_extension` and by "lock":
//   "/c/account.json" -> temp "/c/account.tmp", lock "/c/account.lock"
//   "/c/config.json", "json.tmp" -> temp "/c/config.json.tmp", lock "/c/config.lock"
PrivateFile private_file(const std::string& path, Durability durability, std::string_view temp_extension = "tmp");

// What a change makes of the file.
struct FileEdit {
  enum class Kind { keep,
                    replace,
                    remove };
  Kind kind = Kind::keep;
  std::string bytes;  // the new content, for replace

  static FileEdit keep() { return {}; }
  static FileEdit replace(std::string bytes) { return {Kind::replace, std::move(bytes)}; }
  static FileEdit remove() { return {Kind::remove, {}}; }
};

// The file as a change finds it: its bytes, or why there are none (`err`
// ENOENT: there is no file).
using FoundFile = std::expected<std::string, FileReadError>;
using FileChange = std::function<std::expected<FileEdit, std::string>(const FoundFile& found)>;

// The one way a private state file changes: under its exclusive lock
// (lock_for_change) the file is read as it is now (a regular file of at most
// `max_bytes`), `change` decides, and its edit is written by
// replace_private_file or the file is removed. New content equal to what is
// there, or the removal of a file that is not there, writes nothing. The
// change's error, or the first failure of the lock or the writer, is the
// result. The bytes read and written are wiped: these files hold sessions and
// keys. The lock file stays, also when the file goes (or never came).
[[nodiscard]] std::expected<void, std::string> update_private_file(const PrivateFile& file, std::size_t max_bytes,
                                                                   const FileChange& change);

// The same for new content that does not depend on the old: nothing is read.
[[nodiscard]] std::expected<void, std::string> write_private_file_locked(const PrivateFile& file,
                                                                         std::string_view bytes);

// ---- A seam for tests ----
//
// The moments at which another process could act between two steps of this
// module. A test sets a hook to act there itself (plant a file, look at a
// lock), so that what would be a race becomes a fixed order; the programs
// never set one, and without a hook nothing happens.
enum class FileStep {
  read_done,        // read_regular_file has read `path` whole, before it returns
  temp_cleared,     // replace_private_file has removed any leftover at `path`, its
                    // temporary name, and is about to create the file there
  fresh_lock_made,  // lock_file has made the fresh file that is to replace an
                    // old lock, set its mode and locked it; `path` is a name
                    // that leads to it, before its mode is looked at
  lock_claimed,     // the fresh lock stands at `path`, the claim, and is about
                    // to be renamed over the old one
};
using FileStepHook = void (*)(FileStep step, const std::string& path);
// Replaces the hook (null: none); not for use while files are being read.
void set_file_step_hook(FileStepHook hook);

}  // namespace lorquin
