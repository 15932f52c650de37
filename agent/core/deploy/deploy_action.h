#pragma once
// One deployment action and one package of them: the encrypted archive's
// download and checks, the run of its script in the embedded interpreter, and
// every state change, saved to var/action_{unique name}.json before it is
// reported (so that a report that does not reach the server is sent again
// later, and an action interrupted by a restart is failed afterwards).
//
// An action's archive is one Fernet token (under the secret key) of a zip
// whose root holds main.py and any helper modules, each itself a Fernet token
// of Python source. Before anything is unpacked, every entry of the zip is
// checked: one that would land outside the unpacking folder (an absolute path,
// a ".." part, a drive prefix) or is a link makes the whole archive refused
// (EXTERNAL FAIL, code 2, "Aborted: ..."): nothing is written and nothing runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;

class CommandRunner;
class HoldraAPI;
class HoldraConfig;
class Logger;

// Action states (the integers the server knows).
inline constexpr int AGENT_YET_TO_CONTACT = 0;
inline constexpr int AGENT_READY = 1;
inline constexpr int AGENT_EXTERNAL_FAIL = 2;
inline constexpr int AGENT_RUNNING = 3;
inline constexpr int AGENT_SUCCESS = 4;
inline constexpr int AGENT_FAIL = 5;
inline constexpr int SERVER_ACTION_TIMEOUT = 6;
// "YET TO CONTACT", "READY", ...; "UNKNOWN" for any other value.
std::string_view action_state_text(int state);
bool is_starting_state(int state);  // YET TO CONTACT, READY
bool is_failed_state(int state);    // FAIL, EXTERNAL FAIL, SERVER ACTION TIMEOUT
bool is_finished_state(int state);  // SUCCESS, FAIL, EXTERNAL FAIL

// What an action does when it fails.
inline constexpr int ACTION_STOP_IF_ERROR = 0;
inline constexpr int ACTION_CONTINUE_IF_ERROR = 1;

// "external_fail_code" values.
inline constexpr int AGENT_EXTERNAL_FAIL_BY_TIMEOUT = 1;
inline constexpr int AGENT_EXTERNAL_FAIL_BY_HASH_ERROR = 2;
inline constexpr int AGENT_EXTERNAL_FAIL_BY_REBOOT = 3;
inline constexpr int AGENT_EXTERNAL_FAIL_BY_UNKNOWN_ERROR = 4;

// Internal error codes of a script run.
inline constexpr int ACTION_RUNNER_GENERAL_ERROR = -1;
inline constexpr int ACTION_RUNNER_TIMEOUT_ERROR = -2;

inline constexpr int MAX_RENOTIFIES = 8;

// The largest action archive taken, and the longest its download may take.
inline constexpr std::uint64_t MAX_ACTION_ARCHIVE_BYTES = std::uint64_t{512} << 20;
inline constexpr std::chrono::hours ACTION_DOWNLOAD_DEADLINE{1};

// installation directory / "deployment_temp", and its main module.
std::filesystem::path temp_deployment_folder(const std::filesystem::path& app_path);
std::filesystem::path temp_deployment_main_path(const std::filesystem::path& app_path);

// The action archive holds an entry that would be written outside its folder,
// or a link.
class UnsafeArchiveError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// The archive failed its hash check or did not decrypt right before its run.
class ActionHashError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// A saved action (var/action_*.json) that contradicts what its ids give: it is
// not loaded.
class DamagedActionStateError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// Unpacks the zip at `archive` into `dir` (created when missing). Every entry
// is checked first; an unsafe one (UnsafeArchiveError) leaves `dir` untouched.
// Throws FileError when the zip cannot be read or a file written.
void unpack_action_archive(const std::filesystem::path& archive, const std::filesystem::path& dir);

// Whether a zip entry name stays inside the folder it is unpacked into: a
// relative path without ".." parts, drive prefixes or backslashes.
bool is_safe_entry_name(std::string_view name);

// "2024-05-01 13:45:10", with ".%06d" microseconds when they are not zero.
std::string deploy_report_time(Clock::wall_time t);

// What every action of a process shares.
struct DeployContext {
  std::filesystem::path app_path;
  HoldraAPI& api;
  Clock& clock;
  CommandRunner& commands;
  // The agent-side limit of one script.
  std::chrono::milliseconds script_time_limit = std::chrono::hours{3};
  // Told after each step of a pass that may take long (a report, a download,
  // a script run), so that the service's watchdog sees a pass that moves
  // however many actions it runs. Optional.
  std::function<void()> progress = nullptr;
  void moved() const {
    if (progress) progress();
  }
  std::filesystem::path var() const { return app_path / "var"; }
  std::filesystem::path temp_folder() const { return temp_deployment_folder(app_path); }
};

// The deployment log ("software-deployment", with its own file).
std::shared_ptr<Logger> deployment_logger();

class DeployAction {
 public:
  // From one element of the verified list with "agent_uuid" added, or from
  // its state file. Throws HoldraError when a required key is missing or an id
  // is not plain. The archive's path is always deployment_temp/action_{unique
  // name}.zip: a "local_path" in `data` is not taken.
  DeployAction(json data, DeployContext& context);

  // Download, hash check, READY report; false when the action cannot run.
  bool prepare_to_be_run();
  void run(const HoldraConfig* agent_config = nullptr);
  void notify(int status, const std::string& message = "", std::optional<int> external_fail = std::nullopt);
  void manage_reload(bool must_finish_running = false);
  bool should_continue_after() const;
  void cleanup_files();
  void cleanup_state_files();
  void save_current_state_to_disk();
  std::string get_action_unique_name() const;
  std::string get_action_readable_name() const;
  std::string parameters() const;
  void set_parameters(const std::string& parameters);

  // Throws FileError when the file cannot be read, DamagedActionStateError when
  // its "local_path" is not the archive path the ids give.
  static std::unique_ptr<DeployAction> load_from_disk(const std::filesystem::path& path, DeployContext& context);
  // Every var/action_*.json, in directory order; a file that cannot be read
  // is logged and left alone.
  static std::vector<std::unique_ptr<DeployAction>> load_old_actions(DeployContext& context);

  // The record as saved (the keys of the state file).
  const json& data() const { return data_; }
  int status() const;
  bool can_continue() const;
  void set_can_continue(bool value);
  // A state the server already knows (it closed the action): not reported.
  void set_status_locally(int status);
  // "{the action's ids} - {message}", the form of every line about it.
  std::string prefixed(std::string_view message) const;
  json order() const;
  json package_execution_id() const;
  int behavior() const;
  std::filesystem::path local_path() const { return local_path_; }
  std::filesystem::path state_file() const;
  bool validate_hashes();
  bool zip_is_correctly_decrypted();
  void notify_incorrect_hash_error();

 private:
  void download_file();
  void notify_download_error();
  void log(int level, std::string_view message) const;

  json data_;
  DeployContext& context_;
  std::shared_ptr<Logger> log_;
  std::filesystem::path local_path_;
  std::optional<Clock::wall_time> start_date_;
  std::optional<Clock::wall_time> finish_date_;
};

// The script side of one action run: the tool object's calls and values.
struct ActionRunResult {
  json return_code;  // null when none came back
  std::string stdout_text;
  std::string stderr_text;
  int internal_error = 0;
};

class ActionRunner {
 public:
  // `action`, when given, is checked (hash, decryption) before the run.
  ActionRunner(std::filesystem::path action_path, DeployContext& context, DeployAction* action,
               const HoldraConfig* agent_config);
  // Throws ActionHashError (checks before the run) and UnsafeArchiveError or
  // FileError (unpacking); a failure of the script itself is a result.
  ActionRunResult run();

 private:
  json call(const std::string& name, const json& args);
  json api_values() const;

  std::filesystem::path action_path_;
  DeployContext& context_;
  DeployAction* action_;
  const HoldraConfig* agent_config_;
  std::shared_ptr<Logger> log_;
};

class Package {
 public:
  explicit Package(std::vector<std::unique_ptr<DeployAction>> actions);
  // False when one failed: the others were failed too and nothing will run.
  bool prepare_actions();
  void run_actions(const HoldraConfig* config);
  void fail_actions_by_hash(const DeployAction& failed_action);
  void fail_actions_by_server_timeout(const DeployAction& failed_action);
  const std::vector<std::unique_ptr<DeployAction>>& actions() const { return actions_; }

 private:
  std::vector<std::unique_ptr<DeployAction>> actions_;
  std::vector<DeployAction*> to_run_;
  std::shared_ptr<Logger> log_;
};

}  // namespace holdra
