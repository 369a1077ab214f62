// Waiting for a 32-bit word to change, for the kernel stand-in's dispatcher
// objects and the port's signal counters: a bounded poll of the word first
// where the polling policy lets the thread (poll_policy.h: a slot of the
// process's, the only poller among the word's waiters, not on the CPU where
// the word's last waker ran), then a futex sleep. The poll is long while
// the thread's waits are answered quickly (work flows) and brief after one
// was not.
//
// Sleepers are counted in one table of buckets keyed by the word's address,
// not beside the word: a waiter that sees the change may free the word at
// once (an event or a completion on its stack), so the side that changes it
// must not touch it afterwards. A shared bucket only costs a futex wake that
// finds nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel::kernel::futex_waiters {

// Waits while `*word` holds `unchanged`: returns once it may have changed
// (the caller looks again), or false once `deadline` (null: none) has
// passed. The word is only read; it must be 4-byte aligned.
bool wait_while(const void* word, std::uint32_t unchanged, const std::chrono::steady_clock::time_point* deadline);

// After changing `*word` (sequentially consistent): wakes one or all of its
// sleepers. Reads only the table, never the word.
void wake(const void* word, bool all);

// Whether the calling thread's next wait polls for the long window: its
// last wait was answered within it.
bool polls_long();

}  // namespace ostrel::kernel::futex_waiters
