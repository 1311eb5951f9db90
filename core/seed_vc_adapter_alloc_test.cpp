// Makes each heap allocation of the adapter's set-up fail in turn: whichever step throws, no
// handle is left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <system_error>

#include "core/seed_vc_adapter.h"
#include "core/testing/allocation_hook.h"
#include "core/testing/worker_setup.h"

namespace tolvek {
namespace {

using tolvek_test::allocationsUntilFailure;

// The open handles among the first values the system hands out (GetProcessHandleCount
// answers 0 under Wine).
int handleCount() {
  int count = 0;
  for (std::uintptr_t value = 4; value < 4096; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

// Runs initialize once with its `failing`-th allocation failing; false when it got that far
// without a failure.
bool initializeFailingAt(const tolvek_test::WorkerSetup& setup, int failing) {
  auto adapter = std::make_unique<SeedVcAdapter>();
  adapter->loadModel(setup.ini());
  bool threw = false;
  allocationsUntilFailure = failing;
  try {
    adapter->initialize({48000, 960});
  } catch (const std::bad_alloc&) {
    threw = true;
  } catch (const std::system_error&) {  // the I/O thread could not start
    threw = true;
  }
  allocationsUntilFailure = 0;
  return threw;
}

TEST(SeedVcAdapterAllocations, AFailedAllocationAnywhereInInitializeLeavesNoHandle) {
  tolvek_test::WorkerSetup setup("");
  // A first round fills what the system caches on its own (Wine keeps profile files open).
  int failures = 0;
  while (initializeFailingAt(setup, failures + 1)) ++failures;
  EXPECT_GT(failures, 3);  // the pipes and the log exist before several of them
  const int before = handleCount();
  for (int failing = 1; failing <= failures; ++failing) {
    initializeFailingAt(setup, failing);
    EXPECT_EQ(handleCount(), before) << "allocation " << failing;
  }
}

}  // namespace
}  // namespace tolvek
