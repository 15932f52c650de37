#pragma once
// Pure logic of the recovery program: everything that does not touch Windows,
// so that it is compiled and tested on every host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace holdra::recovery {

inline constexpr std::string_view LIFELINE_VERSION = "1.0.1";
inline constexpr std::string_view LOGGER_NAME = "recovery_logger";
inline constexpr std::size_t LOG_FILE_SIZE = 5242880;
inline constexpr std::size_t LOG_FILE_COUNT = 2;
inline constexpr std::string_view USER_AGENT = "Agent Recovery";
inline constexpr std::string_view ACCEPT_HEADER = "Accept: application/json";
inline constexpr std::string_view SIGNER_ORGANIZATION = "TAVRIN SRL";
inline constexpr std::size_t DOWNLOAD_BUFFER_SIZE = 1024;
inline constexpr std::size_t HASH_CHUNK_SIZE = 1048576;

// Neither a download nor the installer may hold the run forever; reaching the
// bound counts as a failure.
inline constexpr std::uint64_t DOWNLOAD_TIME_LIMIT_MS = 30ull * 60 * 1000;
inline constexpr std::uint64_t INSTALLER_TIME_LIMIT_MS = 60ull * 60 * 1000;

// Every path lifeline uses, built from the directory of its own executable.
struct RecoveryPaths {
  std::string app_dir;
  std::string var_dir;
  std::string log_file;
  std::string config_file;
  std::string inventory_file;
  std::string version_file;
  std::string installer_file;
  std::string installer_log;
  // The update answer lives beside the installer, in a folder only the
  // installation can write to, never in a shared temporary folder.
  std::string answer_file;
};

// The directory part of a module path: everything before the last backslash or slash.
std::string app_dir_of(std::string_view module_path);
RecoveryPaths recovery_paths(std::string_view app_dir);

// server_proto + "://" + server_url + ":" + server_port; RecoveryError when one
// of the three is missing or not a JSON string.
std::string main_server_url(const nlohmann::ordered_json& config);
bool main_url_is_secure(const nlohmann::ordered_json& config);
// "alternative_urls" of etc\inventory.conf: empty when absent (or when the file
// holds no object), RecoveryError when present but not an array of strings.
std::vector<std::string> alternative_urls(const nlohmann::ordered_json& inventory_conf);
// An alternative URL is fetched securely when its fifth character is "s" ("https...").
bool url_is_secure(std::string_view url);

std::string update_request_url(std::string_view base_url, bool urgent, std::string_view version);

// The first record of an update answer: its text "url" (empty when it has none)
// and its text "hash" when it has one. Absent (nullopt) when "results" is not a
// non-empty array. The regular answer's record only tells whether the urgent
// build differs from it, so nothing is required here: the run requires the
// hash of the record it installs (require_hash).
struct UpdateOffer {
  std::string url;
  std::optional<std::string> hash;
};
std::optional<UpdateOffer> first_update_offer(const nlohmann::ordered_json& answer);
// The hash of the record to install; RecoveryError when it has none.
const std::string& require_hash(const UpdateOffer& offer);

// The first line of a file read in text mode, without its line end.
std::string first_line(std::string_view text);

// The Windows Installer program in the system folder (GetSystemDirectory's
// answer, with or without a final backslash).
std::string msiexec_path(std::string_view system_dir);
// The command line that installs the package silently. The program is named
// by its full path: a bare "msiexec" would be looked for in lifeline's own
// folder first, where a planted copy would run with lifeline's rights.
std::string installer_command(std::string_view msiexec, std::string_view package_path, std::string_view log_path);
// 0, and the two "installed, restart pending/started" codes of the Windows
// Installer, mean the package is installed.
bool installer_succeeded(int exit_code);

std::string to_hex(const unsigned char* bytes, std::size_t size);

// A bound on the wall time of one operation, in milliseconds of a monotonic counter.
class TimeBudget {
 public:
  TimeBudget(std::uint64_t start_ms, std::uint64_t limit_ms) : start_(start_ms), limit_(limit_ms) {}
  bool expired(std::uint64_t now_ms) const { return now_ms - start_ >= limit_; }
  std::uint64_t remaining(std::uint64_t now_ms) const { return expired(now_ms) ? 0 : limit_ - (now_ms - start_); }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t start_;
  std::uint64_t limit_;
};

}  // namespace holdra::recovery
