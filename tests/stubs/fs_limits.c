/* What some file systems cannot do, put under a program with LD_PRELOAD
 * (a CIFS home without unix extensions, ntfs-3g without permissions, several
 * FUSE file systems), as the environment asks:
 *   FS_LIMITS_ONE_MODE set: one mode for every file. Every chmod succeeds
 *     and changes nothing, and every file is made with mode 0644 whatever
 *     was asked.
 *   FS_LIMITS_NO_TMPFILE set: unnamed files (O_TMPFILE) are refused with
 *     EOPNOTSUPP.
 *   FS_LIMITS_RENAMES: a file that gets one line for every rename onto a
 *     name ending in ".lock". After FS_LIMITS_MAX_RENAMES of them in one
 *     process (default 50) it ends with status 97, so that a program that
 *     replaces a lock for ever ends at once rather than spinning until a
 *     test's time-out. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define ONE_MODE 0644

static int one_mode(void) { return getenv("FS_LIMITS_ONE_MODE") != NULL; }

static int creates(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

static int refused_unnamed(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE || !getenv("FS_LIMITS_NO_TMPFILE")) return 0;
  errno = EOPNOTSUPP;
  return 1;
}

static int opened_at(int dir, const char* path, int flags, mode_t mode) {
  if (refused_unnamed(flags)) return -1;
  return (int)syscall(SYS_openat, dir, path, flags, creates(flags) && one_mode() ? ONE_MODE : mode);
}

static mode_t mode_of(int flags, va_list args) { return creates(flags) ? va_arg(args, mode_t) : 0; }

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened_at(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened_at(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened_at(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) { return opened_at(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return opened_at(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int chmod(const char* path, mode_t mode) {
  if (!one_mode()) return (int)syscall(SYS_fchmodat, AT_FDCWD, path, mode);
  return 0;
}
int fchmod(int fd, mode_t mode) {
  if (!one_mode()) return (int)syscall(SYS_fchmod, fd, mode);
  return 0;
}
int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  if (!one_mode()) return flags ? (errno = EOPNOTSUPP, -1) : (int)syscall(SYS_fchmodat, dir, path, mode);
  return 0;
}
int lchmod(const char* path, mode_t mode) {
  (void)path, (void)mode;
  if (!one_mode()) return errno = EOPNOTSUPP, -1;
  return 0;
}

static void count_rename(const char* to) {
  static _Atomic long renamed;
  const size_t n = strlen(to);
  if (n < 5 || strcmp(to + n - 5, ".lock") != 0) return;
  const char* log = getenv("FS_LIMITS_RENAMES");
  if (log) {
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char line[4096];
      const int len = snprintf(line, sizeof line, "%d %s\n", (int)getpid(), to);
      if (len > 0 && (size_t)len < sizeof line) (void)!write(fd, line, (size_t)len);
      close(fd);
    }
  }
  const char* max = getenv("FS_LIMITS_MAX_RENAMES");
  if (++renamed > (max ? strtol(max, NULL, 10) : 50)) _exit(97);
}

int rename(const char* from, const char* to) {
  count_rename(to);
  return (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  count_rename(to);
  return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, 0);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  count_rename(to);
  return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}
