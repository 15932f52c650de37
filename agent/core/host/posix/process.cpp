#include "core/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <optional>
#include <thread>

#include "core/base/clock.h"
#include "core/base/errors.h"

extern char** environ;

namespace holdra {

namespace {

// Children print in English whatever the agent's own locale is.
#if defined(__APPLE__)
constexpr std::string_view CHILD_LANG = "en_US.UTF-8";
#else
constexpr std::string_view CHILD_LANG = "en_US.utf8";
#endif

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw HoldraError(std::string("Cannot create a pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  auto replaced = [&](std::string_view entry) {
    if (entry.starts_with("LANG=")) return true;
    for (const auto& [name, value] : extra) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (replaced(entry)) continue;
    env.emplace_back(entry);
  }
  env.push_back("LANG=" + std::string(CHILD_LANG));
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) fail("file actions", rc);
    if (int rc = posix_spawnattr_init(&attr_); rc != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      fail("attributes", rc);
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // `in_fd` -1: standard input from /dev/null. `group` 0: a process group of
  // its own, so that a time limit also ends whatever the child started;
  // otherwise the group of an earlier stage of the same pipeline.
  void configure(int out_fd, int err_fd, int in_fd = -1, pid_t group = 0) {
    if (in_fd < 0)
      check(posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    else
      check(posix_spawn_file_actions_adddup2(&actions_, in_fd, STDIN_FILENO));
    check(posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO));
    check(posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO));
    check(posix_spawnattr_setpgroup(&attr_, group));
    // Threads of the agent may block or handle signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigmask(&attr_, &none));
    sigset_t all;
    sigfillset(&all);
    check(posix_spawnattr_setsigdefault(&attr_, &all));
    check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  static void fail(const char* what, int rc) {
    throw HoldraError(std::string("Cannot prepare the process ") + what + ": " + std::strerror(rc));
  }
  static void check(int rc) {
    if (rc != 0) fail("start", rc);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct ExitStatus {
  int code = -1;
  int signal = 0;
};

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {};
}

ExitStatus wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  return decode_status(status);
}

void kill_group(pid_t pid) {
  // The child leads its own group; fall back to the child alone if the group is gone.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Reads both pipes until end of file or the deadline, whichever comes first.
// Returns false when the deadline passed first.
bool drain(int out_fd, int err_fd, CommandResult& result, std::optional<Clock::mono_time> deadline) {
  Clock& clock = real_clock();
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  int open_count = 2;
  while (open_count > 0) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock.monotonic());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000 * 60 * 60));
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw HoldraError(std::string("Cannot read the output of a process: ") + std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

// The child closed its output but may still be running: wait for it within the deadline.
std::optional<ExitStatus> wait_until(pid_t pid, Clock::mono_time deadline) {
  Clock& clock = real_clock();
  auto pause = std::chrono::milliseconds{1};
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return ExitStatus{};
    if (clock.monotonic() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

}  // namespace

CommandResult execute_command(const std::vector<std::string>& args, const CommandOptions& options) {
  const auto& timeout = options.timeout;
  if (args.empty() || args.front().empty()) throw HoldraError("Cannot start a process: no program given");

  std::optional<Clock::mono_time> deadline;
  if (timeout) deadline = real_clock().monotonic() + *timeout;

  Pipe out = make_pipe();
  Pipe err = make_pipe();

  std::vector<std::string> argv_texts(args);
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<std::string> env_texts = child_environment(options.environment);
  std::vector<char*> envp = c_strings(env_texts);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    setup.configure(out.write.get(), err.write.get());
    int rc = ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), envp.data());
    if (rc != 0) throw HoldraError("Cannot start " + args.front() + ": " + std::strerror(rc));
  }
  out.write.reset();
  err.write.reset();

  CommandResult result;
  bool finished = false;
  try {
    finished = drain(out.read.get(), err.read.get(), result, deadline);
  } catch (...) {
    kill_group(pid);
    wait_blocking(pid);
    throw;
  }
  if (finished) {
    if (!deadline) {
      const ExitStatus status = wait_blocking(pid);
      result.exit_code = status.code;
      result.term_signal = status.signal;
      return result;
    }
    if (auto status = wait_until(pid, *deadline)) {
      result.exit_code = status->code;
      result.term_signal = status->signal;
      return result;
    }
  }
  kill_group(pid);
  wait_blocking(pid);
  result.exit_code = -1;
  result.timed_out = true;
  return result;
}

CommandResult execute_pipeline(const std::vector<std::vector<std::string>>& stages, const CommandOptions& options,
                               const std::optional<std::string>& input) {
  if (stages.empty()) throw HoldraError("Cannot start a pipeline: no program given");
  for (const auto& stage : stages) {
    if (stage.empty() || stage.front().empty()) throw HoldraError("Cannot start a pipeline: a stage has no program");
  }
  std::optional<Clock::mono_time> deadline;
  if (options.timeout) deadline = real_clock().monotonic() + *options.timeout;

  Pipe out = make_pipe();
  Pipe err = make_pipe();
  std::optional<Pipe> feed;
  if (input) feed = make_pipe();
  std::vector<std::string> env_texts = child_environment(options.environment);
  std::vector<char*> envp = c_strings(env_texts);

  std::vector<pid_t> pids;
  pid_t group = 0;
  auto end_all = [&] {
    if (group != 0) kill_group(group);
    for (pid_t pid : pids) wait_blocking(pid);
  };
  Fd previous = feed ? std::move(feed->read) : Fd();
  for (std::size_t i = 0; i < stages.size(); ++i) {
    Pipe next;
    const bool last = i + 1 == stages.size();
    if (!last) next = make_pipe();
    std::vector<std::string> argv_texts(stages[i]);
    std::vector<char*> argv = c_strings(argv_texts);
    pid_t pid = -1;
    int rc = 0;
    {
      SpawnSetup setup;
      setup.configure(last ? out.write.get() : next.write.get(), err.write.get(), previous.get(), group);
      rc = ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), envp.data());
    }
    if (rc != 0) {
      end_all();
      throw HoldraError("Cannot start " + stages[i].front() + ": " + std::strerror(rc));
    }
    if (group == 0) group = pid;
    pids.push_back(pid);
    previous = std::move(next.read);
  }
  previous.reset();
  out.write.reset();
  err.write.reset();

  // The input is written by a thread of its own while the output is read, so
  // that neither side waits for the other; a stage that stops reading early
  // ends the writing (SIGPIPE is blocked on that thread: the write fails instead).
  std::thread writer;
  if (feed) {
    writer = std::thread([fd = std::move(feed->write), &input]() mutable {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      std::string_view rest(*input);
      while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  }
  auto join_writer = [&] {
    if (writer.joinable()) writer.join();
  };

  CommandResult result;
  bool finished = false;
  try {
    finished = drain(out.read.get(), err.read.get(), result, deadline);
  } catch (...) {
    end_all();
    join_writer();
    throw;
  }
  if (finished) {
    std::vector<ExitStatus> statuses;
    for (pid_t pid : pids) {
      if (!deadline) {
        statuses.push_back(wait_blocking(pid));
        continue;
      }
      auto status = wait_until(pid, *deadline);
      if (!status) break;
      statuses.push_back(*status);
    }
    if (statuses.size() == pids.size()) {
      join_writer();
      result.exit_code = statuses.back().code;
      result.term_signal = statuses.back().signal;
      return result;
    }
    kill_group(group);
    for (std::size_t i = statuses.size(); i < pids.size(); ++i) wait_blocking(pids[i]);
  } else {
    end_all();
  }
  join_writer();
  result.exit_code = -1;
  result.timed_out = true;
  return result;
}

CommandResult execute_shell(const std::string& command_line, std::optional<std::chrono::milliseconds> timeout) {
  return execute_command({"/bin/sh", "-c", command_line}, timeout);
}

}  // namespace holdra
