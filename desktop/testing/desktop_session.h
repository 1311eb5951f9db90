#pragma once

// One run of the program against a data root of its own, for the window tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "desktop/testing/desktop_driver.h"

namespace tolvek::testing {

struct Session {
  DataRoot data;
  std::optional<Desktop> app;

  // Starts the program and waits for its window, lists filled.
  ::testing::AssertionResult launch(const char* program = TOLVEK_DESKTOP_PROGRAM) {
    app.emplace(builtProgram(program));
    if (!app->waitShown()) return ::testing::AssertionFailure() << "no main window was shown";
    if (app->children().size() != kControlCount) {
      return ::testing::AssertionFailure()
             << "the main window has " << app->children().size() << " controls";
    }
    return ::testing::AssertionSuccess();
  }

  // Closes the window as a user does and expects a normal end.
  ::testing::AssertionResult closeAndWait() {
    app->close();
    const auto code = app->waitExit();
    if (!code) return ::testing::AssertionFailure() << "the program did not end after a close";
    if (*code != 0) return ::testing::AssertionFailure() << "exit code " << *code;
    return ::testing::AssertionSuccess();
  }

  void save(const Settings& settings) const { saveSettings(data.file(L"settings.ini"), settings); }
  // What the program saved last; fails the test when the file is damaged.
  Settings saved() const {
    bool damaged = false;
    Settings settings = loadSettings(data.file(L"settings.ini"), damaged);
    EXPECT_FALSE(damaged) << "the saved settings file does not load";
    return settings;
  }
};

// The lines of a multi-line control text, split at CR LF.
inline std::vector<std::wstring> lines(const std::wstring& text) {
  std::vector<std::wstring> result;
  size_t start = 0;
  for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
    result.push_back(text.substr(start, end - start));
  result.push_back(text.substr(start));
  return result;
}

}  // namespace tolvek::testing
