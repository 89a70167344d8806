# A FUSE file system whose every call blocks for good: a drive that never answers. Mounted at argv[1]
# with Debian's python3-fusepy; only SIGKILL ends it (then `fusermount -u -z` frees the mount point).
import sys, threading
import fusepy

class Hung(fusepy.Operations):
    def __call__(self, op, *args):
        if op in ('init', 'destroy'):
            return None
        threading.Event().wait()

fusepy.FUSE(Hung(), sys.argv[1], foreground=True, nothreads=False)
