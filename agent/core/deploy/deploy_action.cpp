#include "core/deploy/deploy_action.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "core/base/archive.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/digest.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/process.h"
#include "core/base/server_utils.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/python/python_host.h"
#include "core/server/holdraapi.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

// The keys of a state file, in the order they are written.
const std::vector<std::string> kStateKeys = {
    "agent_uuid",    "file_to_download", "plan_name",         "package_name",       "action_name",
    "device_plan_execution", "package_execution", "id",       "parameters",         "hash",
    "return_code",   "success_codes",    "external_fail_code", "stdout",            "stderr",
    "server_updated", "status",          "order",             "behavior",           "last_updated",
    "start_date_saved", "finish_date_saved", "can_continue",  "notification_attempts", "local_path"};

std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  return value.dump();
}

std::optional<Clock::wall_time> saved_date(const json& value) {
  if (!value.is_string()) return std::nullopt;
  try {
    return format_str_to_datetime(value.get<std::string>());
  } catch (const DateFormatError&) {
    return std::nullopt;
  }
}

json saved_text(const std::optional<Clock::wall_time>& t) { return t ? json(get_fmt_datetime(*t)) : json(nullptr); }

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A token read from a file, without the line end a writer may have added.
std::string normalised_token(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Without surrounding white space, in lower case (a hex digest as sent).
std::string normalised_hex(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  std::string out(text.substr(begin, end - begin + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

LogLevel level_named(const json& name) {
  if (name.is_string()) {
    if (auto level = log_level_from_name(name.get<std::string>())) return *level;
  }
  return LogLevel::INFO;
}

}  // namespace

std::string_view action_state_text(int state) {
  switch (state) {
    case AGENT_YET_TO_CONTACT: return "YET TO CONTACT";
    case AGENT_READY: return "READY";
    case AGENT_EXTERNAL_FAIL: return "EXTERNAL FAIL";
    case AGENT_RUNNING: return "RUNNING";
    case AGENT_SUCCESS: return "SUCCESS";
    case AGENT_FAIL: return "FAIL";
    case SERVER_ACTION_TIMEOUT: return "SERVER ACTION TIMEOUT";
  }
  return "UNKNOWN";
}

bool is_starting_state(int state) { return state == AGENT_YET_TO_CONTACT || state == AGENT_READY; }
bool is_failed_state(int state) {
  return state == AGENT_FAIL || state == AGENT_EXTERNAL_FAIL || state == SERVER_ACTION_TIMEOUT;
}
bool is_finished_state(int state) {
  return state == AGENT_SUCCESS || state == AGENT_FAIL || state == AGENT_EXTERNAL_FAIL;
}

fs::path temp_deployment_folder(const fs::path& app_path) { return app_path / DEPLOYMENT_TEMP_DIR_NAME; }
fs::path temp_deployment_main_path(const fs::path& app_path) { return temp_deployment_folder(app_path) / "main.py"; }

std::shared_ptr<Logger> deployment_logger() { return get_logger(DEPLOYMENT_LOG_NAME, true); }

std::string deploy_report_time(Clock::wall_time t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - seconds).count();
  std::string text = get_fmt_datetime(seconds);  // %Y%m%d-%H%M%S
  text = fmt::format("{}-{}-{} {}:{}:{}", text.substr(0, 4), text.substr(4, 2), text.substr(6, 2), text.substr(9, 2),
                     text.substr(11, 2), text.substr(13, 2));
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  return text;
}

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive
  if (name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

void unpack_action_archive(const fs::path& archive, const fs::path& dir) {
  int error = 0;
  zip_t* zip = zip_open(archive.string().c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) throw FileError(fmt::format("cannot open the action archive (libzip error {})", error));
  struct Closer {
    zip_t* zip;
    ~Closer() { zip_discard(zip); }
  } closer{zip};
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  struct Entry {
    zip_uint64_t index;
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw FileError("cannot read the action archive's entries");
    const std::string name(raw);
    if (!is_safe_entry_name(name)) throw UnsafeArchiveError(fmt::format("unsafe path '{}'", name));
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      // The file type bits of a Unix mode (the same on every system the zip comes from).
      constexpr unsigned kType = 0170000, kLink = 0120000, kRegular = 0100000, kFolder = 0040000;
      const unsigned type = (attributes >> 16) & kType;
      if (type == kLink) throw UnsafeArchiveError(fmt::format("link '{}'", name));
      if (type != 0 && type != kRegular && type != kFolder)
        throw UnsafeArchiveError(fmt::format("special file '{}'", name));
    }
    entries.push_back({static_cast<zip_uint64_t>(i), name, name.back() == '/'});
  }
  fs::create_directories(dir);
  for (const auto& entry : entries) {
    const fs::path target = dir / fs::path(entry.name).relative_path();
    if (entry.is_dir) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    zip_file_t* file = zip_fopen_index(zip, entry.index, 0);
    if (file == nullptr) throw FileError(fmt::format("cannot read '{}' in the action archive", entry.name));
    std::string content;
    char buffer[65536];
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    zip_fclose(file);
    if (n < 0) throw FileError(fmt::format("cannot read '{}' in the action archive", entry.name));
    // A link already there (left by anything) is replaced, not followed.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw FileError("cannot write " + target.string());
  }
}

// ---------------------------------------------------------------------------
// DeployAction

DeployAction::DeployAction(json data, DeployContext& context) : context_(context), log_(deployment_logger()) {
  if (!data.is_object()) throw HoldraError("An action record must be a JSON object");
  for (const char* key : {"agent_uuid", "file_to_download", "device_plan_execution", "package_execution", "id"}) {
    if (!data.contains(key) || data[key].is_null()) throw HoldraError(fmt::format("Action record without \"{}\"", key));
  }
  if (!data["package_execution"].is_object() || !data["package_execution"].contains("id"))
    throw HoldraError("Action record without a package execution id");
  // The ids name the action's files.
  for (const json* id : {&data["device_plan_execution"], &data["package_execution"]["id"], &data["id"]}) {
    if (!is_plain_id(*id)) throw HoldraError(fmt::format("Action record with an unusable id: {}", id->dump()));
  }
  if (!data["file_to_download"].is_string()) throw HoldraError("Action record whose file_to_download is no text");
  const json defaults = {{"plan_name", nullptr},      {"package_name", nullptr},     {"action_name", nullptr},
                         {"parameters", ""},          {"hash", nullptr},             {"return_code", nullptr},
                         {"success_codes", json::array({0})}, {"external_fail_code", nullptr}, {"stdout", nullptr},
                         {"stderr", nullptr},         {"server_updated", false},     {"status", AGENT_YET_TO_CONTACT},
                         {"order", nullptr},          {"behavior", nullptr},         {"last_updated", nullptr},
                         {"start_date_saved", nullptr}, {"finish_date_saved", nullptr}, {"can_continue", true},
                         {"notification_attempts", 0}, {"local_path", nullptr}};
  data_ = json::object();
  for (const auto& key : kStateKeys) {
    if (data.contains(key) && !(data[key].is_null() && defaults.contains(key) && !defaults[key].is_null()))
      data_[key] = data[key];
    else
      data_[key] = defaults.contains(key) ? defaults[key] : json(nullptr);
  }
  if (!data_["status"].is_number_integer()) data_["status"] = AGENT_YET_TO_CONTACT;
  if (!data_["notification_attempts"].is_number_integer()) data_["notification_attempts"] = 0;
  if (!data_["success_codes"].is_array()) data_["success_codes"] = json::array({0});
  if (!data_["parameters"].is_string()) data_["parameters"] = data_["parameters"].is_null() ? "" : data_["parameters"].dump();
  start_date_ = saved_date(data_["start_date_saved"]);
  finish_date_ = saved_date(data_["finish_date_saved"]);

  std::error_code ec;
  fs::create_directories(context_.temp_folder(), ec);
  // Derived from the ids alone: the archive is deleted and overwritten by the
  // agent, so no record may point it anywhere else.
  local_path_ = context_.temp_folder() / fmt::format("action_{}.zip", get_action_unique_name());
  data_["local_path"] = local_path_.string();
}

std::string DeployAction::get_action_unique_name() const {
  return fmt::format("{}_{}_{}", text_of(data_["device_plan_execution"]), text_of(data_["package_execution"]["id"]),
                     text_of(data_["id"]));
}

std::string DeployAction::get_action_readable_name() const {
  std::vector<std::string> parts;
  const auto add = [&](const char* label, const char* key) {
    const json& value = data_[key];
    if (value.is_string() ? !value.get_ref<const std::string&>().empty() : !value.is_null())
      parts.push_back(fmt::format("{}: '{}'", label, text_of(value)));
  };
  add("Plan", "plan_name");
  add("Package", "package_name");
  add("Action", "action_name");
  if (parts.empty()) return get_action_unique_name();
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : " - ") + part;
  return fmt::format("{} ({})", get_action_unique_name(), joined);
}

std::string DeployAction::prefixed(std::string_view message) const {
  return fmt::format("device_plan_execution_id: {}, package_execution_id: {}, action_execution_id: {}, agent_uuid: {} - {}",
                     text_of(data_["device_plan_execution"]), text_of(data_["package_execution"]["id"]),
                     text_of(data_["id"]), text_of(data_["agent_uuid"]), message);
}

void DeployAction::log(int level, std::string_view message) const {
  log_->log(static_cast<LogLevel>(level), prefixed(message));
}

namespace {
constexpr int kDebug = static_cast<int>(LogLevel::DEBUG);
constexpr int kInfo = static_cast<int>(LogLevel::INFO);
constexpr int kWarning = static_cast<int>(LogLevel::WARNING);
constexpr int kError = static_cast<int>(LogLevel::ERROR);
}  // namespace

int DeployAction::status() const { return data_["status"].get<int>(); }
bool DeployAction::can_continue() const { return data_["can_continue"].is_boolean() ? data_["can_continue"].get<bool>() : true; }
void DeployAction::set_can_continue(bool value) { data_["can_continue"] = value; }
void DeployAction::set_status_locally(int status) {
  data_["status"] = status;
  data_["server_updated"] = true;
}
json DeployAction::order() const { return data_["order"]; }
json DeployAction::package_execution_id() const { return data_["package_execution"]["id"]; }
int DeployAction::behavior() const {
  return data_["behavior"].is_number_integer() ? data_["behavior"].get<int>() : ACTION_STOP_IF_ERROR;
}
std::string DeployAction::parameters() const { return data_["parameters"].get<std::string>(); }
void DeployAction::set_parameters(const std::string& parameters) { data_["parameters"] = parameters; }

fs::path DeployAction::state_file() const {
  return context_.var() / fmt::format("action_{}.json", get_action_unique_name());
}

void DeployAction::save_current_state_to_disk() {
  data_["last_updated"] = get_fmt_datetime(context_.clock.now());
  data_["start_date_saved"] = saved_text(start_date_);
  data_["finish_date_saved"] = saved_text(finish_date_);
  data_["local_path"] = local_path_.string();
  std::error_code ec;
  fs::create_directories(context_.var(), ec);
  write_json_file(state_file(), data_, false, true);
}

void DeployAction::download_file() {
  std::error_code ec;
  if (fs::exists(local_path_, ec)) return;
  log_->info("Trying to download action file for {}", get_action_readable_name());
  if (context_.api.http_session_manager() == nullptr)
    throw HoldraError("No session manager to download the action with");
  HttpRequest request;
  request.download_to = local_path_;
  request.timeout = std::chrono::seconds{HoldraAPI::TIMEOUT};
  request.deadline = ACTION_DOWNLOAD_DEADLINE;
  request.max_body_bytes = MAX_ACTION_ARCHIVE_BYTES;
  const std::string url = data_["file_to_download"].get<std::string>();
  HttpResponse response;
  try {
    response = download_with_active_url_retry(context_.api, url, request, [&](const std::string&) {
      log(kError,
          fmt::format("Error while downloading action {}. Retrying with active url...", get_action_unique_name()));
    });
  } catch (const HoldraError&) {
    log(kError, fmt::format("Couldn't download action {} with active url. Won't retry", get_action_unique_name()));
    fs::remove(local_path_, ec);
    notify_download_error();
    return;
  }
  if (response.status != 200) {
    log(kError, fmt::format("Error while downloading action {}, status code: {}", get_action_unique_name(),
                            response.status));
    fs::remove(local_path_, ec);
    notify_download_error();
  }
}

void DeployAction::notify_download_error() {
  notify(AGENT_EXTERNAL_FAIL, fmt::format("Error while downloading action {}", get_action_unique_name()),
         AGENT_EXTERNAL_FAIL_BY_HASH_ERROR);
}

bool DeployAction::validate_hashes() {
  std::string expected;
  try {
    if (!data_["hash"].is_string()) throw HoldraError("no hash");
    expected = context_.api.key_store().decrypt_with_own_key(data_["hash"].get<std::string>());
  } catch (const std::exception&) {
    log(kWarning, "Couldn't decrypt action hash with secret key!");
    return false;
  }
  std::error_code ec;
  if (!fs::is_regular_file(local_path_, ec)) {
    log(kWarning, fmt::format("File action_{}.zip is missing!", get_action_unique_name()));
    return false;
  }
  const std::string actual = sha256_file_hex(local_path_);
  if (normalised_hex(expected) != actual) {
    log(kWarning, fmt::format("Hashes didn't match, expected hash '{}' vs hash from file '{}'", expected, actual));
    return false;
  }
  return true;
}

bool DeployAction::zip_is_correctly_decrypted() {
  try {
    const std::string token = normalised_token(read_whole(local_path_));
    const std::string plain = context_.api.key_store().decrypt_with_own_key(token);
    write_file_atomically(local_path_, plain, PRIVATE_FILE_MODE);
    return true;
  } catch (const std::exception&) {
    log(kError, "Couldn't decrypt action .zip!");
    return false;
  }
}

void DeployAction::notify_incorrect_hash_error() {
  notify(AGENT_EXTERNAL_FAIL, "Aborted: hash received is inconsistent", AGENT_EXTERNAL_FAIL_BY_HASH_ERROR);
  cleanup_files();
}

bool DeployAction::prepare_to_be_run() {
  try {
    download_file();
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, prefixed(fmt::format("Error while downloading action {}", get_action_unique_name())), e);
    notify_download_error();
    return false;
  }
  if (!validate_hashes()) {
    notify_incorrect_hash_error();
    return false;
  }
  std::error_code ec;
  if (fs::exists(local_path_, ec)) {
    notify(AGENT_READY);
    return true;
  }
  return false;
}

void DeployAction::run(const HoldraConfig* agent_config) {
  if (status() != AGENT_READY) {
    log(kWarning, fmt::format("Action {} status is not ready, so we will not run it", get_action_readable_name()));
    return;
  }
  log(kInfo, fmt::format("Running action {}", get_action_readable_name()));
  notify(AGENT_RUNNING);
  download_file();
  context_.moved();
  ActionRunResult result;
  try {
    result = ActionRunner(local_path_, context_, this, agent_config).run();
  } catch (const UnsafeArchiveError& e) {
    log(kError, fmt::format("The archive of action {} was refused: {}", get_action_unique_name(), e.what()));
    notify(AGENT_EXTERNAL_FAIL, fmt::format("Aborted: the action archive holds an unsafe entry ({})", e.what()),
           AGENT_EXTERNAL_FAIL_BY_HASH_ERROR);
    cleanup_files();
    return;
  }
  data_["return_code"] = result.return_code;
  data_["stdout"] = result.stdout_text;
  data_["stderr"] = result.stderr_text;
  if (result.internal_error == ACTION_RUNNER_TIMEOUT_ERROR) {
    notify(AGENT_EXTERNAL_FAIL,
           fmt::format("Aborted: timeout exceeded at {}", get_fmt_datetime(context_.clock.now())),
           AGENT_EXTERNAL_FAIL_BY_TIMEOUT);
  } else if (result.internal_error == ACTION_RUNNER_GENERAL_ERROR) {
    notify(AGENT_EXTERNAL_FAIL, "Agent failed when running the action", AGENT_EXTERNAL_FAIL_BY_UNKNOWN_ERROR);
  } else if (result.internal_error != 0) {
    // Left RUNNING: the next reload fails it.
  } else if (std::find(data_["success_codes"].begin(), data_["success_codes"].end(), result.return_code) !=
                 data_["success_codes"].end() &&
             !result.return_code.is_null()) {
    log(kDebug, "Return code is ok, sending done status");
    notify(AGENT_SUCCESS);
  } else {
    log(kDebug, fmt::format("Return code is {}, different from ok (expected success codes: {}), sending failed status",
                            text_of(result.return_code), data_["success_codes"].dump()));
    notify(AGENT_FAIL);
  }
}

void DeployAction::notify(int new_status, const std::string& message, std::optional<int> external_fail) {
  const int current = status();
  if (new_status != current) {
    log(kInfo, "Changing status, so we restart our notification attempts");
    data_["notification_attempts"] = 0;
    const auto now = context_.clock.now();
    if (is_starting_state(current) && new_status == AGENT_RUNNING) {
      start_date_ = now;
      log(kInfo, fmt::format("Action started at {}", get_fmt_datetime(now)));
    }
    if ((current == AGENT_RUNNING || is_starting_state(current)) && is_finished_state(new_status)) {
      finish_date_ = now;
      log(kInfo, fmt::format("Action finished at {}", get_fmt_datetime(now)));
    }
  }
  data_["status"] = new_status;
  if (external_fail) data_["external_fail_code"] = *external_fail;
  data_["server_updated"] = false;
  log(kDebug, fmt::format("Notifying action {} as status {}", get_action_readable_name(), action_state_text(new_status)));
  try {
    const HttpResponse response = context_.api.notify_deploy_action(
        data_["id"], new_status, data_["agent_uuid"], data_["return_code"], data_["stdout"], data_["stderr"],
        message.empty() ? json(nullptr) : json(message),
        start_date_ ? json(deploy_report_time(*start_date_)) : json(nullptr),
        finish_date_ ? json(deploy_report_time(*finish_date_)) : json(nullptr), data_["external_fail_code"]);
    if (response.status == 409) {
      data_["status"] = SERVER_ACTION_TIMEOUT;
      log(kDebug, fmt::format("Server informed that this action has timeout-ed. Now the status is {}",
                              action_state_text(SERVER_ACTION_TIMEOUT)));
    }
    data_["server_updated"] = true;
  } catch (const std::exception& e) {
    const int attempts = data_["notification_attempts"].get<int>() + 1;
    data_["notification_attempts"] = attempts;
    log_->log(LogLevel::ERROR,
              prefixed(fmt::format("Error when notifying action status. It's status will be saved locally but we will "
                                   "resend it later. Notification attempts: {}",
                                   attempts)),
              e);
    if (attempts >= MAX_RENOTIFIES) {
      log(kWarning, fmt::format("We tried {} times and could not update this status. We will assume this can't be "
                                "updated and stop asking",
                                MAX_RENOTIFIES));
      data_["server_updated"] = true;
    }
  }
  save_current_state_to_disk();
  context_.moved();
}

void DeployAction::manage_reload(bool must_finish_running) {
  if (status() == AGENT_RUNNING && must_finish_running) {
    log(kInfo, "Action has been running before this recheck. We will set it to fail");
    notify(AGENT_EXTERNAL_FAIL,
           fmt::format("Aborted: communication with computer lost after {}. Computer may have restarted, or process "
                       "may have been terminated.",
                       text_of(data_["last_updated"])),
           AGENT_EXTERNAL_FAIL_BY_REBOOT);
  } else if (!(data_["server_updated"].is_boolean() && data_["server_updated"].get<bool>())) {
    log(kInfo, "Action could not update its status to the server. We will try again now");
    notify(status());
  } else if (is_finished_state(status()) && finish_date_ &&
             *finish_date_ + std::chrono::hours{24} <= context_.clock.now()) {
    log(kWarning, fmt::format("Action {} will be deleted from disk since it's finished and caution time has passed",
                              get_action_readable_name()));
    cleanup_state_files();
  }
}

bool DeployAction::should_continue_after() const {
  const int state = status();
  if (state == SERVER_ACTION_TIMEOUT) return false;
  if ((state == AGENT_EXTERNAL_FAIL || state == AGENT_FAIL) && behavior() == ACTION_STOP_IF_ERROR) return false;
  return true;
}

void DeployAction::cleanup_files() {
  std::error_code ec;
  fs::remove(local_path_, ec);
}

void DeployAction::cleanup_state_files() {
  log(kInfo, fmt::format("Performing cleanup task for Action {}", get_action_readable_name()));
  cleanup_files();
  clear_files_from_path(context_.var() / fmt::format("action_{}.json*", get_action_unique_name()));
}

std::unique_ptr<DeployAction> DeployAction::load_from_disk(const fs::path& path, DeployContext& context) {
  const std::optional<json> data = read_json_file(path, false, true);
  if (!data) throw FileError("cannot read " + path.string());
  auto action = std::make_unique<DeployAction>(*data, context);
  // The file keeps the archive's path for whoever reads it; the agent only
  // checks that it is the one its ids give.
  const json saved = data->is_object() ? data->value("local_path", json(nullptr)) : json(nullptr);
  if (!saved.is_null() && (!saved.is_string() || fs::path(saved.get<std::string>()) != action->local_path())) {
    throw DamagedActionStateError(fmt::format(
        "{} names {} as the action's archive, which can only be {}: the saved action is damaged and not used, and "
        "nothing it names is touched",
        path.filename().string(), saved.dump(), action->local_path().string()));
  }
  return action;
}

std::vector<std::unique_ptr<DeployAction>> DeployAction::load_old_actions(DeployContext& context) {
  std::vector<std::unique_ptr<DeployAction>> out;
  std::error_code ec;
  static const std::regex kStateName(R"(action_.+\.json)");
  for (fs::directory_iterator it(context.var(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!std::regex_match(name, kStateName)) continue;
    try {
      out.push_back(load_from_disk(it->path(), context));
    } catch (const std::exception& e) {
      deployment_logger()->log(LogLevel::ERROR, "Cannot load the saved action " + name, e);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// ActionRunner

ActionRunner::ActionRunner(fs::path action_path, DeployContext& context, DeployAction* action,
                           const HoldraConfig* agent_config)
    : action_path_(std::move(action_path)),
      context_(context),
      action_(action),
      agent_config_(agent_config),
      log_(deployment_logger()) {}

namespace {

// Removes what earlier runs unpacked, keeping the downloaded archives.
void clear_unpacked(const fs::path& folder) {
  std::error_code ec;
  static const std::regex kArchive(R"(action_.+\.zip)");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), kArchive) && !it->is_symlink()) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
  }
}


}  // namespace

json ActionRunner::api_values() const {
  json values = json::object();
  json action = action_ ? action_->data() : json::object();
  if (action_) {
    action["unique_name"] = action_->get_action_unique_name();
    action["readable_name"] = action_->get_action_readable_name();
  }
  values["action"] = std::move(action);
  json config = json::object();
  try {
    if (agent_config_ != nullptr) {
      config = script_config_values(*agent_config_);
    } else {
      config = script_config_values(HoldraConfig(context_.app_path, ""));
    }
  } catch (const std::exception& e) {
    log_->log(LogLevel::WARNING, "The configuration could not be read for the action's script", e);
  }
  values["config"] = std::move(config);
  values["execution_path"] = context_.temp_folder().string();
  values["api"] = json{{"active_url", context_.api.active_url()}};
  return values;
}

json ActionRunner::call(const std::string& name, const json& args) {
  const auto text = [&](const char* key) { return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string(); };
  if (name == "log") {
    const std::string message = text("message");
    log_->log(level_named(args.value("level", json("INFO"))), action_ ? action_->prefixed(message) : message);
    return nullptr;
  }
  if (name == "notify") {
    if (action_ == nullptr) throw HoldraError("no action to notify");
    const json& status = args.value("status", json(nullptr));
    if (!status.is_number_integer()) throw HoldraError("notify needs an integer status");
    const json& external = args.value("external_fail", json(nullptr));
    action_->notify(status.get<int>(), text("message"),
                    external.is_number_integer() ? std::optional<int>(external.get<int>()) : std::nullopt);
    return nullptr;
  }
  if (name == "set_parameters") {
    if (action_ != nullptr) action_->set_parameters(text("parameters"));
    return nullptr;
  }
  if (name == "run_command") {
    const json& command = args.value("command", json(nullptr));
    const bool shell = args.value("shell", false);
    std::vector<std::string> argv;
    if (command.is_string()) {
      if (shell) {
#ifdef _WIN32
        argv = {"cmd.exe", "/c", command.get<std::string>()};
#else
        argv = {"/bin/sh", "-c", command.get<std::string>()};
#endif
      } else {
        argv = {command.get<std::string>()};
      }
    } else if (command.is_array()) {
      for (const auto& part : command) argv.push_back(part.is_string() ? part.get<std::string>() : part.dump());
    }
    if (argv.empty()) throw HoldraError("run_command needs a command");
    CommandOptions options;
    const json& timeout = args.value("timeout", json(3600));
    if (timeout.is_number() && timeout.get<double>() > 0)
      options.timeout = std::chrono::milliseconds{static_cast<long long>(timeout.get<double>() * 1000)};
    const CommandResult result = context_.commands.run_with(argv, options);
    return json{{"exit_code", result.exit_code}, {"stdout", result.out}, {"stderr", result.err}};
  }
  if (name == "api_active_url") return context_.api.active_url();
  if (name == "api_headers") return context_.api.get_headers();
  if (name == "api_request") {
    ApiRequestOptions options;
    if (args.contains("json") && !args["json"].is_null()) options.json_body = args["json"];
    if (args.contains("params") && args["params"].is_object()) {
      for (const auto& [key, value] : args["params"].items())
        options.params.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
    }
    const std::string path = text("path");
    if (path.empty() || path.front() != '/') throw HoldraError("api_request needs a path beginning with /");
    const HttpResponse response = context_.api._request(text("method").empty() ? "GET" : text("method"), path,
                                                        std::move(options)).response;
    json body;
    try {
      body = response.json_body();
    } catch (const std::exception&) {
      body = response.body;
    }
    return json{{"status", response.status}, {"body", body}};
  }
  throw HoldraError("unknown agent call: " + name);
}

ActionRunResult ActionRunner::run() {
  if (action_ != nullptr && (!action_->validate_hashes() || !action_->zip_is_correctly_decrypted())) {
    action_->notify_incorrect_hash_error();
    throw ActionHashError("Hash failed right before running");
  }
  const fs::path folder = context_.temp_folder();
  clear_unpacked(folder);
  unpack_action_archive(action_path_, folder);

  ActionRunResult out;
  try {
    log_->info("Importing module");
    PythonRun request;
    request.main_path = temp_deployment_main_path(context_.app_path);
    request.module_dirs = {folder};
    request.decrypt = [this](const std::string& token) {
      return context_.api.key_store().decrypt_with_own_key(token);
    };
    request.api_values = api_values();
    request.call = [this](const std::string& name, const json& args) { return call(name, args); };
    request.time_limit = context_.script_time_limit;
    log_->info("Running server action");
    const PythonRunResult result = PythonHost::instance().run(request);
    if (!result.captured_stdout.empty()) log_->debug("The script printed: {}", result.captured_stdout);
    if (!result.captured_stderr.empty()) log_->debug("The script wrote to its error output: {}", result.captured_stderr);
    if (result.outcome == PythonRunResult::Outcome::timed_out) {
      log_->error("The script ran past the agent's limit of {} seconds",
                  std::chrono::duration_cast<std::chrono::seconds>(context_.script_time_limit).count());
      out.stderr_text = "The script ran past the agent's time limit. Traceback: \n" + result.trace;
      out.internal_error = ACTION_RUNNER_TIMEOUT_ERROR;
      return out;
    }
    if (result.outcome == PythonRunResult::Outcome::raised) throw HoldraError(result.trace);
    const json& value = result.value;
    if (!value.is_array() || value.size() != 4)
      throw HoldraError("ServerActionRunner.run() did not return four values: " + value.dump());
    out.return_code = value[0].is_number_integer() ? value[0] : (value[0].is_null() ? json(nullptr) : value[0]);
    out.stdout_text = value[1].is_string() ? value[1].get<std::string>() : (value[1].is_null() ? "" : value[1].dump());
    out.stderr_text = value[2].is_string() ? value[2].get<std::string>() : (value[2].is_null() ? "" : value[2].dump());
    out.internal_error = value[3].is_number_integer() ? value[3].get<int>() : 0;
    return out;
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "Error while running ServerActionRunner. We will return this exception as stderr", e);
    ActionRunResult failed;
    failed.stderr_text = std::string("Error while running ServerActionRunner. Traceback: \n") + e.what();
    failed.internal_error = ACTION_RUNNER_GENERAL_ERROR;
    return failed;
  }
}

// ---------------------------------------------------------------------------
// Package

Package::Package(std::vector<std::unique_ptr<DeployAction>> actions)
    : actions_(std::move(actions)), log_(deployment_logger()) {}

bool Package::prepare_actions() {
  log_->info("{} deployment actions will be prepared to run", actions_.size());
  to_run_.clear();
  try {
    for (auto& action : actions_) {
      if (!action->prepare_to_be_run()) {
        log_->warning("Action {} did not work correctly when preparing. Now we fail all actions",
                      action->get_action_readable_name());
        fail_actions_by_hash(*action);
        to_run_.clear();
        return false;
      }
      log_->info("Action {} ready to run!", action->get_action_readable_name());
      to_run_.push_back(action.get());
    }
  } catch (...) {
    to_run_.clear();
    throw;
  }
  return true;
}

void Package::fail_actions_by_hash(const DeployAction& failed_action) {
  for (auto& action : actions_) {
    if (action.get() == &failed_action) continue;
    action->notify(AGENT_EXTERNAL_FAIL,
                   fmt::format("Error while downloading action {}, so all other actions failed",
                               failed_action.get_action_unique_name()),
                   AGENT_EXTERNAL_FAIL_BY_HASH_ERROR);
    action->cleanup_files();
  }
}

void Package::fail_actions_by_server_timeout(const DeployAction& failed_action) {
  for (auto& action : actions_) {
    if (action.get() == &failed_action) continue;
    // What already finished keeps its state; the rest was closed by the server.
    if (!is_finished_state(action->status())) {
      action->set_status_locally(SERVER_ACTION_TIMEOUT);
      action->save_current_state_to_disk();
    }
    action->cleanup_files();
  }
}

void Package::run_actions(const HoldraConfig* config) {
  std::vector<DeployAction*> ordered = to_run_;
  std::stable_sort(ordered.begin(), ordered.end(), [](const DeployAction* a, const DeployAction* b) {
    const json oa = a->order();
    const json ob = b->order();
    const long long va = oa.is_number() ? oa.get<long long>() : 0;
    const long long vb = ob.is_number() ? ob.get<long long>() : 0;
    return va < vb;
  });
  for (DeployAction* action : ordered) {
    action->run(config);
    if (!action->should_continue_after()) {
      if (action->status() == SERVER_ACTION_TIMEOUT) fail_actions_by_server_timeout(*action);
      break;
    }
  }
}

}  // namespace holdra
