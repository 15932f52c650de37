#pragma once
// One remote task from the server: its module downloaded and checked against
// the hash the server signed with its key, run in the script host, and its
// states reported (pending and running at once, then failed or done).
//
// The module is checked and run from the same bytes in memory: it is never
// written to disk, so nobody else on the computer can put another module in
// its place between the check and the run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace holdra {

using json = nlohmann::ordered_json;

class HoldraAPI;
class HoldraConfig;
class Logger;

// Task states (the integers the server knows).
inline constexpr int TASK_PENDING = 1;
inline constexpr int TASK_RUNNING = 2;
inline constexpr int TASK_FAILED = 3;
inline constexpr int TASK_DONE = 4;

// The module name tasks run under.
inline constexpr const char* TASK_MODULE_NAME = "task_module";
// The largest module taken, and the longest its download may take.
inline constexpr std::uint64_t MAX_TASK_MODULE_BYTES = std::uint64_t{16} << 20;
inline constexpr std::chrono::minutes TASK_DOWNLOAD_DEADLINE{10};

inline constexpr const char* TASK_DOWNLOAD_FAILED = "Download failed! content or secret_key has changed";

class TaskRunner {
 public:
  // `run_doctor` runs the agent doctor and gives its report (the module's
  // run_doctor); none: a module calling it gets an error.
  TaskRunner(HoldraAPI& api, const HoldraConfig& config, const std::string& log_name, json task,
             std::function<json()> run_doctor = nullptr);

  // The whole life of the task; never throws.
  void start();

  // What the run left for the server; none before the run.
  const std::optional<std::string>& stdout_text() const { return stdout_; }
  const std::optional<std::string>& stderr_text() const { return stderr_; }

 private:
  bool run_task();
  // The module's verified bytes. Throws HoldraError.
  std::string download_and_verify();
  void verify(const std::string& body);
  void notify(int status);
  json call(const std::string& name, const json& args);
  std::string name() const;
  std::string params_shown() const;

  HoldraAPI& api_;
  const HoldraConfig& config_;
  std::shared_ptr<Logger> log_;
  json task_;
  std::function<json()> run_doctor_;
  std::optional<std::string> stdout_;
  std::optional<std::string> stderr_;
};

}  // namespace holdra
