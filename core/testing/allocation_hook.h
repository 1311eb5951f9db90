#pragma once

// Replaces the global operator new of the test program that links it: it counts the allocations
// of the threads that watch, and makes one of them fail on request.
#include <atomic>
#include <cstddef>

namespace tolvek_test {

extern thread_local bool watchAllocations;  // this thread's allocations are counted
extern std::atomic<int> watchedAllocations;
// 0: none fails; n: this thread's n-th allocation from now throws std::bad_alloc.
extern thread_local int allocationsUntilFailure;
// 0: none fails; n: every allocation of n bytes or more throws, on any thread.
extern std::atomic<std::size_t> allocationsFromSizeFail;

}  // namespace tolvek_test
