#include "recovery_run.h"

#include <spdlog/spdlog.h>

#include "recovery_errors.h"
#include "recovery_logic.h"

namespace holdra::recovery {

bool read_json_file(RecoveryHost& host, const std::string& path, nlohmann::ordered_json& out) {
  auto text = host.read_file(path);
  if (!text) {
    spdlog::error("Could not open {}", path);
    return false;
  }
  try {
    out = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    spdlog::error("Caught exception when parsing JSON");
    return false;
  }
  return true;
}

namespace {

struct QueryResult {
  bool reached = false;
  std::string installer_url;
  std::string hash;
};

class Run {
 public:
  Run(RecoveryHost& host, RecoveryPaths paths) : host_(host), paths_(std::move(paths)) {}

  int start() {
    auto status = host_.create_directory(paths_.var_dir);
    if (status == RecoveryHost::DirStatus::failed) {
      spdlog::error("var directory doesnt exist");
      return -1;
    }
    spdlog::info("Creating logger at {}", paths_.log_file);
    auto logger = host_.create_logger(paths_.log_file);
    if (!logger) {
      spdlog::info("Could not get logger, returning");
      return -1;
    }
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
    try {
      return run();
    } catch (const RecoveryError& e) {
      spdlog::error("{}", e.what());
      return -1;
    }
  }

 private:
  int run() {
    spdlog::info("Starting Recovery agent {}", LIFELINE_VERSION);

    spdlog::info("Getting configuration file from {}", paths_.config_file);
    nlohmann::ordered_json config;
    if (!read_json_file(host_, paths_.config_file, config)) return -1;

    spdlog::info("Getting configuration file from {}", paths_.inventory_file);
    nlohmann::ordered_json inventory_conf;
    std::vector<std::string> alternatives;
    if (read_json_file(host_, paths_.inventory_file, inventory_conf)) {
      alternatives = alternative_urls(inventory_conf);
    } else {
      spdlog::info("Couldn't find inventory conf. We continue with just the config");
    }

    auto main_url = main_server_url(config);
    spdlog::info("The API server is {}", main_url);

    auto version_text = host_.read_file(paths_.version_file);
    if (!version_text) {
      spdlog::error("Could not open file {}", paths_.version_file);
      return -1;
    }
    version_ = first_line(*version_text);
    spdlog::info("The version is {}", version_);

    bool secure = main_url_is_secure(config);
    spdlog::info("Using TLS: {}", secure);

    auto result = query(main_url, secure);
    for (std::size_t i = 0; !result.reached && i < alternatives.size(); ++i) {
      secure = url_is_secure(alternatives[i]);
      result = query(alternatives[i], secure);
    }
    if (!result.reached) {
      spdlog::info("We have not reached any url, so we stop here");
      return 0;
    }
    if (result.installer_url.empty()) {
      spdlog::info("We reached the url and didn't get any updates, so we stop here");
      return 0;
    }
    return install(result, secure);
  }

  int install(const QueryResult& update, bool secure) {
    const auto& package = paths_.installer_file;
    spdlog::info("Found new urgent update: {}", update.installer_url);
    if (host_.download(update.installer_url, package, secure) != 0) {
      spdlog::error("Couldn't download installer");
      return -1;
    }
    spdlog::info("Downloaded installer from {} to {}", update.installer_url, package);

    if (!host_.verify_signature(package)) {
      spdlog::error("The signature is wrong");
      remove_package();
      return -1;
    }
    // A hash that could not be computed never matches, not even an empty one.
    auto digest = host_.file_sha256(package);
    if (digest.empty() || digest != update.hash) {
      spdlog::error("Downloaded hash did not match the one in json");
      remove_package();
      return -1;
    }

    const std::string system_dir = host_.system_directory();
    if (system_dir.empty()) {
      spdlog::error("Could not get the system directory to run the Windows Installer from");
      return -1;
    }
    int code = host_.run_installer(installer_command(msiexec_path(system_dir), package, paths_.installer_log));
    if (!installer_succeeded(code)) {
      spdlog::error("There was a problem installing the agent, exit_code {}", code);
      return -1;
    }
    if (code != 0) spdlog::info("The agent is installed; Windows needs a restart to complete it (code {})", code);
    return 0;
  }

  void remove_package() {
    if (host_.remove_file(paths_.installer_file)) {
      spdlog::debug("File {} removed!", paths_.installer_file);
    } else {
      spdlog::error("Could not remove {}", paths_.installer_file);
    }
  }

  QueryResult query(const std::string& base_url, bool secure) {
    QueryResult result;
    std::optional<UpdateOffer> normal, urgent;
    if (!fetch(base_url, secure, false, normal) || !fetch(base_url, secure, true, urgent)) {
      spdlog::info("Couldn't reach {}", base_url);
      return result;
    }
    result.reached = true;
    std::string normal_url = normal ? normal->url : std::string();
    std::string urgent_url = urgent ? urgent->url : std::string();
    if (urgent_url.empty() || urgent_url == normal_url) {
      spdlog::info("Couldn't detect an urgent update, stopping.");
      spdlog::info("Urgent: {}\nNon Urgent: {}", urgent_url, normal_url);
      return result;
    }
    result.installer_url = urgent->url;
    result.hash = require_hash(*urgent);
    return result;
  }

  bool fetch(const std::string& base_url, bool secure, bool urgent, std::optional<UpdateOffer>& offer) {
    auto url = update_request_url(base_url, urgent, version_);
    const auto& answer_file = paths_.answer_file;
    spdlog::info("Getting last {} agent from {} to {}", urgent ? "urgent" : "", url, answer_file);
    if (host_.download(url, answer_file, secure) != 0) {
      spdlog::error("Could not download update file");
      return false;
    }
    nlohmann::ordered_json answer;
    if (read_json_file(host_, answer_file, answer)) offer = first_update_offer(answer);
    spdlog::info("Extracted \"{}\" from JSON", offer ? offer->url : std::string());
    return true;
  }

  RecoveryHost& host_;
  RecoveryPaths paths_;
  std::string version_;
};

}  // namespace

int run_recovery(RecoveryHost& host, const std::string& app_dir) {
  return Run(host, recovery_paths(app_dir)).start();
}

}  // namespace holdra::recovery
