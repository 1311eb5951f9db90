// Times the desktop program under Wine: start-up to the window shown with its lists filled
// (beside an empty window program for scale), poll ticks while a bypass run streams, and the
// program's private memory after start and after a minute of streaming. Run by
// scripts/bench-desktop.sh inside its own test environment.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/testing/wasapi_streams.h"
#include "desktop/testing/desktop_driver.h"
#include "tests/eventually.h"

namespace {

using namespace std::chrono_literals;
using tolvek::testing::builtProgram;
using tolvek::testing::DataRoot;
using tolvek::testing::Desktop;
using Micros = std::chrono::microseconds;

constexpr int kStartRuns = 12;
constexpr int kTicks = 2000;
constexpr auto kStreamingSpan = 60s;

struct Figures {
  double median, p99, worst;
};

Figures figuresOf(std::vector<Micros> samples) {
  std::sort(samples.begin(), samples.end());
  auto ms = [](Micros value) { return value.count() / 1000.0; };
  const size_t p99 = std::min(samples.size() - 1, samples.size() * 99 / 100);
  return {ms(samples[samples.size() / 2]), ms(samples[p99]), ms(samples.back())};
}

void print(const char* what, const Figures& f, size_t runs) {
  std::printf("%-46s median %8.2f ms  p99 %8.2f ms  worst %8.2f ms  (%zu runs)\n", what, f.median,
              f.p99, f.worst, runs);
}

Micros since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start);
}

// Creation to the shown window of the empty program.
std::optional<Micros> emptyWindowStart() {
  const auto start = std::chrono::steady_clock::now();
  const std::wstring program = builtProgram(TOLVEK_EMPTY_WINDOW).wstring();
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &created)) {
    return std::nullopt;
  }
  HWND window = nullptr;
  tolvek_test::eventually([&] {
    window = FindWindowW(L"TolvekQorEmptyWindow", nullptr);
    return window && IsWindowVisible(window);
  });
  const Micros took = since(start);
  TerminateProcess(created.hProcess, 0);
  WaitForSingleObject(created.hProcess, 10000);
  CloseHandle(created.hProcess);
  CloseHandle(created.hThread);
  if (!window) return std::nullopt;
  return took;
}

// Creation to the shown window of the desktop program, its lists filled.
std::optional<Micros> desktopStart(const tolvek::Settings& settings) {
  DataRoot data;
  tolvek::saveSettings(data.file(L"settings.ini"), settings);
  const auto start = std::chrono::steady_clock::now();
  Desktop app(builtProgram(TOLVEK_DESKTOP_PROGRAM));
  if (!app.waitShown()) return std::nullopt;
  const Micros took = since(start);
  if (app.items(tolvek::testing::kMicBox).empty()) return std::nullopt;
  return took;
}

double megabytes(size_t bytes) { return bytes / 1048576.0; }

size_t workingSet(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return GetProcessMemoryInfo(process, &counters, sizeof counters) ? counters.WorkingSetSize : 0;
}

int run() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  tolvek::Settings settings;
  settings.input = tolvek::testing::endpointNamed(
      eCapture, std::wstring(L"Monitor of ") + tolvek::testing::kSinkA);
  settings.output = tolvek::testing::endpointNamed(eRender, tolvek::testing::kSinkB);
  const std::wstring toneOut = tolvek::testing::endpointNamed(eRender, tolvek::testing::kSinkA);
  if (settings.input.empty() || settings.output.empty()) {
    std::fprintf(stderr, "the test sinks are missing\n");
    return 1;
  }

  // One start of each, untimed: the first start of a program loads Wine's caches.
  emptyWindowStart();
  desktopStart(settings);
  std::vector<Micros> empty, desktop;
  for (int i = 0; i < kStartRuns; ++i) {
    if (auto took = emptyWindowStart()) empty.push_back(*took);
    if (auto took = desktopStart(settings)) desktop.push_back(*took);
  }
  if (empty.empty() || desktop.empty()) {
    std::fprintf(stderr, "a program did not show its window\n");
    return 1;
  }
  print("start-up: empty window program", figuresOf(empty), empty.size());
  print("start-up: TolvekQor.Desktop, lists filled", figuresOf(desktop), desktop.size());

  DataRoot data;
  tolvek::saveSettings(data.file(L"settings.ini"), settings);
  Desktop app(builtProgram(TOLVEK_DESKTOP_PROGRAM));
  if (!app.waitShown()) return 1;
  std::this_thread::sleep_for(1s);  // lets the first ticks settle before the figure
  const size_t atStart = app.privateBytes();
  const size_t workingAtStart = workingSet(app.process());

  const tolvek::testing::TonePlayer tone(toneOut, 440.0, 0.5f);
  app.click(tolvek::testing::kAdvancedButton);
  app.click(tolvek::testing::kBypassCheck);
  app.click(tolvek::testing::kToggle);
  const auto streamingSince = std::chrono::steady_clock::now();
  if (!tolvek_test::eventually(
          [&] { return app.status() == L"バイパス中 — 元の声をそのまま出力しています"; }, 15s)) {
    std::fprintf(stderr, "the bypass run did not start\n");
    return 1;
  }
  std::vector<Micros> ticks;
  for (int i = 0; i < kTicks; ++i) {
    ticks.push_back(app.tick());
    std::this_thread::sleep_for(2ms);  // leaves room for the program's own timer and painting
  }
  print("poll tick while streaming (SendMessage round trip)", figuresOf(ticks), ticks.size());
  // What the round trip itself costs: a message the program answers without any work.
  std::vector<Micros> empties;
  for (int i = 0; i < kTicks; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    app.send(app.window(), WM_NULL);
    empties.push_back(since(sent));
    std::this_thread::sleep_for(2ms);
  }
  print("WM_NULL while streaming (SendMessage round trip)", figuresOf(empties), empties.size());

  std::this_thread::sleep_for(kStreamingSpan - std::min<std::chrono::steady_clock::duration>(
                                                   kStreamingSpan, since(streamingSince)));
  const size_t afterStreaming = app.privateBytes();
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(since(streamingSince)).count();
  std::printf("private memory: %.1f MB after start, %.1f MB after %lld s of streaming\n",
              megabytes(atStart), megabytes(afterStreaming), seconds);
  std::printf("working set:    %.1f MB after start, %.1f MB after %lld s of streaming\n",
              megabytes(workingAtStart), megabytes(workingSet(app.process())), seconds);
  // Growth shows as a difference between the first span and a second one as long.
  std::this_thread::sleep_for(kStreamingSpan);
  std::printf("private memory: %.1f MB after %lld s of streaming\n", megabytes(app.privateBytes()),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(since(streamingSince)).count()));
  app.click(tolvek::testing::kToggle);
  CoUninitialize();
  return 0;
}

}  // namespace

int main() { return run(); }
