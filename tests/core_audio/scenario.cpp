/*
 * Converts a Scenario to and from the tab-separated text the test server reads. scenarioText
 * writes endpoints, then defaults, then failures, and parseScenario reads each line back into the
 * same vectors in the same order. fields splits each line on tabs, and the first field picks the
 * kind of item.
 */
#include "tests/core_audio/scenario.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "internal/windows/text.h"

namespace tolvek::testing {
namespace {

// Splits on every tab and keeps empty fields. A trailing tab yields a final empty field, and an
// empty line yields one empty field, so result[0] always exists.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    result.push_back(line.substr(start, tab - start));
  result.push_back(line.substr(start));
  return result;
}

// Lowercase hex without a prefix, the form parseScenario reads back with base 16; E_FAIL gives
// 80004005.
std::string hex(HRESULT value) {
  char text[16];
  std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value));
  return text;
}

}  // namespace

std::string scenarioText(const Scenario& scenario) {
  std::string text;
  for (const ScriptedEndpoint& e : scenario.endpoints) {
    text += "endpoint\t" + std::to_string(e.flow) + "\t" + std::to_string(e.state) + "\t" +
            toUtf8(e.id);
    if (e.name) text += "\t" + toUtf8(*e.name);
    text += "\n";
  }
  for (const ScriptedDefault& d : scenario.defaults)
    text += "default\t" + std::to_string(d.flow) + "\t" + std::to_string(d.role) + "\t" +
            toUtf8(d.id) + "\n";
  for (const ScriptedFailure& f : scenario.failures)
    text += "fail\t" + f.call + "\t" + hex(f.result) + "\t" + toUtf8(f.id) + "\n";
  return text;
}

Scenario parseScenario(const std::string& text) {
  Scenario scenario;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> f = fields(line);
    // A fifth field, even an empty one, sets a name, while default and fail lines must have
    // exactly four fields. Blank lines are skipped. Any other line throws, as does any numeric
    // field that stoi or stoul cannot read.
    if (f[0] == "endpoint" && f.size() >= 4) {
      ScriptedEndpoint endpoint{.flow = static_cast<EDataFlow>(std::stoi(f[1])),
                                .id = toWide(f[3]),
                                .state = static_cast<DWORD>(std::stoul(f[2]))};
      if (f.size() >= 5) endpoint.name = toWide(f[4]);
      scenario.endpoints.push_back(std::move(endpoint));
    } else if (f[0] == "default" && f.size() == 4) {
      scenario.defaults.push_back({.flow = static_cast<EDataFlow>(std::stoi(f[1])),
                                   .role = static_cast<ERole>(std::stoi(f[2])),
                                   .id = toWide(f[3])});
    } else if (f[0] == "fail" && f.size() == 4) {
      scenario.failures.push_back({.call = f[1],
                                   .result = static_cast<HRESULT>(std::stoul(f[2], nullptr, 16)),
                                   .id = toWide(f[3])});
    } else if (!line.empty()) {
      throw std::runtime_error("bad scenario line: " + line);
    }
  }
  return scenario;
}

}  // namespace tolvek::testing
