#pragma once

// Replaces the global operator new of the test program that links it: it counts the allocations
// of the threads that watch, and makes one of them fail on request.
#include <atomic>

namespace tolvek_test {

extern thread_local bool watchAllocations;  // this thread's allocations are counted
extern std::atomic<int> watchedAllocations;
// 0: none fails; n: this thread's n-th allocation from now throws std::bad_alloc.
extern thread_local int allocationsUntilFailure;

}  // namespace tolvek_test
