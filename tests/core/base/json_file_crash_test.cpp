// A writer killed at a random instant must leave a file the reader can read,
// holding one of the documents that were being written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/clock.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

namespace fs = std::filesystem;

constexpr int KILLS = 250;

// The files live in memory when the machine offers it: a write there costs well
// under a millisecond instead of several disk flushes, so the kills spread over
// every step of the writes rather than piling up behind the flushes. A process
// kill leaves the page cache as it is either way, so what is tested is the same.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
      std::string tmpl = "/dev/shm/holdra-crash-XXXXXX";
      if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    if (path_.empty()) {
      fallback_.emplace();
      path_ = fallback_->path();
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!fallback_) fs::remove_all(path_, ec);
  }
  fs::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  fs::path path_;
  std::optional<testing::TempDir> fallback_;
};

json make_content(const std::string& tag, int entries) {
  json doc = json::object();
  for (int i = 0; i < entries; ++i)
    doc[tag + "_" + std::to_string(i)] = json::object({{"index", i}, {"text", std::string(40, 'a' + i % 26)}});
  return doc;
}

// Writes both files over and over, alternating the two documents, until killed.
[[noreturn]] void run_writer(const fs::path& rotating, const fs::path& plain, const json& first, const json& second,
                             int ready_fd, bool plain_first) {
  set_root_level(LogLevel::CRITICAL);
  try {
    char byte = 1;
    if (::write(ready_fd, &byte, 1) != 1) ::_exit(2);
    for (unsigned i = 0;; ++i) {
      const json& content = i % 2 ? first : second;
      if (plain_first) write_json_file(plain, content, false, false);
      write_json_file(rotating, content);
      if (!plain_first) write_json_file(plain, content, false, false);
    }
  } catch (...) {
  }
  ::_exit(3);
}

TEST(JsonFileCrash, KilledWriterAlwaysLeavesAReadableDocument) {
  ScratchDir dir;
  const auto rotating = dir / "rotating.json";
  const auto plain = dir / "plain.json";
  // Different sizes, so that a torn or mixed file cannot pass for either.
  const json first = make_content("first", 120);
  const json second = make_content("second", 30);
  const auto start = real_clock().monotonic();
  write_json_file(rotating, first);
  write_json_file(plain, first, false, false);
  const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(real_clock().monotonic() - start);

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Log-uniform delays from a microsecond to about two write cycles (as long
  // as one cycle took here): the kills land anywhere in the writes, from their
  // first system call to their last, with the early instants well covered.
  const double longest = std::clamp(2.0 * static_cast<double>(cycle.count()), 2000.0, 100000.0);
  std::uniform_real_distribution<double> log_delay(0.0, std::log(longest));

  for (int round = 0; round < KILLS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      run_writer(rotating, plain, first, second, ready[1], round % 2 == 1);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // Not a wait for anything: only the choice of the instant of the kill, finer
    // than the Clock's milliseconds.
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(std::exp(log_delay(rng)))));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped by itself: " << status;

    // The stricter of the readers' modes for the rotating file: backup only.
    auto from_rotating = read_json_file(rotating, false, true);
    ASSERT_TRUE(from_rotating.has_value());
    ASSERT_TRUE(*from_rotating == first || *from_rotating == second);
    auto from_plain = read_json_file(plain, false, false);
    ASSERT_TRUE(from_plain.has_value());
    ASSERT_TRUE(*from_plain == first || *from_plain == second);
  }
}

}  // namespace
}  // namespace holdra
