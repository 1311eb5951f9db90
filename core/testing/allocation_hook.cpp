#include "core/testing/allocation_hook.h"

#include <cstdlib>
#include <new>

// GCC pairs the replaced operators with malloc/free itself and warns about its own pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvek_test {

thread_local bool watchAllocations = false;
std::atomic<int> watchedAllocations{0};
thread_local int allocationsUntilFailure = 0;

}  // namespace tolvek_test

void* operator new(std::size_t size) {
  using namespace tolvek_test;
  if (watchAllocations) ++watchedAllocations;
  if (allocationsUntilFailure > 0 && --allocationsUntilFailure == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
