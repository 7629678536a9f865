"""A full disk for the tests of what a failed write leaves: a small tmpfs
mounted on a directory and filled up."""
import contextlib
import errno
import os
import subprocess


def fill(directory):
    """Writes a file into `directory` until the file system is full."""
    fd = os.open(directory / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)


@contextlib.contextmanager
def tiny_tmpfs():
    """Mounts a 16 KiB tmpfs on each directory given to the yielded function,
    which makes the directory first; unmounts them all at the end."""
    mounted = []

    def mount(directory):
        directory.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0700", "tmpfs", str(directory)], check=True)
        mounted.append(directory)
        return directory
    try:
        yield mount
    finally:
        for directory in mounted:
            subprocess.run(["umount", str(directory)], check=True)
