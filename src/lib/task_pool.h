// The preview task pool: a small fixed set of worker threads, created on first use, that runs the
// preview commands' tasks. Tasks run in arrival order as workers free up.
#pragma once

#include <functional>

// Queues a task; the pool starts on the first call. A task that throws is contained: the worker survives.
void spawn_task(std::function<void()> task);
