// The process-wide data-parallel worker pool. Created on first use with one worker per processor
// (fewer when the process cannot start more threads); a child process created by fork() starts
// without one and builds its own on first use (the parent's threads do not exist there).
#pragma once

#include <cstddef>
#include <functional>

namespace orvek {

// Calls task(i) for every i in [0, n), spread over the pool, and returns when all have finished.
// Tasks must be independent; each writes only its own output slot, so the collected result is in
// index order whatever the number of workers. The calling thread works too. If tasks throw, the
// first exception (lowest index among those that threw) is rethrown on the calling thread after
// every task has ended.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task);

// Number of threads parallel_for uses (workers plus the caller). Starts the pool: when this
// returns, its workers' stacks and allocation arenas are part of the process.
std::size_t pool_size();

}  // namespace orvek
