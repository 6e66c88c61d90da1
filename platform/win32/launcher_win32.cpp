/*
 * Starts programs and documents through the Windows shell. ShellProgramLauncher's start and open
 * each switch off WOW64 file system redirection for the call and launch nothing if that fails.
 * start keeps the new process's handle in a Win32StartedProgram. A detached thread of that object
 * waits on the handle, records the exit code and calls the exit callback. quoteParameter builds
 * one command-line argument that splits back into the same text.
 */
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <mutex>
#include <thread>

#include "platform/launcher.h"
#include "platform/win32/wide.h"

namespace saalwacht::platform {

namespace {

// A 32-bit build on 64-bit Windows sees System32 redirected; programs named
// by the configuration are meant as the teacher sees them, so redirection is
// off around the launch. A 64-bit process is never redirected: nothing to do.
class Wow64RedirectionOff {
 public:
  Wow64RedirectionOff() {
    BOOL wow64 = FALSE;
    using IsWow64 = BOOL(WINAPI*)(HANDLE, PBOOL);
    using Disable = BOOL(WINAPI*)(PVOID*);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto isWow64 = reinterpret_cast<IsWow64>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process")));
    // Without IsWow64Process, or outside WOW64, nothing is switched and failed() stays false.
    if (!isWow64 || !isWow64(::GetCurrentProcess(), &wow64) || !wow64) return;
    const auto disable = reinterpret_cast<Disable>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "Wow64DisableWow64FsRedirection")));
    switched_ = disable && disable(&previous_);
    failed_ = !switched_;
  }
  ~Wow64RedirectionOff() {
    if (!switched_) return;
    using Revert = BOOL(WINAPI*)(PVOID);
    const auto revert = reinterpret_cast<Revert>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "Wow64RevertWow64FsRedirection")));
    if (revert) revert(previous_);
  }
  Wow64RedirectionOff(const Wow64RedirectionOff&) = delete;
  Wow64RedirectionOff& operator=(const Wow64RedirectionOff&) = delete;

  bool failed() const { return failed_; }

 private:
  PVOID previous_ = nullptr;
  bool switched_ = false;
  bool failed_ = false;
};

// A started program, followed through its process handle: a thread of its
// own waits on the handle and reads the exit code.
class Win32StartedProgram final : public StartedProgram {
 public:
  // The state is shared with the waiting thread, so that thread may outlive this object and keeps
  // the process handle until the process ends.
  explicit Win32StartedProgram(HANDLE process) : state_(std::make_shared<State>()) {
    state_->process.reset(process);
    std::thread([state = state_] {
      ::WaitForSingleObject(state->process.get(), INFINITE);
      DWORD code = 1;
      // An exit code that cannot be read counts as 1.
      if (!::GetExitCodeProcess(state->process.get(), &code)) code = 1;
      std::lock_guard lock(state->mutex);
      state->status = static_cast<int>(code);
      if (state->onExit) state->onExit(static_cast<int>(code));
      state->onExit = nullptr;
    }).detach();
  }
  ~Win32StartedProgram() override {
    // Clearing the callback under the lock means it is never called once this object is gone, even
    // while the thread still waits.
    std::lock_guard lock(state_->mutex);
    state_->onExit = nullptr;
  }

  std::optional<int> exitStatus() override {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }
  void onExit(std::function<void(int)> onExit) override {
    std::lock_guard lock(state_->mutex);
    // Once the exit is known, the callback runs at once on the caller's thread, under the lock;
    // before that it is stored and run on the waiting thread.
    if (state_->status) {
      onExit(*state_->status);
    } else {
      state_->onExit = std::move(onExit);
    }
  }
  // Windows programs have no terminate request that every program honours.
  void requestEnd() override { kill(); }
  void kill() override {
    std::lock_guard lock(state_->mutex);
    // Does nothing once the exit is recorded; a killed process ends with exit code 1.
    if (!state_->status) ::TerminateProcess(state_->process.get(), 1);
  }

 private:
  struct State {
    std::mutex mutex;
    win32::UniqueHandle process;
    std::optional<int> status;
    std::function<void(int)> onExit;
  };
  std::shared_ptr<State> state_;
};

class ShellProgramLauncher final : public ProgramLauncher {
 public:
  std::unique_ptr<StartedProgram> start(const std::string& file, const std::string& parameters,
                                        int& result) override {
    const Wow64RedirectionOff redirection;
    // Stays kLaunchNotAttempted when redirection could not be switched off.
    result = kLaunchNotAttempted;
    if (redirection.failed()) return nullptr;
    const std::wstring wideFile = win32::widen(file);
    const std::wstring wideParameters = win32::widen(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS returns the process handle in hProcess, NOASYNC lets the launch finish before
    // the call returns, and FLAG_NO_UI shows no error dialogs.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = wideFile.c_str();
    info.lpParameters = wideParameters.empty() ? nullptr : wideParameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
      const auto code = reinterpret_cast<INT_PTR>(info.hInstApp);
      // hInstApp holds a shell error code from 1 to 32; anything else becomes 0.
      result = code > 0 && code <= 32 ? static_cast<int>(code) : 0;
      return nullptr;
    }
    // The shell can succeed without giving a process handle, and then there is nothing to follow.
    if (!info.hProcess) {
      result = kLaunchNoHandle;
      return nullptr;
    }
    result = kLaunchStarted;
    return std::make_unique<Win32StartedProgram>(info.hProcess);
  }

  int open(const std::string& file, const std::string& parameters) override {
    const Wow64RedirectionOff redirection;
    if (redirection.failed()) return kLaunchNotAttempted;
    const std::wstring wideFile = win32::widen(file);
    const std::wstring wideParameters = win32::widen(parameters);
    const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
        nullptr, L"open", wideFile.c_str(), wideParameters.empty() ? nullptr : wideParameters.c_str(), nullptr,
        SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32 and an error code otherwise.
    return result > 32 ? kLaunchStarted : static_cast<int>(result);
  }
};

}  // namespace

// The rules programs use to split their command line (CommandLineToArgvW):
// quotes group, a backslash is literal unless it precedes a quote.
std::string quoteParameter(const std::string& text) {
  // A nonempty argument without a blank, tab, newline, vertical tab or quote is passed unchanged;
  // the empty one becomes "".
  if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string::npos) return text;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote, so a\"b becomes
      // "a\\\"b".
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::unique_ptr<ProgramLauncher> createProgramLauncher() { return std::make_unique<ShellProgramLauncher>(); }

}  // namespace saalwacht::platform
