// The allocator of this build (glibc's malloc): its settings for a long-running process whose scan
// passes allocate and free large buffers on many threads at once, and the hand-back of freed memory.
#include <malloc.h>

#include "platform/platform.h"

namespace {

// Allocations from this size up get pages of their own, which go back to the system when freed.
// glibc otherwise raises this threshold to the largest block freed so far (up to 32 MiB), after
// which the decoders' large buffers come from the threads' arenas, whose free space stays resident
// for as long as the process runs. Below it, the buffers every decode takes (reading, a line of
// sums) are reused from the arenas without a call to the system each time.
constexpr int OWN_PAGES_FROM = 4 << 20;

}  // namespace

void tune_allocator() { ::mallopt(M_MMAP_THRESHOLD, OWN_PAGES_FROM); }

void return_free_memory() { ::malloc_trim(0); }
