// The guard process of the tools module (internal to it): the child runner names each child's process
// group to it, and it kills the groups still named once our process has ended.
#pragma once

#include <sys/types.h>

#include "lib/result.h"
#include "platform/platform.h"

// The socket to the guard, started on first use. Fails with the operating system's text when the guard
// cannot be started; the next call tries again.
Result<int> child_guard();

// Names a group that starts (called by the child itself before its program, so async-signal-safe) and
// one that has ended (before its leader is reaped, so that the guard never holds a reused number).
void guard_group(int guard_socket, pid_t group);
void release_group(int guard_socket, pid_t group);
