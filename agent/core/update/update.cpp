#include "core/update/update.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/base/text_utils.h"
#include "core/base/archive.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/digest.h"
#include "core/base/json_file.h"
#include "core/base/time_utils.h"
#include "core/base/version.h"
#include "core/server/holdraapi.h"
#include "core/server/http_session.h"
#include "core/update/package.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOGGER_NAME = "update";
// Windows Installer: done, and a restart is needed to finish.
constexpr int ERROR_SUCCESS_REBOOT_REQUIRED = 3010;
constexpr int ERROR_SUCCESS_REBOOT_INITIATED = 1641;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}


std::vector<fs::path> markers(const fs::path& var) {
  return expand_wildcards(var / ("*" + std::string(UPDATE_MARKER_SUFFIX)));
}

// The offer's version, checked before it goes into the marker's name.
std::string offered_version(const json& offer) {
  const json version = offer.is_object() ? offer.value("version", json(nullptr)) : json(nullptr);
  if (!version.is_string()) throw UpdateError("The update offer has no version");
  const auto& text = version.get_ref<const std::string&>();
  if (!is_offered_version(text)) {
    throw UpdateError(fmt::format("The offered version {} is not a version number", version.dump()));
  }
  return text;
}

// The offer's hash as the comparison with the installer's sees it.
std::string offered_hash(const json& offer) {
  const json hash = offer.is_object() ? offer.value("hash", json(nullptr)) : json(nullptr);
  return hash.is_string() ? hash.get<std::string>() : hash.dump();
}

CommandOptions installer_options() {
  CommandOptions options;
  options.timeout = std::chrono::seconds{TIMEOUT_INSTALLER};
  return options;
}

}  // namespace

std::string installer_file_name(std::string_view url, const std::vector<std::string_view>& extensions) {
  std::string_view rest = url;
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.rfind('/');
  const std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  if (name.empty() || name.find('\\') != std::string::npos || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos || name.find(':') != std::string::npos) {
    throw UpdateError(fmt::format("Refused installer name \"{}\" in {}", name, url));
  }
  const std::string folded = lower(name);
  for (const auto extension : extensions) {
    if (folded.size() > extension.size() && folded.ends_with(extension)) return name;
  }
  throw UpdateError(fmt::format("Refused installer \"{}\": not a kind this agent installs", name));
}

bool is_offered_version(std::string_view version) {
  if (version.empty() || version.size() > MAX_OFFERED_VERSION_LENGTH) return false;
  bool after_digit = false;
  for (const char c : version) {
    if (c >= '0' && c <= '9') {
      after_digit = true;
    } else if (c == '.' && after_digit) {
      after_digit = false;
    } else {
      return false;
    }
  }
  return after_digit;
}

Update::Update(HoldraAPI& api, fs::path app_path, Clock& clock, CommandRunner& runner)
    : api_(api),
      app_path_(std::move(app_path)),
      clock_(clock),
      runner_(runner),
      log_(get_logger(LOGGER_NAME)),
      version_(get_version(app_path_, *log_)) {
  try {
    const json refused = get_value_from_data_file(app_path_, REFUSED_UPDATE_KEY);
    if (refused.is_object() && refused.value("version", json()).is_string() &&
        refused.value("hash", json()).is_string()) {
      refused_offer_ = RefusedOffer{refused["version"].get<std::string>(), refused["hash"].get<std::string>()};
    }
  } catch (const std::exception& e) {
    log_->log(LogLevel::WARNING, "The refused update offer could not be read", e);
  }
}

void Update::remember_refused_offer(const std::string& version, const std::string& hash) {
  refused_offer_ = RefusedOffer{version, hash};
  try {
    set_value_from_data_file(app_path_, REFUSED_UPDATE_KEY, json{{"version", version}, {"hash", hash}}, true);
  } catch (const std::exception& e) {
    log_->log(LogLevel::WARNING, "The refused update offer could not be stored", e);
  }
}

fs::path Update::var_path() const { return app_path_ / AGENT_VAR_PATH; }

bool Update::do_check() {
  log_->debug("Checking for updates from {} @ v{}", platform(), version_);
  UpdatesAnswer reply;
  try {
    reply = api_.get_updates(std::string(platform()), version_);
  } catch (const HoldraAPIException& e) {
    log_->log(LogLevel::ERROR, "Could not check for updates", e);
    recheck_for_updates_after_.reset();
    return false;
  }
  const json& answer = reply.answer;
  json results = answer.is_object() ? answer.value("results", json::array()) : json::array();
  if (!results.is_array()) results = json::array();
  if (answer.is_object() && answer.contains("retry_after") && results.empty()) {
    // A missing or unreadable Retry-After waits the floor, a huge one a day;
    // it may give seconds or an HTTP date.
    const long long wait = retry_after_seconds(answer["retry_after"], clock_.now(),
                                               AGENT_UPDATE_RETRY_DELAY_FROM_SERVER, MAXIMUM_RETRY_AFTER)
                               .value_or(AGENT_UPDATE_RETRY_DELAY_FROM_SERVER);
    recheck_for_updates_after_ = clock_.now() + std::chrono::seconds{wait};
    log_->info("Server said that we have to recheck for updates after: {}",
               get_fmt_datetime(*recheck_for_updates_after_));
    return false;
  }
  recheck_for_updates_after_.reset();
  offer_ = nullptr;
  if (!results.empty()) {
    if (!accept_offer(results.front(), reply)) return false;
    offer_ = results.front();
    log_->info("New version found: v{}", offered_version(offer_));
    return true;
  }
  log_->debug("No updates");
  return false;
}

bool Update::accept_offer(const json& offer, const UpdatesAnswer& reply) {
  if (offer_needs_secure_route() && !reply.secure_route()) {
    const std::string route = reply.verified ? url_for_log(reply.url)
                                             : url_for_log(reply.url) + " without certificate verification";
    if (!api_.unsafe_deployment_allowed()) {
      log_->error("Update offer refused: it came from {}, not over verified HTTPS; nothing is downloaded "
                  "(unsafe_deployment in the configuration allows such offers)",
                  route);
      return false;
    }
    log_->warning("Update offer taken from {}, not over verified HTTPS, because unsafe_deployment is set", route);
  }
  std::string version;
  try {
    version = offered_version(offer);
  } catch (const UpdateError& e) {
    log_->error("Update offer refused: {}", e.what());
    return false;
  }
  const auto order = compare_versions(version, version_);
  if (!order) {
    log_->error("Update offer refused: v{} cannot be compared with the running version {}", version, version_);
    return false;
  }
  if (*order <= 0) {
    log_->error("Update offer refused: v{} is not newer than the running v{}", version, version_);
    return false;
  }
  if (refused_offer_ && refused_offer_->version == offer.value("version", "") &&
      refused_offer_->hash == offered_hash(offer)) {
    log_->info("Update offer v{} not taken: its installer was refused before", refused_offer_->version);
    return false;
  }
  return true;
}

bool Update::update() {
  try {
    _prepare_update();
    return _update();
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "Update failed", e);
    return false;
  }
}

void Update::_prepare_update() {
  for (const auto& marker : markers(var_path())) {
    std::error_code ec;
    fs::remove(marker, ec);
    if (ec) log_->warning("Update marker could not be removed - {}", ec.message());
  }
  if (!offer_.is_object()) throw UpdateError("No update offer to install");
  const json url = offer_.value("url", json(nullptr));
  if (!url.is_string()) throw UpdateError("The update offer has no installer URL");
  const std::string new_version = offered_version(offer_);

  const std::string url_text = url.get<std::string>();
  installer_path_ = var_path() / installer_file_name(url_text, installer_extensions());
  log_->info("Downloading {} as {}", url_for_log(url_text), installer_path_.string());
  download_installer(url_text);
  log_->info("Agent installer download done!");

  const std::string computed = sha256_file_hex(installer_path_);
  log_->info("The SHA256 hash of the installer is {}.", computed);
  if (offer_.value("hash", json(nullptr)).is_null()) {
    log_->warning("Hash wasn't sent. You should probably update your proxy!");
    remove_installer(LogLevel::ERROR, "Installer could not be removed - ");
    throw UpdateError("The update offer has no hash: the installer is not run");
  }
  const std::string offered = offered_hash(offer_);
  if (offered != computed) {
    const std::string message = fmt::format("The hash seems invalid: {} != {} !", offered, computed);
    log_->error("{}", message);
    notify_hash_error(message);
    remove_installer(LogLevel::ERROR, "Installer could not be removed - ");
    throw UpdateError(message);
  }
  try {
    verify_installer();
  } catch (const std::exception& e) {
    const std::string message = fmt::format("The installer's signature was refused, it is not run: {}", e.what());
    log_->critical("{}", message);
    remove_installer(LogLevel::ERROR, "Installer could not be removed - ");
    remember_refused_offer(new_version, offered);
    throw InstallerRefusedError(message);
  }

  const fs::path marker = var_path() / fmt::format(fmt::runtime(FMT_UPDATE_FILE), version_, new_version);
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (!out) throw FileError("cannot create " + marker.string());
}

void Update::download_installer(const std::string& url) {
  HttpSessionManager* manager = api_.http_session_manager();
  if (manager == nullptr) throw UpdateError("No session manager to download the installer with");
  std::error_code ec;
  fs::create_directories(var_path(), ec);

  HttpRequest request;
  request.download_to = installer_path_;
  request.timeout = std::chrono::seconds{HoldraAPI::TIMEOUT};
  request.deadline = INSTALLER_DOWNLOAD_DEADLINE;
  request.max_body_bytes = MAX_INSTALLER_BYTES;
  HttpResponse response;
  try {
    HttpSession session = manager->get_http_session();
    HttpRequest with_cdn = request;
    with_cdn.headers = {{"cdn", "true"}};
    response = session.get(url, with_cdn);
  } catch (const HoldraError& e) {
    log_->error("Error getting agent installer from CDN: {}", e.what());
    try {
      HttpSession session = manager->get_http_session();
      response = session.get(url, request);
    } catch (const HoldraError& again) {
      log_->error("Error getting agent installer from url without CDN: {}", again.what());
      fs::remove(installer_path_, ec);
      throw;
    }
  }
  if (response.status != 200) {
    log_->error("Error getting the agent installer from {} - Response code {}", url_for_log(url), response.status);
    fs::remove(installer_path_, ec);
    throw UpdateError(fmt::format("Error getting the agent installer, response code {}.", response.status));
  }
}

void Update::notify_hash_error(const std::string& message) {
  try {
    const auto invid = get_agent_id(app_path_);
    api_.notify_error(text_or_null(invid), static_cast<int>(AgentNotifyLevel::ERROR), message);
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "Could not report the invalid hash to the server", e);
  }
}

void Update::remove_installer(LogLevel level, std::string_view message_prefix) {
  std::error_code ec;
  fs::remove(installer_path_, ec);
  if (ec) log_->log(level, std::string(message_prefix) + ec.message());
}

// --- Windows ---------------------------------------------------------------------

WindowsUpdate::WindowsUpdate(HoldraAPI& api, fs::path app_path, Clock& clock, CommandRunner& runner,
                             WindowsInstallerHost host)
    : Update(api, std::move(app_path), clock, runner), host_(std::move(host)) {}

void WindowsUpdate::verify_installer() {
  if (!host_.signature_check) throw UpdateError("this build has no signature check for Windows installers");
  host_.signature_check->verify(installer_path_);
}

std::vector<std::string> WindowsUpdate::get_update_command(const fs::path& installer,
                                                           const fs::path& install_log) const {
  const std::string name = lower(installer.filename().string());
  if (name.ends_with(".exe")) return {installer.string(), "/S"};
  if (name.ends_with(".msi")) {
    if (host_.system_folder.empty()) throw UpdateError("the system folder, where msiexec.exe is, is not known");
    return {(host_.system_folder / "msiexec.exe").string(), "/i", installer.string(), "/qn", "/L*v",
            install_log.string()};
  }
  log_->warning("Unknown agent installer extension: {}", installer.filename().string());
  return {installer.string(), "/S"};
}

bool WindowsUpdate::_update() {
  log_->info("Going to launch the installer...");
  bool installed = false;
  try {
    const auto command = get_update_command(installer_path_, var_path() / UPDATE_INSTALL_LOG_NAME);
    log_->info("Installer started...");
    log_->info("Executing {}", join(command));
    CommandOptions options = installer_options();
    options.give_up = host_.stop_requested;
    const CommandResult result = runner_.run_with(command, options);
    if (result.abandoned) {
      // The installer stopped the service: it still reads the package.
      log_->info("The agent is asked to stop while the installer runs: the installer goes on without it");
      return true;
    }
    if (result.timed_out) {
      throw UpdateError(fmt::format("the installer did not finish within {} seconds", TIMEOUT_INSTALLER));
    }
    if (result.exit_code == 0) {
      log_->info("Install finished");
      installed = true;
    } else if (result.exit_code == ERROR_SUCCESS_REBOOT_REQUIRED || result.exit_code == ERROR_SUCCESS_REBOOT_INITIATED) {
      log_->info("Install finished, a restart is required (ERRORLEVEL={})", result.exit_code);
      installed = true;
    } else {
      log_->critical("Installer launch failed with ERRORLEVEL={}", result.exit_code);
    }
  } catch (const std::exception& e) {
    log_->critical("Installer launch failed - {}", e.what());
  }
  remove_installer(LogLevel::ERROR, "Installer could not be removed - ");
  return installed;
}

// --- Linux and macOS ---------------------------------------------------------------

PackageUpdate::PackageUpdate(HoldraAPI& api, fs::path app_path, Clock& clock, CommandRunner& runner)
    : Update(api, std::move(app_path), clock, runner), package_dir_(var_path() / UPDATE_PACKAGE_DIR_NAME) {}

void PackageUpdate::verify_installer() {
  maker_public_pem_ = api_.key_store().choose_tavrin_public();
  const std::string held = verify_package(installer_path_, maker_public_pem_);
  const std::string offered = offer_.value("version", "");
  if (held != offered) {
    throw UpdateError(fmt::format("the package holds version {}, not the offered v{}", held, offered));
  }
}

bool PackageUpdate::_update() {
  // The archive and the unpacked package go whatever happens; a package
  // folder left by a crash is removed by the next update's make_private_dir.
  struct CleanUp {
    PackageUpdate& update;
    ~CleanUp() {
      std::error_code ec;
      fs::remove_all(update.package_dir_, ec);
      if (ec) update.log_->warning("The update package folder could not be removed - {}", ec.message());
      fs::remove(update.installer_path_, ec);
      if (ec) update.log_->debug("Installer could not be removed");
    }
  };
  const CleanUp clean_up{*this};
  log_->info("Going to unzip package...");
  make_private_dir(package_dir_);
  extract_package(installer_path_, package_dir_, maker_public_pem_);

  log_->info("Going to launch the installer...");
  const fs::path script = package_dir_ / "install.sh";
  try {
    fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    log_->info("Permissions applied!");
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "Permissions failed", e);
  }
  log_->debug("Executing {}", script.string());
  return run_install_script(script);
}

bool LinuxUpdate::run_install_script(const fs::path& script) {
  try {
    log_->info("Installer started...");
    const CommandResult result = runner_.run_with({"/bin/bash", script.string(), app_path_.string()}, installer_options());
    if (result.timed_out) {
      throw UpdateError(fmt::format("the installer did not finish within {} seconds", TIMEOUT_INSTALLER));
    }
    if (result.exit_code != 0) {
      log_->critical("Installer launch failed!");
      return false;
    }
    log_->info("Install finished");
    return true;
  } catch (const std::exception& e) {
    log_->log(LogLevel::CRITICAL, "Installer launch failed", e);
    return false;
  }
}

bool OSXUpdate::run_install_script(const fs::path& script) {
  try {
    log_->info("Installer started...");
    CommandOptions options = installer_options();
    const char* inherited = std::getenv("PATH");
    options.environment = {{"PATH", "/usr/sbin:/sbin:" + std::string(inherited ? inherited : "")},
                           {"TERM", "xterm"}};
    const CommandResult result = runner_.run_with({"/bin/bash", script.string(), app_path_.string()}, options);
    log_->debug("Update stdout: {}", result.out);
    log_->debug("Update stderr: {}", result.err);
    if (result.timed_out) {
      throw UpdateError(fmt::format("the installer did not finish within {} seconds", TIMEOUT_INSTALLER));
    }
    // A script ended by a signal reports minus the signal, as the install tools show it.
    const int return_code = result.term_signal != 0 ? -result.term_signal : result.exit_code;
    if (return_code == 0 || result.term_signal == SIGTERM) {
      log_->info("Install finished (return code {})", return_code);
      return true;
    }
    log_->critical("Installer launch failed (return code {})", return_code);
    return false;
  } catch (const std::exception& e) {
    log_->log(LogLevel::CRITICAL, "Installer launch failed", e);
    return false;
  }
}

std::unique_ptr<Update> make_update(std::string_view platform, HoldraAPI& api, fs::path app_path, Clock& clock,
                                    CommandRunner& runner, WindowsInstallerHost windows_host) {
  if (platform == WINDOWS_PLATFORM) {
    return std::make_unique<WindowsUpdate>(api, std::move(app_path), clock, runner, std::move(windows_host));
  }
  if (platform == LINUX_PLATFORM) return std::make_unique<LinuxUpdate>(api, std::move(app_path), clock, runner);
  if (platform == OSX_PLATFORM) return std::make_unique<OSXUpdate>(api, std::move(app_path), clock, runner);
  throw UsageError("No agent update for platform " + std::string(platform));
}

// --- start-up ------------------------------------------------------------------------

std::optional<bool> is_update_failed(const fs::path& app_path, const std::string& running_version) {
  auto log = get_logger(LOGGER_NAME);
  const auto found = markers(app_path / AGENT_VAR_PATH);
  std::optional<bool> result;
  if (found.size() == 1) {
    std::string name = found.front().filename().string();
    name.resize(name.size() - UPDATE_MARKER_SUFFIX.size());
    const auto split = name.find('_');
    if (split == std::string::npos || name.find('_', split + 1) != std::string::npos || split == 0 ||
        split + 1 == name.size()) {
      log->warning("Unreadable update marker: {}", found.front().filename().string());
    } else {
      const std::string from = name.substr(0, split);
      const std::string to = name.substr(split + 1);
      if (running_version == to) {
        log->info("Update from {} to {} ok!", from, to);
        result = false;
      } else {
        log->critical("Version expected: {} current: {}", to, running_version);
        result = true;
      }
    }
  } else {
    log->debug("No update pending");
  }
  for (const auto& marker : found) {
    std::error_code ec;
    fs::remove(marker, ec);
    if (ec) log->warning("Update marker could not be removed - {}", ec.message());
  }
  return result;
}

std::optional<bool> is_update_failed(const fs::path& app_path) {
  return is_update_failed(app_path, get_version(app_path, *get_logger(LOGGER_NAME)));
}

void delete_old_installers(const fs::path& app_path, std::string_view pattern) {
  auto log = get_logger(LOGGER_NAME);
  const auto found = expand_wildcards(app_path / AGENT_VAR_PATH / pattern);
  if (found.size() < 2) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> dated;
  for (const auto& path : found) {
    std::error_code ec;
    const auto modified = fs::last_write_time(path, ec);
    dated.emplace_back(ec ? fs::file_time_type::min() : modified, path);
  }
  const auto newest = std::max_element(dated.begin(), dated.end(),
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = dated.begin(); it != dated.end(); ++it) {
    if (it == newest) continue;
    std::error_code ec;
    fs::remove(it->second, ec);
    if (ec) log->error("Installer could not be removed - {}", ec.message());
  }
}

}  // namespace holdra
