/*
 * Runs an outside program on POSIX with posix_spawn: standard output and error both go to the
 * write end of one close-on-exec pipe, and standard input comes from /dev/null. After the spawn,
 * the parent closes its own write end and makes the read end non-blocking. It then loops: drain
 * what is readable, reap the child with a non-blocking waitpid, and kill it with SIGKILL once the
 * stop token or deadline is raised. Between rounds it polls for at most kCheckIntervalMs, so a
 * stop or the child's end is noticed within about that time.
 */
#include "cmd/tolvek-mic/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mic {
namespace {

// How often a running program is checked for its end and for a stop while
// no output arrives.
constexpr int kCheckIntervalMs = 10;

// Owns one descriptor and closes it on destruction or reset; -1 means none is held.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Scopes a posix_spawn file-actions object so it is destroyed on every return path of runProcess.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads what is waiting; false once the write end is closed everywhere.
bool drain(int fd, std::string& output) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // read gives 0 at end of file and -1 with EAGAIN when the non-blocking pipe is only empty for
    // now, so only EAGAIN keeps the pipe open; any other read error also counts as closed.
    return got < 0 && errno == EAGAIN;
  }
}

int millisecondsUntil(Clock::time_point deadline) {
  // Rounds the time left up, so a deadline 3.2 ms away gives 4 rather than 3, then clamps it to
  // 0..10; with no deadline the wait is still 10 ms.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kCheckIntervalMs));
}

std::string exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  // A child ended by a signal is described by strsignal's text instead of an exit code.
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "exit status unknown";
}

}  // namespace

ProcessRun runProcess(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::filesystem::path& workingDirectory,
                      const Cancellation& cancel) {
  ProcessRun run;
  // A cancellation that is already raised starts nothing, so no child is created only to be killed
  // at once.
  if (cancel.stop.StopRequested() || Clock::now() >= cancel.deadline) {
    run.error = "not started: already cancelled";
    return run;
  }
  int ends[2];
  // O_CLOEXEC keeps both ends out of other programs; the dup2 actions below still give the child
  // its own copies as descriptors 1 and 2.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return run;
  }
  Fd readEnd(ends[0]), writeEnd(ends[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Output and error share one pipe, so run.output holds them interleaved in the order written.
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
  if (!workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str());
  }

  // Absolute: the working directory is changed before the program is looked up.
  std::error_code ignored;
  std::string programText = std::filesystem::absolute(program, ignored).string();
  // posix_spawn takes char* pointers, so the arguments are copied into strings this function owns;
  // argv[0] is the absolute program path.
  std::vector<std::string> copies(arguments);
  std::vector<char*> argv{programText.data()};
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, programText.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (spawned != 0) {
    run.error = "cannot start " + program.string() + ": " + std::strerror(spawned);
    return run;
  }
  writeEnd.reset();  // the program now holds the only write end
  // Non-blocking, so drain returns when the pipe is empty instead of waiting for the child's next
  // write.
  fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  bool open = true;
  int status = 0;
  for (;;) {
    // Draining before the exit check keeps the pipe from filling; a full pipe would block the
    // child's writes, and the child could never end.
    if (open) open = drain(readEnd.get(), run.output);
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    bool stopped = cancel.stop.StopRequested();
    if (stopped || Clock::now() >= cancel.deadline) {
      // SIGKILL cannot be caught or ignored; the blocking waitpid then reaps the child, so no
      // zombie is left.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (open) drain(readEnd.get(), run.output);
      run.error = stopped ? "killed: stopped" : "killed: time limit reached";
      return run;
    }
    pollfd watch{readEnd.get(), POLLIN, 0};
    int timeout = millisecondsUntil(cancel.deadline);
    if (open) {
      // poll wakes early when output arrives; its result is unchecked because the next round looks
      // at both the pipe and the child again.
      poll(&watch, 1, timeout);
    } else {
      // With the pipe at end of file the child may still be running, so this call only sleeps
      // until the next check.
      poll(nullptr, 0, timeout);
    }
  }
  // Picks up output written just before the exit that waitpid has already seen.
  if (open) drain(readEnd.get(), run.output);
  run.error = exitError(status);
  return run;
}

std::filesystem::path environmentPath(const char* name) {
  // An unset variable and one set to the empty string both give an empty path.
  const char* value = std::getenv(name);
  return value ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace mic
