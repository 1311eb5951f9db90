// The desktop program: one main window whose controls feed the settings and the audio engine,
// a 100 ms poll that shows what the engine does, and the two outside scripts (update, virtual
// microphone set-up). Everything here runs on the window thread except `crash`.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_engine.h"
#include "core/com_ptr.h"
#include "core/data_root.h"
#include "core/devices.h"
#include "core/settings.h"
#include "core/stream_format.h"
#include "internal/uac1/descriptors.h"
#include "internal/windows/text.h"

namespace {

namespace fs = std::filesystem;
using tolvek::AudioEngine;
using tolvek::Device;
using tolvek::EngineState;
using tolvek::Handle;
using Font = tolvek::GdiObject<HFONT>;
using tolvek::Settings;

constexpr wchar_t kWindowClass[] = L"TolvekQorMain";
constexpr wchar_t kInstanceMutex[] = L"Local\\TolvekQorDesktop";
// The property that marks the main window of an instance that is closing.
constexpr wchar_t kClosingMark[] = L"TolvekQorClosing";
// How long a start waits for a closing instance to go, and how often it looks meanwhile
// whether an instance with a window that runs normally has appeared.
constexpr ULONGLONG kInstanceGoneWaitMs = 5000;
constexpr DWORD kInstanceLookMs = 100;
constexpr wchar_t kFontFace[] = L"Yu Gothic UI";
constexpr int kIconGroup = 101;
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMs = 100;
constexpr ULONGLONG kAutomaticCheckDelayMs = 2500;
constexpr ULONGLONG kMicSearchWindowMs = 30000;
constexpr ULONGLONG kMicSearchPeriodMs = 1000;
constexpr DWORD kShellExecuteKeepProcess = 0x40;  // SEE_MASK_NOCLOSEPROCESS

constexpr int kWindowWidth = 710;
constexpr int kShortHeight = 675;
constexpr int kTallFullHeight = 1090;
constexpr int kTallHeightCap = 1130;
constexpr int kTallMargin = 40;
constexpr int kLineStep = 35;
constexpr int kPageStep = 180;
constexpr int kWheelNotchStep = 70;

enum ControlId : int {
  kMicBox = 101,
  kOutputBox = 102,
  kRefreshButton = 103,
  kToggle = 104,
  kBypassCheck = 105,
  kAdvancedButton = 106,
  kStrengthSlider = 107,
  kBufferBox = 108,
  kDspCheck = 109,
  kGainSlider = 110,
  kGateSlider = 111,
  kOpenLogsButton = 112,
  kOpenModelsButton = 113,
  kMicSetupButton = 114,
  kUpdateButton = 115,
  kAutoUpdateCheck = 116,
  kPitchCheck = 117,
  kPitchSlider = 118,
  kPitchResetButton = 119,
};

constexpr wchar_t kAppVersion[] = L"0.1.0-beta.3";

namespace text {
constexpr wchar_t kTitle[] = L"トルベぽこ — シンプルAIボイスチェンジャー";
constexpr wchar_t kStartFailed[] = L"アプリを起動できません。保存領域のアクセス権を確認してください。";
constexpr wchar_t kStartFailedCaption[] = L"トルベぽこ";
constexpr wchar_t kGpuUnknown[] = L"取得できません";
constexpr wchar_t kRecovered[] = L"破損した設定を退避し、初期設定で復旧しました";
constexpr wchar_t kReady[] = L"08を採用済み — 「変身する」で開始（地声出力はOFF）";
constexpr wchar_t kNoConversion[] = L"変換環境が未導入です。Setup.cmdで準備してください。";
constexpr wchar_t kFileFailure[] = L"設定またはファイル操作に失敗しました。ログを確認してください。";
constexpr wchar_t kStopping[] = L"停止しています…";
constexpr wchar_t kSelectDevices[] =
    L"マイクと出力を選択してください。以前のデバイスが外れている可能性があります。";
constexpr wchar_t kPreparingBypass[] = L"音声デバイスを準備しています…";
constexpr wchar_t kPreparingVoice[] = L"08の声を準備しています…（初回は1分程度・停止できます）";
constexpr wchar_t kStopped[] = L"停止しました — マイクは解放されています";
constexpr wchar_t kConverting[] = L"変換中 — 標準声 v0 / 08（ローカル・実験版）";
constexpr wchar_t kBypassing[] = L"バイパス中 — 元の声をそのまま出力しています";
constexpr wchar_t kAudioFailed[] =
    L"音声を停止しました。デバイス・GPU・詳細設定のログを確認してください。";
constexpr wchar_t kStopCaption[] = L"元に戻る / Stop";
constexpr wchar_t kStartBypassCaption[] = L"地声を出す / Start";
constexpr wchar_t kStartCaption[] = L"変身する / Start";
constexpr wchar_t kConnectDevices[] = L"マイクと出力デバイスを接続して「更新」を押してください";
constexpr wchar_t kEnumerationFailed[] = L"デバイスを取得できません。接続を確認してください。";
// Updater texts, shown beside the update button.
constexpr wchar_t kStopBeforeUpdate[] = L"停止してから更新してください";
constexpr wchar_t kNoUpdateScript[] = L"更新スクリプトがありません";
constexpr wchar_t kUpdateStartFailed[] = L"更新を開始できませんでした";
constexpr wchar_t kChecking[] = L"更新を確認中…";
constexpr wchar_t kInstalling[] = L"更新を取得・検証中…完了後に再起動します";
constexpr wchar_t kUpdateAvailable[] = L"新しい版があります（停止中に適用できます）";
constexpr wchar_t kUpToDate[] = L"最新バージョンです";
constexpr wchar_t kUpdateFailed[] = L"更新できませんでした。再確認してください";
constexpr wchar_t kCheckCaption[] = L"更新を確認";
constexpr wchar_t kInstallCaption[] = L"更新して再起動";
// Virtual microphone texts, shown in the status line.
constexpr wchar_t kMicSelected[] =
    L"通話出力を選択しました。Discordの入力を「トルベぽこ マイク」にしてください。";
constexpr wchar_t kNoSetupScript[] =
    L"仮想マイクのセットアップがありません。配布フォルダを確認してください。";
constexpr wchar_t kSetupStarted[] = L"通話用マイクを準備中です。Windowsの管理者確認を許可してください。";
constexpr wchar_t kSetupStartFailed[] = L"セットアップを開始できませんでした。";
constexpr wchar_t kSetupFailed[] =
    L"導入が完了しませんでした。再試行するか、virtual-mic-setup.logを確認してください。";
constexpr wchar_t kMicNotYetListed[] =
    L"マイクの認識待ちです。Windows再起動後、通話用マイクのボタンを押してください。";
}  // namespace text

// Destroyed at exit in the reverse of this order: gpuName, root, settings, engine (which stops
// and joins a running audio thread), outputs, inputs, advancedControls.
std::vector<HWND> advancedControls;
std::vector<Device> inputs;
std::vector<Device> outputs;
AudioEngine engine;
Settings settings;
fs::path root;
std::wstring gpuName;

Font font;
Font titleFont;
Font diagnosticFont;
HWND mainWindow = nullptr;
HWND micBox = nullptr;
HWND outputBox = nullptr;
HWND strengthLabel = nullptr;
HWND pitchLabel = nullptr;
HWND toggle = nullptr;
HWND inMeter = nullptr;
HWND outMeter = nullptr;
HWND statusLabel = nullptr;
HWND updateLabel = nullptr;
HWND diagnostic = nullptr;
// The controls with an id, by id. Looking one up through the window list costs a round trip
// to Wine's server, and a tick looks up a dozen.
std::array<HWND, kPitchResetButton - kMicBox + 1> controlsById{};

ULONGLONG initialUpdateAt = 0;
bool updateAvailable = false;
bool expanded = false;
bool dirty = false;
int scrollOffset = 0;
bool closing = false;
Handle updateProcess;
bool installingUpdate = false;
Handle setupProcess;
EngineState lastState = EngineState::Stopped;
uint64_t lastRun = 0;
ULONGLONG micReadyUntil = 0;
ULONGLONG nextMicPoll = 0;
uint64_t lastXruns = 0;
// The failure text the window procedure logged last; cleared by a save that succeeds.
std::string loggedFailure;
// The status line shows `plainStatus`, or over it the failure texts of operations that failed
// since it was set, the latest on top. Each goes when its operation next succeeds: a save takes
// away the text of a failed settings or file operation, a listing that of a failed listing.
std::wstring plainStatus;
std::vector<const wchar_t*> failuresShown;  // text::kFileFailure, text::kEnumerationFailed

// ---------------------------------------------------------------------------------------------
// Pure pieces: texts and arithmetic that need no window.

// The virtual microphone service's device name: the names of its endpoints hold it.
const std::wstring& virtualDeviceName() {
  static const std::wstring name = tolvek::toWide(uac1::kProductName);
  return name;
}

bool isVirtual(const Device& device) {
  return device.name.find(virtualDeviceName()) != std::wstring::npos;
}

bool atRest(EngineState state) {
  return state == EngineState::Stopped || state == EngineState::Failed;
}

std::wstring widen(const char* ascii) { return std::wstring(ascii, ascii + std::strlen(ascii)); }

std::wstring oneDecimal(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(value));
  return widen(buffer);
}

// A level of 0..1 as a bar position: -60 dBFS empty, 0 dBFS full, linear in decibels.
int meterPosition(float level) {
  const float floored = std::max(level, 0.000001f);
  const float x = (20.0f * std::log10(floored) + 60.0f) / 60.0f;
  if (!(x >= 0.0f)) return 0;
  return static_cast<int>(100.0f * std::min(x, 1.0f));
}

// The slider's tenths of a semitone as one integer digit and one decimal: 1.5, -0.1, -3.0.
std::wstring pitchLabelText(int tenths) {
  const std::wstring number = std::to_wstring(static_cast<float>(tenths) / 10.0f);
  return L"低く ←  " + number.substr(0, tenths < 0 ? 4 : 3) + L" 半音  → 高く";
}

std::wstring strengthLabelText(int strength) {
  return L"トルベ度  " + std::to_wstring(strength) + L"  （50が標準・声質への寄せ具合）";
}

// The engine's parameters as the controls set them, in single precision.
struct EngineParameters {
  bool bypass = false;
  bool dsp = false;
  float inputGain = 1.0f;  // linear
  float gateDb = 0.0f;
  float strength = 0.0f;  // a fraction
  float pitchSemitones = 0.0f;
};

// The pitch slider counts tenths of a semitone and acts only while its box is ticked.
EngineParameters engineParameters(const Settings& chosen, int pitchTenths, bool pitchOn) {
  return {.bypass = chosen.bypass,
          .dsp = chosen.dsp,
          .inputGain = std::pow(10.0f, static_cast<float>(chosen.gainDb) / 20.0f),
          .gateDb = static_cast<float>(chosen.gateDb),
          .strength = static_cast<float>(chosen.strength) / 100.0f,
          .pitchSemitones = pitchOn ? static_cast<float>(pitchTenths) / 10.0f : 0.0f};
}

struct DiagnosticFigures {
  int32_t bufferMs = 0;
  int32_t gainDb = 0;
  int32_t gateDb = 0;
  uint32_t captureBufferFrames = 0;
  uint32_t renderBufferFrames = 0;
  float latencyMs = 0;
  uint64_t underflows = 0;
  uint64_t overflows = 0;
  uint64_t discontinuities = 0;
  uint64_t clickCandidates = 0;
  float loadPercent = 0;
  uint32_t processors = 0;
  std::wstring gpuName;
  uint64_t startDiscontinuities = 0;
  float inferenceMs = 0;
  uint64_t convertedBlocks = 0;
  uint64_t droppedSamples = 0;
};

std::wstring diagnosticText(const DiagnosticFigures& f) {
  using std::to_wstring;
  return L"WASAPI shared / 48,000 Hz / mono float\r\n"
         L"要求 " + to_wstring(f.bufferMs) + L" ms ・実バッファ 入 " +
         to_wstring(f.captureBufferFrames) + L" / 出 " + to_wstring(f.renderBufferFrames) +
         L" samples\r\n"
         L"推定遅延 " + oneDecimal(f.latencyMs) + L" ms（往復実測ではありません）\r\n"
         L"XRUN: underflow " + to_wstring(f.underflows) + L" / overflow " +
         to_wstring(f.overflows) + L" / discontinuity " + to_wstring(f.discontinuities) +
         L"\r\n"
         L"クリック候補 " + to_wstring(f.clickCandidates) + L" ・処理時間 / 要求周期 " +
         oneDecimal(f.loadPercent) + L"%\r\n"
         L"入力gain " + to_wstring(f.gainDb) + L" dB ・gate " + to_wstring(f.gateDb) +
         L" dB ・CPU論理数 " + to_wstring(f.processors) + L"\r\n"
         L"GPU: " + f.gpuName + L" ・開始時discontinuity " + to_wstring(f.startDiscontinuities) +
         L"\r\n"
         L"Seed-VC / 08: 推論 " + oneDecimal(f.inferenceMs) + L" ms / 320 ms・変換 " +
         to_wstring(f.convertedBlocks) + L" blocks\r\n"
         L"負荷超過で間引いた音声 " +
         to_wstring(f.droppedSamples / tolvek::kStreamFramesPerMs) + L" ms（停止せず追いつきます）";
}

// The outer height of the tall form for a work area of the given height.
int tallHeight(int workAreaHeight) {
  return std::min(workAreaHeight, kTallHeightCap) - kTallMargin;
}

// Where a scroll-bar request moves the content; codes without a step leave it in place.
int scrollRequestTarget(int code, int thumb, int offset) {
  switch (code) {
    case SB_LINEUP: return offset - kLineStep;
    case SB_LINEDOWN: return offset + kLineStep;
    case SB_PAGEUP: return offset - kPageStep;
    case SB_PAGEDOWN: return offset + kPageStep;
    case SB_THUMBTRACK: return thumb;
    default: return offset;
  }
}

// Whole notches only: a delta below 120 in size moves nothing.
int wheelTarget(int delta, int offset) { return offset - kWheelNotchStep * (delta / 120); }

int clampScroll(int position, int minimum, int maximum) {
  return position < minimum ? minimum : std::min(position, maximum);
}

// The update script's parameters; each path stands unchanged between double quotes.
std::wstring updateParameters(const fs::path& script, bool install, const fs::path& resultFile,
                              const fs::path& dataRoot, DWORD processId) {
  return L"-NoProfile -ExecutionPolicy Bypass -File \"" + script.wstring() + L"\" -Mode " +
         (install ? L"Install" : L"Check") + L" -CurrentVersion " + kAppVersion +
         L" -ResultFile \"" + resultFile.wstring() + L"\" -DataRoot \"" + dataRoot.wstring() +
         L"\" -ParentId " + std::to_wstring(processId);
}

std::wstring setupParameters(const fs::path& script) {
  return L"-NoProfile -ExecutionPolicy Bypass -File \"" + script.wstring() + L"\"";
}

// ---------------------------------------------------------------------------------------------
// Small window helpers.

// A new text repaints a control at once, and the poll writes its texts on every tick: a text
// that is already shown is left alone.
void setText(HWND window, const std::wstring& value) {
  const int length = GetWindowTextLengthW(window);
  if (length == static_cast<int>(value.size())) {
    std::wstring shown(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(window, shown.data(), length + 1);
    shown.resize(static_cast<size_t>(length));
    if (shown == value) return;
  }
  SetWindowTextW(window, value.c_str());
}
void showStatusLine() {
  setText(statusLabel, failuresShown.empty() ? plainStatus : failuresShown.back());
}

void setStatus(const std::wstring& value) {
  plainStatus = value;
  failuresShown.clear();
  showStatusLine();
}

void showFailure(const wchar_t* failure) {
  std::erase(failuresShown, failure);
  failuresShown.push_back(failure);
  showStatusLine();
}

void endFailure(const wchar_t* failure) {
  std::erase(failuresShown, failure);
  showStatusLine();
}

HWND control(int id) { return controlsById.at(static_cast<size_t>(id - kMicBox)); }
bool isChecked(int id) { return SendMessageW(control(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
int sliderPosition(int id) { return static_cast<int>(SendMessageW(control(id), TBM_GETPOS, 0, 0)); }
int selectedIndex(HWND box) { return static_cast<int>(SendMessageW(box, CB_GETCURSEL, 0, 0)); }
// Disabling a control sends it WM_CANCELMODE even when it is disabled already, and the poll
// sets every state on every tick: a control already in its state is left alone.
void enable(int id, bool enabled) {
  HWND window = control(id);
  if ((IsWindowEnabled(window) != FALSE) != enabled) EnableWindow(window, enabled);
}

fs::path dataFile(const wchar_t* name) { return root / name; }

// The window stays usable until the poll destroys it; the mark tells a start meanwhile to wait
// for this instance to go rather than raise its window.
void markClosing() {
  closing = true;
  SetPropW(mainWindow, kClosingMark, reinterpret_cast<HANDLE>(1));
}

// A failure that repeats, such as a save the poll retries on every tick, is logged once, and
// again when its text changes or after a save has succeeded.
void logFailure(const std::string& text) {
  if (text == loggedFailure) return;
  loggedFailure = text;
  tolvek::log(root, text);
}

// A settings or file operation that failed: its text goes to the log, and the status line says
// so. Before the data root is known there is no log.
void reportFailure(const std::string& text) {
  if (!root.empty()) logFailure(text);
  showFailure(text::kFileFailure);
}

// ---------------------------------------------------------------------------------------------
// Settings binding: the controls flow one way, into `settings` and the engine.

// The entry of `list` at the selected index, when the index lies inside the list.
const Device* selectedDevice(HWND box, const std::vector<Device>& list) {
  const int index = selectedIndex(box);
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  return &list[static_cast<size_t>(index)];
}

int32_t bufferMsOfIndex(int index) {
  if (index == 0) return 10;
  if (index == 2) return 40;
  return 20;
}

void gather() {
  const Device* input = selectedDevice(micBox, inputs);
  const Device* output = selectedDevice(outputBox, outputs);
  if (input) settings.input = input->id;
  if (output) settings.output = output->id;
  settings.strength = sliderPosition(kStrengthSlider);
  settings.bypass = isChecked(kBypassCheck);
  settings.dsp = isChecked(kDspCheck);
  settings.bufferMs = bufferMsOfIndex(selectedIndex(control(kBufferBox)));
  settings.gainDb = sliderPosition(kGainSlider);
  settings.gateDb = sliderPosition(kGateSlider);

  const int pitchTenths = sliderPosition(kPitchSlider);
  const EngineParameters parameters =
      engineParameters(settings, pitchTenths, isChecked(kPitchCheck));
  engine.bypass.store(parameters.bypass);
  engine.dsp.store(parameters.dsp);
  engine.inputGain.store(parameters.inputGain);
  engine.gateDb.store(parameters.gateDb);
  engine.strength.store(parameters.strength);
  engine.pitchSemitones.store(parameters.pitchSemitones);
  setText(pitchLabel, pitchLabelText(pitchTenths));
  setText(strengthLabel, strengthLabelText(settings.strength));
}

void persist() {
  gather();
  tolvek::saveSettings(dataFile(L"settings.ini"), settings);
  dirty = false;
  loggedFailure.clear();
  endFailure(text::kFileFailure);
}

// The save of a tick or of a close: a failure is reported and what follows still runs, so a
// close goes all its way while saves fail. `dirty` stays set, and the next tick tries again.
void persistOrReport() {
  try {
    persist();
  } catch (const std::exception& failure) {
    reportFailure(failure.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Endpoint lists.

// Fills `box` with the names of `list`; selects the entry whose id is `saved`, or the first
// entry when nothing was saved yet.
void fillList(HWND box, const std::vector<Device>& list, const std::wstring& saved) {
  int selection = saved.empty() ? 0 : -1;
  for (size_t i = 0; i < list.size(); ++i) {
    SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(list[i].name.c_str()));
    if (list[i].id == saved) selection = static_cast<int>(i);
  }
  SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(selection), 0);
}

// Both lists are read before either is kept: a failing enumeration leaves `inputs`, `outputs`
// and the two drop-down lists as they were, entry for entry.
void refresh() {
  try {
    std::vector<Device> capture = tolvek::devices(eCapture);
    std::vector<Device> render = tolvek::devices(eRender);
    std::erase_if(capture, isVirtual);
    inputs = std::move(capture);
    outputs = std::move(render);
    SendMessageW(micBox, CB_RESETCONTENT, 0, 0);
    SendMessageW(outputBox, CB_RESETCONTENT, 0, 0);
    fillList(micBox, inputs, settings.input);
    fillList(outputBox, outputs, settings.output);
    endFailure(text::kEnumerationFailed);
    if (inputs.empty() || outputs.empty()) setStatus(text::kConnectDevices);
    tolvek::log(root, "devices refreshed: input=" + std::to_string(inputs.size()) +
                          " output=" + std::to_string(outputs.size()));
  } catch (HRESULT failure) {
    tolvek::log(root, "enumeration error=" + std::to_string(failure));
    showFailure(text::kEnumerationFailed);
  }
}

// ---------------------------------------------------------------------------------------------
// Outside scripts: found beside the program or one folder up, run hidden by Windows PowerShell.

fs::path programFile() {
  std::vector<wchar_t> buffer(32768, L'\0');
  GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return fs::path(buffer.data());
}

std::optional<fs::path> findScript(const wchar_t* relative) {
  const fs::path folder = programFile().parent_path();
  for (const fs::path& candidate : {folder / relative, folder.parent_path() / relative}) {
    if (fs::is_regular_file(fs::status(candidate))) return candidate;
  }
  return std::nullopt;
}

fs::path powerShell() {
  std::vector<wchar_t> buffer(32768, L'\0');
  GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
  return fs::path(buffer.data()) / L"WindowsPowerShell/v1.0/powershell.exe";
}

// Starts PowerShell hidden with `parameters`; the process handle, or none when it did not start.
Handle startHidden(HWND owner, const std::wstring& parameters) {
  const fs::path program = powerShell();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = kShellExecuteKeepProcess;
  info.hwnd = owner;
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return Handle();
  return Handle(info.hProcess);
}

// ---------------------------------------------------------------------------------------------
// Updater.

void startUpdate(bool install) {
  if (updateProcess || closing) return;
  if (install && !atRest(engine.state.load())) {
    setText(updateLabel, text::kStopBeforeUpdate);
    return;
  }
  const std::optional<fs::path> script = findScript(L"scripts/update-app.ps1");
  if (!script) {
    setText(updateLabel, text::kNoUpdateScript);
    return;
  }
  const fs::path resultFile = dataFile(L"update-result.ini");
  DeleteFileW(resultFile.c_str());
  Handle process = startHidden(
      nullptr, updateParameters(*script, install, resultFile, root, GetCurrentProcessId()));
  if (!process) {
    setText(updateLabel, text::kUpdateStartFailed);
    return;
  }
  updateProcess = std::move(process);
  installingUpdate = install;
  setText(updateLabel, install ? text::kInstalling : text::kChecking);
}

std::wstring readUpdateResult() {
  wchar_t value[64] = {};
  const DWORD length = GetPrivateProfileStringW(L"update", L"state", L"", value, 64,
                                                dataFile(L"update-result.ini").c_str());
  return std::wstring(value, length);
}

void showUpdateOutcome(const std::wstring& state) {
  updateAvailable = state == L"available";
  const wchar_t* label = text::kUpdateFailed;
  if (updateAvailable) {
    label = text::kUpdateAvailable;
  } else if (state == L"current") {
    label = text::kUpToDate;
  }
  setText(updateLabel, label);
  setText(control(kUpdateButton), updateAvailable ? text::kInstallCaption : text::kCheckCaption);
}

void followUpdate() {
  if (!updateProcess) return;
  const bool ended = WaitForSingleObject(updateProcess.get(), 0) != WAIT_TIMEOUT;
  const std::wstring state = readUpdateResult();
  if (installingUpdate && state == L"prepared") {
    persist();
    markClosing();
    engine.stop();
  }
  if (!ended) return;
  updateProcess = Handle();
  installingUpdate = false;
  showUpdateOutcome(state);
}

void considerAutomaticCheck() {
  if (initialUpdateAt == 0 || GetTickCount64() < initialUpdateAt) return;
  initialUpdateAt = 0;
  if (isChecked(kAutoUpdateCheck)) startUpdate(false);
}

void saveAutomaticCheck() {
  WritePrivateProfileStringW(L"update", L"automatic", isChecked(kAutoUpdateCheck) ? L"1" : L"0",
                             dataFile(L"updates.ini").c_str());
}

// ---------------------------------------------------------------------------------------------
// Virtual microphone set-up and selection.

bool selectVirtualMic() {
  refresh();
  const auto found = std::find_if(outputs.begin(), outputs.end(), isVirtual);
  if (found == outputs.end()) return false;
  SendMessageW(outputBox, CB_SETCURSEL, static_cast<WPARAM>(found - outputs.begin()), 0);
  persist();
  setStatus(text::kMicSelected);
  return true;
}

void prepareVirtualMic() {
  if (setupProcess || micReadyUntil != 0) return;
  if (selectVirtualMic()) return;
  const std::optional<fs::path> script = findScript(L"scripts/setup-virtual-mic.ps1");
  if (!script) {
    setStatus(text::kNoSetupScript);
    return;
  }
  Handle process = startHidden(mainWindow, setupParameters(*script));
  if (!process) {
    setStatus(text::kSetupStartFailed);
    return;
  }
  setupProcess = std::move(process);
  setStatus(text::kSetupStarted);
}

void followSetup() {
  if (!setupProcess || WaitForSingleObject(setupProcess.get(), 0) == WAIT_TIMEOUT) return;
  DWORD exitCode = 1;
  if (!GetExitCodeProcess(setupProcess.get(), &exitCode)) exitCode = 1;
  setupProcess = Handle();
  if (exitCode != 0) {
    setStatus(text::kSetupFailed);
    return;
  }
  micReadyUntil = GetTickCount64() + kMicSearchWindowMs;
  nextMicPoll = 0;
}

void searchVirtualMic(EngineState state) {
  if (!atRest(state) || micReadyUntil == 0 || GetTickCount64() < nextMicPoll) return;
  nextMicPoll = GetTickCount64() + kMicSearchPeriodMs;
  if (selectVirtualMic()) {
    micReadyUntil = 0;
  } else if (GetTickCount64() >= micReadyUntil) {
    micReadyUntil = 0;
    setStatus(text::kMicNotYetListed);
  }
}

// ---------------------------------------------------------------------------------------------
// The poll.

// A run that fails within a tick of its start ends in the state the run before it ended in:
// the run count shows that it is a new outcome all the same.
void showStateChange(EngineState state, uint64_t run) {
  if (state == lastState && run == lastRun) return;
  lastState = state;
  lastRun = run;
  tolvek::log(root, "audio state=" + std::to_string(static_cast<int32_t>(state)) +
                        " hr=" + std::to_string(engine.error.load()));
  switch (state) {
    case EngineState::Stopped: setStatus(text::kStopped); break;
    case EngineState::Streaming:
      setStatus(engine.converting.load() ? text::kConverting : text::kBypassing);
      break;
    case EngineState::Failed: setStatus(text::kAudioFailed); break;
    default: break;
  }
}

void showToggleCaption(EngineState state) {
  const wchar_t* caption = text::kStartCaption;
  if (!atRest(state)) {
    caption = text::kStopCaption;
  } else if (settings.bypass) {
    caption = text::kStartBypassCaption;
  }
  setText(toggle, caption);
}

void applyEnabling(EngineState state) {
  const bool rest = atRest(state);
  enable(kToggle, state != EngineState::Stopping && !installingUpdate);
  enable(kUpdateButton, !updateProcess && (!updateAvailable || rest));
  enable(kPitchCheck, rest);
  enable(kPitchSlider, rest && isChecked(kPitchCheck));
  enable(kPitchResetButton, rest);
  enable(kMicBox, rest);
  enable(kOutputBox, rest);
  enable(kRefreshButton, rest);
  enable(kBufferBox, rest);
  enable(kBypassCheck, rest);
  enable(kMicSetupButton, rest && micReadyUntil == 0 && !setupProcess);
}

void showMeters() {
  SendMessageW(inMeter, PBM_SETPOS, static_cast<WPARAM>(meterPosition(engine.inputLevel.load())), 0);
  SendMessageW(outMeter, PBM_SETPOS, static_cast<WPARAM>(meterPosition(engine.outputLevel.load())),
               0);
}

uint32_t logicalProcessors() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

void showDiagnostics() {
  DiagnosticFigures figures;
  figures.bufferMs = settings.bufferMs;
  figures.captureBufferFrames = engine.captureBufferFrames.load();
  figures.renderBufferFrames = engine.renderBufferFrames.load();
  figures.latencyMs = engine.latencyMs.load();
  figures.underflows = engine.underflows.load();
  figures.overflows = engine.overflows.load();
  figures.discontinuities = engine.discontinuities.load();
  figures.clickCandidates = engine.clickCandidates.load();
  figures.loadPercent = engine.loadPercent.load();
  figures.gainDb = settings.gainDb;
  figures.gateDb = settings.gateDb;
  figures.processors = logicalProcessors();
  figures.gpuName = gpuName;
  figures.startDiscontinuities = engine.startDiscontinuities.load();
  figures.inferenceMs = engine.inferenceMs.load();
  figures.convertedBlocks = engine.convertedBlocks.load();
  figures.droppedSamples = engine.droppedSamples.load();
  setText(diagnostic, diagnosticText(figures));
}

void logGlitches() {
  const uint64_t sum =
      engine.underflows.load() + engine.overflows.load() + engine.discontinuities.load();
  if (sum == lastXruns) return;
  lastXruns = sum;
  tolvek::log(root, "XRUN total=" + std::to_string(sum));
}

void poll() {
  engine.reap();
  const EngineState state = engine.state.load();
  const uint64_t run = engine.runs.load();
  considerAutomaticCheck();
  followUpdate();
  showStateChange(state, run);
  showToggleCaption(state);
  applyEnabling(state);
  followSetup();
  searchVirtualMic(state);
  showMeters();
  showDiagnostics();
  logGlitches();
  if (dirty) persistOrReport();
  if (atRest(state) && closing) DestroyWindow(mainWindow);
}

// ---------------------------------------------------------------------------------------------
// Window procedure and commands.

void requestClose() {
  if (closing) return;
  persistOrReport();
  markClosing();
  engine.stop();
  EnableWindow(toggle, FALSE);
}

void toggleEngine() {
  const EngineState state = engine.state.load();
  if (state == EngineState::Starting || state == EngineState::Streaming) {
    engine.stop();
    setStatus(text::kStopping);
    return;
  }
  persist();
  if (selectedIndex(micBox) == CB_ERR || selectedIndex(outputBox) == CB_ERR) {
    setStatus(text::kSelectDevices);
    return;
  }
  engine.start(settings.input, settings.output, settings.bufferMs);
  setStatus(settings.bypass ? text::kPreparingBypass : text::kPreparingVoice);
}

void scrollDetails(int position) {
  int minimum = 0;
  int maximum = 0;
  GetScrollRange(mainWindow, SB_VERT, &minimum, &maximum);
  const int target = clampScroll(position, minimum, maximum);
  ScrollWindowEx(mainWindow, 0, scrollOffset - target, nullptr, nullptr, nullptr, nullptr,
                 SW_SCROLLCHILDREN | SW_INVALIDATE | SW_ERASE);
  scrollOffset = target;
  SetScrollPos(mainWindow, SB_VERT, target, TRUE);
}

void switchForm() {
  scrollDetails(0);
  expanded = !expanded;
  for (HWND window : advancedControls) ShowWindow(window, expanded ? SW_SHOW : SW_HIDE);
  RECT workArea{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &workArea, 0);
  const int height = expanded ? tallHeight(workArea.bottom - workArea.top) : kShortHeight;
  SetWindowPos(mainWindow, nullptr, 0, 0, kWindowWidth, height, SWP_NOMOVE | SWP_NOZORDER);
  SetScrollRange(mainWindow, SB_VERT, 0, expanded ? kTallFullHeight - height : 0, TRUE);
  ShowScrollBar(mainWindow, SB_VERT, expanded && height < kTallFullHeight);
}

void openDataFolder(HWND window, const wchar_t* name) {
  const fs::path folder = dataFile(name);
  ShellExecuteW(window, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void resetPitch() {
  SendMessageW(control(kPitchCheck), BM_SETCHECK, BST_UNCHECKED, 0);
  SendMessageW(control(kPitchSlider), TBM_SETPOS, TRUE, 0);
  gather();
}

void command(HWND window, int id) {
  switch (id) {
    case kRefreshButton: refresh(); return;
    case kToggle: toggleEngine(); return;
    case kAdvancedButton: switchForm(); return;
    case kOpenLogsButton: openDataFolder(window, L"logs"); return;
    case kOpenModelsButton: openDataFolder(window, L"models"); return;
    case kMicSetupButton: prepareVirtualMic(); return;
    case kUpdateButton: startUpdate(updateAvailable); return;
    case kAutoUpdateCheck: saveAutomaticCheck(); return;
    case kPitchResetButton: resetPitch(); return;
    default:
      gather();
      dirty = true;
      return;
  }
}

#ifdef TOLVEK_DESKTOP_CRASH_HOOK
// Test builds only: an access violation at the top of a thread of its own.
DWORD WINAPI crashThread(void*) {
  *static_cast<volatile int*>(nullptr) = 1;
  return 0;
}
#endif

LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE: requestClose(); return 0;
    case WM_DESTROY:
      RemovePropW(window, kClosingMark);
      KillTimer(window, kPollTimer);
      PostQuitMessage(0);
      return 0;
    case WM_COMMAND: command(window, LOWORD(wParam)); return 0;
    case WM_TIMER: poll(); return 0;
    case WM_HSCROLL:
      gather();
      dirty = true;
      return 0;
    case WM_VSCROLL:
      if (expanded) scrollDetails(scrollRequestTarget(LOWORD(wParam), HIWORD(wParam), scrollOffset));
      return 0;
    case WM_MOUSEWHEEL:
      if (expanded) scrollDetails(wheelTarget(GET_WHEEL_DELTA_WPARAM(wParam), scrollOffset));
      return 0;
    case WM_CTLCOLORSTATIC:
      SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
#ifdef TOLVEK_DESKTOP_CRASH_HOOK
    case WM_APP + 1: CloseHandle(CreateThread(nullptr, 0, crashThread, nullptr, 0, nullptr)); return 0;
#endif
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  try {
    return handleMessage(window, message, wParam, lParam);
  } catch (const std::exception& failure) {
    reportFailure(failure.what());
    return DefWindowProcW(window, message, wParam, lParam);
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up: fonts, window and controls.

constexpr DWORD kStatic = WS_CHILD | WS_VISIBLE;
constexpr DWORD kDropDownScrolled = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST;
constexpr DWORD kDropDown = WS_CHILD | WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kDefaultButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kCheckBox = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kTickedSlider = WS_CHILD | WS_VISIBLE | WS_TABSTOP | TBS_AUTOTICKS;
constexpr DWORD kSlider = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
constexpr DWORD kProgress = WS_CHILD | WS_VISIBLE;

struct ControlLayout {
  const wchar_t* cls = L"STATIC";
  DWORD style = kStatic;
  const wchar_t* text = L"";
  int id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

Font makeFont(int height, int weight) {
  return Font(CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                          CLEARTYPE_QUALITY, 0, kFontFace));
}

void setFont(HWND window, const Font& chosen) {
  SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(chosen.get()), TRUE);
}

HWND makeControl(HINSTANCE instance, const ControlLayout& layout) {
  HWND window = CreateWindowExW(0, layout.cls, layout.text, layout.style, layout.x, layout.y, layout.width,
                                layout.height, mainWindow,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(layout.id)), instance,
                                nullptr);
  setFont(window, font);
  if (layout.id != 0) controlsById.at(static_cast<size_t>(layout.id - kMicBox)) = window;
  return window;
}

// Advanced controls join `advancedControls` before their initial state is set.
HWND makeAdvancedControl(HINSTANCE instance, const ControlLayout& layout) {
  HWND window = makeControl(instance, layout);
  advancedControls.push_back(window);
  return window;
}

void setSliderRange(HWND slider, int minimum, int maximum) {
  SendMessageW(slider, TBM_SETRANGEMIN, TRUE, minimum);
  SendMessageW(slider, TBM_SETRANGEMAX, TRUE, maximum);
}

int bufferIndexOf(int32_t bufferMs) {
  if (bufferMs == 10) return 0;
  if (bufferMs == 40) return 2;
  return 1;
}

bool automaticCheckWanted() {
  return GetPrivateProfileIntW(L"update", L"automatic", 1, dataFile(L"updates.ini").c_str()) != 0;
}

void createMainSection(HINSTANCE instance) {
  HWND title = makeControl(instance, {.text = L"トルベぽこ", .x = 28, .y = 20, .width = 400, .height = 46});
  setFont(title, titleFont);
  makeControl(instance, {.text = L"声：標準声 v0 / 08  — 落ち着いたダウナー声", .x = 30, .y = 72, .width = 640, .height = 27});
  makeControl(instance, {.text = L"マイク", .x = 30, .y = 114, .width = 85, .height = 28});
  micBox = makeControl(instance, {.cls = L"COMBOBOX", .style = kDropDownScrolled, .id = kMicBox, .x = 116, .y = 110, .width = 455, .height = 260});
  makeControl(instance, {.cls = L"BUTTON", .style = kButton, .text = L"更新", .id = kRefreshButton, .x = 584, .y = 110, .width = 78, .height = 30});
  makeControl(instance, {.text = L"出力", .x = 30, .y = 158, .width = 85, .height = 28});
  outputBox = makeControl(instance, {.cls = L"COMBOBOX", .style = kDropDownScrolled, .id = kOutputBox, .x = 116, .y = 154, .width = 546, .height = 260});
  strengthLabel = makeControl(instance, {.x = 30, .y = 203, .width = 630, .height = 28});
  HWND strength = makeControl(instance, {.cls = TRACKBAR_CLASSW, .style = kTickedSlider, .id = kStrengthSlider, .x = 28, .y = 233, .width = 638, .height = 37});
  SendMessageW(strength, TBM_SETRANGE, TRUE, MAKELPARAM(0, 100));
  SendMessageW(strength, TBM_SETPOS, TRUE, settings.strength);
  toggle = makeControl(instance, {.cls = L"BUTTON", .style = kDefaultButton, .text = text::kStartCaption, .id = kToggle, .x = 30, .y = 283, .width = 350, .height = 52});
  makeControl(instance, {.text = L"入力", .x = 30, .y = 357, .width = 70, .height = 25});
  inMeter = makeControl(instance, {.cls = PROGRESS_CLASSW, .style = kProgress, .x = 100, .y = 357, .width = 225, .height = 22});
  SendMessageW(inMeter, PBM_SETPOS, 0, 0);
  makeControl(instance, {.text = L"出力", .x = 360, .y = 357, .width = 70, .height = 25});
  outMeter = makeControl(instance, {.cls = PROGRESS_CLASSW, .style = kProgress, .x = 430, .y = 357, .width = 230, .height = 22});
  SendMessageW(outMeter, PBM_SETPOS, 0, 0);
  statusLabel = makeControl(instance, {.text = L"停止中 — 音声は出力していません", .x = 30, .y = 400, .width = 635, .height = 48});
  makeControl(instance, {.cls = L"BUTTON", .style = kButton, .text = L"詳細設定 / Advanced", .id = kAdvancedButton, .x = 30, .y = 458, .width = 250, .height = 34});
  makeControl(instance, {.text = L"自分で聴く場合はヘッドホンを使用してください。", .x = 300, .y = 464, .width = 370, .height = 27});
  makeControl(instance, {.cls = L"BUTTON", .style = kButton, .text = L"通話用マイクを準備 / 選択", .id = kMicSetupButton, .x = 30, .y = 507, .width = 280, .height = 34});
  makeControl(instance, {.text = L"Discordの入力に「トルベぽこ マイク」", .x = 324, .y = 512, .width = 350, .height = 28});
  makeControl(instance, {.cls = L"BUTTON", .style = kButton, .text = text::kCheckCaption, .id = kUpdateButton, .x = 30, .y = 550, .width = 170, .height = 32});
  const std::wstring version = L"v" + std::wstring(kAppVersion);
  updateLabel = makeControl(instance, {.text = version.c_str(), .x = 215, .y = 554, .width = 455, .height = 28});
  HWND automatic = makeControl(instance, {.cls = L"BUTTON", .style = kCheckBox, .text = L"起動時に更新を自動確認", .id = kAutoUpdateCheck, .x = 30, .y = 588, .width = 330, .height = 28});
  if (automaticCheckWanted()) SendMessageW(automatic, BM_SETCHECK, BST_CHECKED, 0);
}

void createAdvancedSection(HINSTANCE instance) {
  makeAdvancedControl(instance, {.cls = L"BUTTON", .style = kCheckBox, .text = L"元の声を出す（バイパス） ※注意！地声が出ます！", .id = kBypassCheck, .x = 30, .y = 636, .width = 640, .height = 32});
  makeAdvancedControl(instance, {.text = L"バッファ", .x = 30, .y = 680, .width = 110, .height = 28});
  HWND buffer = makeAdvancedControl(instance, {.cls = L"COMBOBOX", .style = kDropDown, .id = kBufferBox, .x = 145, .y = 677, .width = 115, .height = 150});
  for (const wchar_t* item : {L"10 ms", L"20 ms", L"40 ms"}) {
    SendMessageW(buffer, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
  }
  SendMessageW(buffer, CB_SETCURSEL, static_cast<WPARAM>(bufferIndexOf(settings.bufferMs)), 0);
  HWND dsp = makeAdvancedControl(instance, {.cls = L"BUTTON", .style = kCheckBox, .text = L"前処理DSPを使う（バイパスOFF時）", .id = kDspCheck, .x = 285, .y = 676, .width = 380, .height = 30});
  if (settings.dsp) SendMessageW(dsp, BM_SETCHECK, BST_CHECKED, 0);
  makeAdvancedControl(instance, {.text = L"入力gain", .x = 30, .y = 723, .width = 100, .height = 25});
  HWND gain = makeAdvancedControl(instance, {.cls = TRACKBAR_CLASSW, .style = kSlider, .id = kGainSlider, .x = 135, .y = 716, .width = 200, .height = 34});
  setSliderRange(gain, -12, 12);
  SendMessageW(gain, TBM_SETPOS, TRUE, settings.gainDb);
  makeAdvancedControl(instance, {.text = L"Gate", .x = 360, .y = 723, .width = 70, .height = 25});
  HWND gate = makeAdvancedControl(instance, {.cls = TRACKBAR_CLASSW, .style = kSlider, .id = kGateSlider, .x = 435, .y = 716, .width = 225, .height = 34});
  setSliderRange(gate, -70, -20);
  SendMessageW(gate, TBM_SETPOS, TRUE, settings.gateDb);
  diagnostic = makeAdvancedControl(instance, {.x = 30, .y = 767, .width = 640, .height = 145});
  LOGFONTW smaller{};
  GetObjectW(font.get(), sizeof smaller, &smaller);
  smaller.lfHeight = -14;
  diagnosticFont = Font(CreateFontIndirectW(&smaller));
  setFont(diagnostic, diagnosticFont);
  makeAdvancedControl(instance, {.cls = L"BUTTON", .style = kButton, .text = L"ログを開く", .id = kOpenLogsButton, .x = 30, .y = 915, .width = 150, .height = 32});
  makeAdvancedControl(instance, {.cls = L"BUTTON", .style = kButton, .text = L"モデルフォルダ", .id = kOpenModelsButton, .x = 195, .y = 915, .width = 180, .height = 32});
  makeAdvancedControl(instance, {.cls = L"BUTTON", .style = kCheckBox, .text = L"声の高さ調整（実験用・非推奨）", .id = kPitchCheck, .x = 30, .y = 955, .width = 400, .height = 28});
  makeAdvancedControl(instance, {.cls = L"BUTTON", .style = kButton, .text = L"標準に戻す", .id = kPitchResetButton, .x = 500, .y = 955, .width = 160, .height = 28});
  pitchLabel = makeAdvancedControl(instance, {.x = 30, .y = 988, .width = 265, .height = 25});
  HWND pitch = makeAdvancedControl(instance, {.cls = TRACKBAR_CLASSW, .style = kSlider, .id = kPitchSlider, .x = 300, .y = 985, .width = 360, .height = 32});
  setSliderRange(pitch, -30, 30);
  makeAdvancedControl(instance, {.text = L"停止中に調整。加工感・音揺れが増えます。起動時はOFF。", .x = 30, .y = 1023, .width = 640, .height = 26});
}

void registerWindowClass(HINSTANCE instance) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconGroup));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  windowClass.lpszClassName = kWindowClass;
  RegisterClassW(&windowClass);
}

std::wstring firstDisplayAdapter() {
  DISPLAY_DEVICEW device{};
  device.cb = sizeof device;
  if (!EnumDisplayDevicesW(nullptr, 0, &device, 0)) return text::kGpuUnknown;
  return device.DeviceString;
}

const wchar_t* startupStatus(bool wasCorrupt) {
  if (wasCorrupt) return text::kRecovered;
  return fs::is_regular_file(fs::status(engine.configPath)) ? text::kReady : text::kNoConversion;
}

int showCommand() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  return (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : SW_SHOWDEFAULT;
}

// The main window of an instance that runs normally: shown and not closing. A starting
// instance keeps its window hidden until it is ready.
HWND runningWindow() {
  HWND window = FindWindowW(kWindowClass, nullptr);
  if (!window || !IsWindowVisible(window) || GetPropW(window, kClosingMark)) return nullptr;
  return window;
}

// The instance that owns the mutex keeps it until its process ends. While it runs normally,
// its window comes forward and this process gives way at once; while it closes or starts,
// this process waits for it a bounded time. True once this process owns the mutex, an
// abandoned one included. Nothing here waits on the other window's thread, which may hang:
// the restore is posted, the foreground switch does not wait, and finding the window (by
// class alone) and reading its style and mark send it no message.
bool outlastOtherInstance(HANDLE mutex) {
  const ULONGLONG giveUpAt = GetTickCount64() + kInstanceGoneWaitMs;
  for (;;) {
    if (HWND running = runningWindow()) {
      ShowWindowAsync(running, SW_RESTORE);
      SetForegroundWindow(running);
      return false;
    }
    const DWORD waited = WaitForSingleObject(mutex, kInstanceLookMs);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return true;
    if (waited != WAIT_TIMEOUT || GetTickCount64() >= giveUpAt) return false;
  }
}

// True when this process should leave: another instance runs, or one that closes did not go
// in time.
bool anotherInstanceRuns(HANDLE mutex) {
  if (!mutex || GetLastError() != ERROR_ALREADY_EXISTS) return false;
  if (outlastOtherInstance(mutex)) return false;
  CloseHandle(mutex);
  return true;
}

LONG WINAPI crash(EXCEPTION_POINTERS* exception) {
  try {
    const auto code = static_cast<uint32_t>(exception->ExceptionRecord->ExceptionCode);
    tolvek::log(root, "unhandled exception=" + std::to_string(code));
  } catch (...) {
    // Nothing more can be done on a failing thread.
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

void runMessageLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(mainWindow, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void run(HINSTANCE instance, int show) {
  root = tolvek::userData();
  SetUnhandledExceptionFilter(crash);
  bool wasCorrupt = false;
  settings = tolvek::loadSettings(root / L"settings.ini", wasCorrupt);
  tolvek::log(root, "application start (native x64 MVP)");
  settings.bypass = false;
  engine.configPath = root / L"seed-vc.ini";
  gpuName = firstDisplayAdapter();

  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  SetProcessDPIAware();
  font = makeFont(-18, FW_NORMAL);
  titleFont = makeFont(-32, FW_BOLD);
  registerWindowClass(instance);
  mainWindow = CreateWindowExW(0, kWindowClass, text::kTitle, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                               CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth, kShortHeight, nullptr,
                               nullptr, instance, nullptr);
  createMainSection(instance);
  createAdvancedSection(instance);
  for (HWND window : advancedControls) ShowWindow(window, SW_HIDE);

  refresh();
  gather();
  setStatus(startupStatus(wasCorrupt));
  if (wasCorrupt) tolvek::log(root, "settings recovered");
  initialUpdateAt = GetTickCount64() + kAutomaticCheckDelayMs;
  SetTimer(mainWindow, kPollTimer, kPollMs, nullptr);
  ShowWindow(mainWindow, show);
  UpdateWindow(mainWindow);

  runMessageLoop();

  // The window and its controls are gone: the fonts go, in the order they were made.
  font = Font();
  titleFont = Font();
  diagnosticFont = Font();
  tolvek::log(root, "application exit");
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kInstanceMutex);
  if (anotherInstanceRuns(mutex)) return 0;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    run(instance, showCommand());
  } catch (...) {
    MessageBoxW(nullptr, text::kStartFailed, text::kStartFailedCaption, MB_ICONERROR | MB_OK);
    CoUninitialize();
    return 1;
  }
  CoUninitialize();
  return 0;
}
