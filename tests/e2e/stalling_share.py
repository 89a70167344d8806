#!/usr/bin/python3
"""A network share that can stop answering, for the end-to-end tests: a FUSE file system that shows
the folder SOURCE at MOUNTPOINT and, while the file SWITCH exists, holds every call until the file is
gone again, the way a hard NFS or CIFS mount holds its callers while its server is away.

    stalling_share.py SOURCE MOUNTPOINT SWITCH

Runs in the foreground until it is killed or the mount is taken away. Read-only.
"""
import errno
import os
import sys
import time

import fusepy

POLL_SECONDS = 0.05


class StallingShare(fusepy.Operations):
    def __init__(self, source, switch):
        self.source = os.path.realpath(source)
        self.switch = switch

    def __call__(self, op, path, *args):
        while os.path.exists(self.switch):
            time.sleep(POLL_SECONDS)
        return super().__call__(op, self.source + path, *args)

    def getattr(self, path, fh=None):
        st = os.lstat(path)
        keys = ('st_mode', 'st_nlink', 'st_uid', 'st_gid', 'st_size', 'st_atime', 'st_mtime', 'st_ctime')
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(path)

    def readlink(self, path):
        return os.readlink(path)

    def access(self, path, mode):
        if not os.access(path, mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise fusepy.FuseOSError(errno.EROFS)
        return os.open(path, flags)

    def read(self, path, size, offset, fh):
        os.lseek(fh, offset, os.SEEK_SET)
        return os.read(fh, size)

    def release(self, path, fh):
        os.close(fh)
        return 0

    def statfs(self, path):
        st = os.statvfs(path)
        keys = ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree', 'f_files', 'f_flag',
                'f_frsize', 'f_namemax')
        return {key: getattr(st, key) for key in keys}


if __name__ == '__main__':
    source, mountpoint, switch = sys.argv[1:4]
    # No attribute or entry caching: once the switch is on, the very next call waits.
    fusepy.FUSE(StallingShare(source, switch), mountpoint, foreground=True, nothreads=False, ro=True,
                attr_timeout=0, entry_timeout=0, negative_timeout=0)
