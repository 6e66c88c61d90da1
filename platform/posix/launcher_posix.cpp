/*
 * Starts programs and hands other files to the desktop. launch decides the route: URL-like texts
 * and files that are not executable go to xdg-open through openWithDesktop, while executables,
 * named by path or found on PATH, are spawned directly with words from splitWords and no shell.
 * open lets a detached thread reap the child, start wraps it in PosixStartedProgram, whose own
 * thread records the exit status and calls a registered callback. kLaunchNoHandle marks a desktop
 * hand-over; open reports it as kLaunchStarted, start returns no program for it. quoteParameter
 * writes text that splitWords reads back as one word.
 */
#include "platform/posix/launcher_posix.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/launcher.h"
#include "platform/posix/spawn_posix.h"
#include "platform/system.h"

namespace saalwacht::platform::posix {

std::optional<std::vector<std::string>> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    // A backslash as the very last character is dropped.
    if (c == '\\') {
      if (i + 1 < text.size()) word += text[++i];
    } else if (c == '\'') {
      // Nothing escapes inside single quotes; the text up to the next ' is copied as it stands.
      const auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // Inside double quotes a backslash is kept unless it stands before ", \, $ or `, so "\n"
        // stays backslash and n.
        if (text[j] == '\\' && j + 1 < text.size() && std::string_view("\"\\$`").find(text[j + 1]) != std::string_view::npos) {
          ++j;
        }
        word += text[j];
      }
      // No closing double quote: the whole text is refused.
      if (j >= text.size()) return std::nullopt;
      i = j;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// An empty PATH entry, including a leading or trailing colon, means the current folder; the loop
// runs while start <= size so a trailing one is seen. "/bin:" checks /bin, then ".". Unset PATH
// falls back to three standard folders.
std::optional<std::filesystem::path> findOnPath(const std::string& name) {
  const auto path = environmentValue("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find(':', start), path.size());
    const std::filesystem::path dir = end == start ? std::filesystem::path(".") : std::filesystem::path(path.substr(start, end - start));
    const std::filesystem::path candidate = dir / name;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

// True when the text before the first colon is at least two characters of letters, digits, '+',
// '-' or '.': "ab:c" is taken, "a:b" and "/x:y" are not.
bool looksLikeUrl(const std::string& file) {
  const auto colon = file.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = file[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Maps the errno of a failed start to a launch result; any other error gives 0.
int resultOfExecError(int error) {
  switch (error) {
    case ENOENT: return kLaunchFileNotFound;
    case ENOTDIR: return kLaunchPathNotFound;
    case EACCES:
    case EPERM: return kLaunchAccessDenied;
    case ENOEXEC: return kLaunchBadFormat;
    default: return 0;
  }
}

// The started program is not ours to wait for; one thread per program collects
// its exit so that it never lingers as a zombie.
void collectLater(std::unique_ptr<ChildProcess> child) {
  // Only the process id goes into the thread, so the ChildProcess object is released when this
  // function returns while the wait goes on.
  std::thread([pid = child->pid()] { ::waitpid(pid, nullptr, 0); }).detach();
}

// A started program: a thread of its own waits for it and collects its exit,
// so it never lingers as a zombie and its status is known.
class PosixStartedProgram final : public StartedProgram {
 public:
  // The waiting thread shares State through shared_ptr and owns the child, so both outlive this
  // object; EINTR only repeats the wait.
  explicit PosixStartedProgram(std::unique_ptr<ChildProcess> child)
      : pid_(child->pid()), state_(std::make_shared<State>()) {
    std::thread([state = state_, child = std::shared_ptr<ChildProcess>(std::move(child))] {
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(child->pid(), &status, 0);
      } while (got < 0 && errno == EINTR);
      // A normal exit gives its code, otherwise 128 plus the signal number: SIGKILL (9) gives 137.
      const int code = got == child->pid() && WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::lock_guard lock(state->mutex);
      state->status = code;
      // Called at most once, under the mutex, then cleared.
      if (state->onExit) state->onExit(code);
      state->onExit = nullptr;
    }).detach();
  }
  // A later exit then calls nothing, while the status is still recorded in the shared state.
  ~PosixStartedProgram() override {
    std::lock_guard lock(state_->mutex);
    state_->onExit = nullptr;
  }

  std::optional<int> exitStatus() override {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }
  // When the exit is already known the callback runs at once on the caller's thread, under the
  // mutex; otherwise it replaces any callback registered before.
  void onExit(std::function<void(int)> onExit) override {
    std::lock_guard lock(state_->mutex);
    if (state_->status) {
      onExit(*state_->status);
    } else {
      state_->onExit = std::move(onExit);
    }
  }
  // The program leads a process group of its own (spawn() gives it a
  // session); what it started without leaving that group ends with it.
  void requestEnd() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }

 private:
  struct State {
    std::mutex mutex;
    std::optional<int> status;
    std::function<void(int)> onExit;
  };
  // The whole process group is signalled first (negative id); if that fails, the single process.
  void signal(int sig) {
    std::lock_guard lock(state_->mutex);
    // Not yet collected, so the id is still this program's.
    if (state_->status) return;
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
  }

  pid_t pid_;
  std::shared_ptr<State> state_;
};

class PosixProgramLauncher : public ProgramLauncher {
 public:
  // A desktop hand-over counts as started here, since no child is waited for.
  int open(const std::string& file, const std::string& parameters) override {
    int result = 0;
    auto child = launch(file, parameters, result);
    if (child) collectLater(std::move(child));
    return result == kLaunchNoHandle ? kLaunchStarted : result;
  }

  std::unique_ptr<StartedProgram> start(const std::string& file, const std::string& parameters,
                                        int& result) override {
    auto child = launch(file, parameters, result);
    if (!child) return nullptr;
    return std::make_unique<PosixStartedProgram>(std::move(child));
  }

 private:
  // An executable is started and its child returned; anything else goes to
  // the desktop's handler (result kLaunchNoHandle when it took it).
  std::unique_ptr<ChildProcess> launch(const std::string& file, const std::string& parameters, int& result) {
    // Preset so every early return without a child reports a missing file unless set otherwise.
    result = kLaunchFileNotFound;
    if (file.empty()) return nullptr;
    if (looksLikeUrl(file)) return desktop(file, result);

    std::optional<fs::path> target;
    // A name with a slash is taken as given; when it does not exist, a missing parent folder gives
    // the path result instead of the file one.
    if (file.find('/') != std::string::npos) {
      std::error_code error;
      if (fs::exists(file, error)) {
        target = fs::path(file);
      } else {
        const auto parent = fs::path(file).parent_path();
        result = parent.empty() || fs::is_directory(parent, error) ? kLaunchFileNotFound : kLaunchPathNotFound;
        return nullptr;
      }
    } else {
      // A bare name is searched on PATH first and only then relative to the current folder.
      target = findOnPath(file);
      std::error_code error;
      if (!target && fs::exists(file, error)) target = fs::absolute(file);
      if (!target) return nullptr;
    }

    std::error_code error;
    const bool executable = fs::is_regular_file(*target, error) && ::access(target->c_str(), X_OK) == 0;
    // Exists but cannot be executed: it goes to the desktop's handler.
    if (!executable) return desktop(target->string(), result);

    const auto words = splitWords(parameters);
    result = 0;
    // An unterminated quote leaves result 0 and no child.
    if (!words) return nullptr;
    auto child = spawn({*target, *words, std::nullopt, std::nullopt});
    if (!child) {
      // spawn leaves the start error in errno, which becomes the launch result.
      result = resultOfExecError(errno);
      return nullptr;
    }
    result = kLaunchStarted;
    return child;
  }

  // Never gives a child; a successful hand-over is reported as kLaunchNoHandle.
  static std::unique_ptr<ChildProcess> desktop(const std::string& file, int& result) {
    result = openWithDesktop(file);
    if (result == kLaunchStarted) result = kLaunchNoHandle;
    return nullptr;
  }

 private:
  // Documents, folders and web addresses go to the desktop's handler.
  static int openWithDesktop(const std::string& file) {
    const auto opener = findOnPath("xdg-open");
    if (!opener) return kLaunchNoAssociation;
    auto child = spawn({*opener, {file}, std::nullopt, std::nullopt});
    if (!child) return kLaunchNoAssociation;
    // xdg-open returns quickly when it has handed the file over; its exit code
    // tells a missing file or handler apart. A handler that keeps it waiting
    // counts as started.
    if (child->waitForExit(std::chrono::seconds(3))) {
      int status = 0;
      if (::waitpid(child->pid(), &status, 0) == child->pid() && WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
          case 0: return kLaunchStarted;
          case 2: return kLaunchFileNotFound;
          case 3: return kLaunchNoAssociation;
          default: return 0;
        }
      }
      // Ended but not collected here or not a normal exit: counted as started.
      return kLaunchStarted;
    }
    collectLater(std::move(child));
    return kLaunchStarted;
  }
};

}  // namespace
}  // namespace saalwacht::platform::posix

namespace saalwacht::platform {

// A non-empty word without blanks, quotes, backslash, $ or ` stays as it is; anything else is
// wrapped in single quotes with each ' written as '\''. it's becomes 'it'\''s', which splitWords
// joins back into it's; empty text becomes ''.
std::string quoteParameter(const std::string& text) {
  if (!text.empty() && text.find_first_of(" \t\r\n'\"\\$`") == std::string::npos) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Each call gives a new launcher; it keeps no state between launches.
std::unique_ptr<ProgramLauncher> createProgramLauncher() {
  return std::make_unique<posix::PosixProgramLauncher>();
}

}  // namespace saalwacht::platform
