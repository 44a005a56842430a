// The process-wide data-parallel worker pool. Created on first use with one worker per processor
// the process may run on (its affinity mask then) but the caller's; fewer under an address-space
// or data limit (only the workers whose stacks take at most a sixteenth of the room left then),
// and fewer when the process cannot start more threads. A child process created by fork() starts
// without one and builds its own on first use (the parent's threads do not exist there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvek {

// Calls task(i) for every i in [0, n), spread over the pool, and returns when all have finished.
// Tasks must be independent; each writes only its own output slot, so the collected result is in
// index order whatever the number of workers. The calling thread works too. If tasks throw, the
// first exception (lowest index among those that threw) is rethrown on the calling thread after
// every task has ended.
// Tasks run on small stacks (256 KiB): no recursion, no large arrays on the stack. They should not
// allocate either: a worker's first allocation takes an allocation arena of its own, some 64 MiB
// of address space held for the rest of the process; prepare what a task needs on the caller.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task);

// Number of threads parallel_for uses (workers plus the caller). Starts the pool: when this
// returns, its workers' stacks are part of the process.
std::size_t pool_size();

// What the stacks of a pool started afresh would take under a limit of `bytes` and this, so that
// `bytes` stays: 0 when the pool runs every worker it wants (a process that started it before its
// limit does so again), else the stacks of every worker it wants, or a fifteenth of `bytes` where
// that is less (the workers take at most a sixteenth of the room). Starts the pool.
std::uint64_t pool_stacks_beside(std::uint64_t bytes);

// The most threads parallel_for may use: the pool's size, or one worker per processor the process
// may run on and the caller where that is more (a pool held back by a limit, or not started yet;
// a process started afresh under a larger limit runs that many). Does not start the pool.
std::size_t pool_size_at_most();

// The bytes of the stacks of the workers started so far (0 before the pool starts; does not
// start it).
std::uint64_t pool_stack_bytes() noexcept;

}  // namespace orvek
