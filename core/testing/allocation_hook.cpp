#include "core/testing/allocation_hook.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

// GCC pairs the replaced operators with malloc/free itself and warns about its own pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvek_test {

thread_local bool watchAllocations = false;
std::atomic<int> watchedAllocations{0};
thread_local int allocationsUntilFailure = 0;
std::atomic<std::size_t> allocationsFromSizeFail{0};

}  // namespace tolvek_test

namespace {

// Counts an allocation of size bytes and throws when it is to fail.
void note(std::size_t size) {
  using namespace tolvek_test;
  if (watchAllocations) ++watchedAllocations;
  if (allocationsUntilFailure > 0 && --allocationsUntilFailure == 0) throw std::bad_alloc();
  if (const std::size_t from = allocationsFromSizeFail; from != 0 && size >= from) throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  note(size);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Over-aligned types (the sample rings) come through these.
void* operator new(std::size_t size, std::align_val_t alignment) {
  note(size);
  if (void* p = _aligned_malloc(size ? size : 1, static_cast<std::size_t>(alignment))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
