#include "recovery_logic.h"

#include "recovery_errors.h"

namespace holdra::recovery {

std::string app_dir_of(std::string_view module_path) {
  auto pos = module_path.find_last_of("\\/");
  if (pos == std::string_view::npos) return {};
  return std::string(module_path.substr(0, pos));
}

RecoveryPaths recovery_paths(std::string_view app_dir) {
  std::string app(app_dir);
  RecoveryPaths p;
  p.app_dir = app;
  p.var_dir = app + "\\var";
  p.log_file = app + "\\var\\agent_recovery.log";
  p.config_file = app + "\\etc\\config";
  p.inventory_file = app + "\\etc\\inventory.conf";
  p.version_file = app + "\\VERSION";
  p.installer_file = app + "\\var\\agent_recovery.msi";
  p.installer_log = app + "\\var\\update-agent-emergency.log";
  p.answer_file = app + "\\var\\last_agent.json";
  return p;
}

namespace {

const std::string& text_key(const nlohmann::ordered_json& doc, const char* key, std::string_view file) {
  auto it = doc.is_object() ? doc.find(key) : doc.end();
  if (it == doc.end() || !it->is_string()) {
    throw RecoveryError(std::string("\"") + key + "\" of " + std::string(file) + " is missing or not a text");
  }
  return it->get_ref<const std::string&>();
}

}  // namespace

std::string main_server_url(const nlohmann::ordered_json& config) {
  return text_key(config, "server_proto", "etc\\config") + "://" + text_key(config, "server_url", "etc\\config") +
         ":" + text_key(config, "server_port", "etc\\config");
}

bool main_url_is_secure(const nlohmann::ordered_json& config) {
  return text_key(config, "server_proto", "etc\\config") == "https";
}

std::vector<std::string> alternative_urls(const nlohmann::ordered_json& inventory_conf) {
  std::vector<std::string> urls;
  // A file that holds no object holds no alternatives either: like an unreadable
  // one, it must not keep the recovery from the main server.
  if (!inventory_conf.is_object()) return urls;
  auto it = inventory_conf.find("alternative_urls");
  if (it == inventory_conf.end()) return urls;
  if (!it->is_array()) throw RecoveryError("\"alternative_urls\" of etc\\inventory.conf is not a list");
  for (const auto& url : *it) {
    if (!url.is_string()) throw RecoveryError("\"alternative_urls\" of etc\\inventory.conf holds a value that is not a text");
    urls.push_back(url.get<std::string>());
  }
  return urls;
}

bool url_is_secure(std::string_view url) { return url.size() > 5 && url[4] == 's'; }

std::string update_request_url(std::string_view base_url, bool urgent, std::string_view version) {
  std::string url(base_url);
  url += "/api/updates/?platform=windows&urgent=";
  url += urgent ? "true" : "false";
  url += "&version=";
  url += version;
  return url;
}

std::optional<UpdateOffer> first_update_offer(const nlohmann::ordered_json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto results = answer.find("results");
  if (results == answer.end() || !results->is_array() || results->empty()) return std::nullopt;
  const auto& record = results->front();
  auto text = [&](const char* key) -> const nlohmann::ordered_json* {
    auto it = record.is_object() ? record.find(key) : record.end();
    return it != record.end() && it->is_string() ? &*it : nullptr;
  };
  UpdateOffer offer;
  if (const auto* url = text("url")) offer.url = url->get<std::string>();
  if (const auto* hash = text("hash")) offer.hash = hash->get<std::string>();
  return offer;
}

const std::string& require_hash(const UpdateOffer& offer) {
  if (!offer.hash) throw RecoveryError("The update answer's first record has no text \"hash\"");
  return *offer.hash;
}

std::string first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  // Text mode on Windows turns CR LF into LF; a bare trailing CR goes the same way.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string msiexec_path(std::string_view system_dir) {
  std::string path(system_dir);
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
  return path + "msiexec.exe";
}

std::string installer_command(std::string_view msiexec, std::string_view package_path, std::string_view log_path) {
  std::string cmd = "\"";
  cmd += msiexec;
  cmd += "\" /i \"";
  cmd += package_path;
  cmd += "\" /qn /L*v \"";
  cmd += log_path;
  cmd += "\"";
  return cmd;
}

bool installer_succeeded(int exit_code) {
  constexpr int ERROR_SUCCESS_REBOOT_INITIATED = 1641;
  constexpr int ERROR_SUCCESS_REBOOT_REQUIRED = 3010;
  return exit_code == 0 || exit_code == ERROR_SUCCESS_REBOOT_INITIATED || exit_code == ERROR_SUCCESS_REBOOT_REQUIRED;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace holdra::recovery
