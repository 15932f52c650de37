#pragma once
// The recovery run: one pass that asks the server for an urgent agent build and,
// when there is one, downloads, checks and installs it. Everything that touches the
// system goes through RecoveryHost, so that the run is tested with a fake host.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

namespace holdra::recovery {

class RecoveryHost {
 public:
  enum class DirStatus { created, existed, failed };

  virtual ~RecoveryHost() = default;
  virtual DirStatus create_directory(const std::string& path) = 0;
  // The rotating file logger, or null when it cannot be made.
  virtual std::shared_ptr<spdlog::logger> create_logger(const std::string& path) = 0;
  // The whole file read in binary mode; nullopt when it cannot be opened.
  virtual std::optional<std::string> read_file(const std::string& path) = 0;
  // 0 on success, -1 on failure (bounded in time, failures logged by the host).
  virtual int download(const std::string& url, const std::string& path, bool secure) = 0;
  // Lower-case hex SHA-256 of the file, empty on failure.
  virtual std::string file_sha256(const std::string& path) = 0;
  // Trusted Authenticode signature from the expected organisation.
  virtual bool verify_signature(const std::string& path) = 0;
  // The Windows system folder; empty when it cannot be obtained.
  virtual std::string system_directory() = 0;
  // The installer's exit code, or -1 when it could not be run, waited for or
  // did not finish in time.
  virtual int run_installer(const std::string& command) = 0;
  virtual bool remove_file(const std::string& path) = 0;
};

// True when the file was opened and parsed; failures are logged.
bool read_json_file(RecoveryHost& host, const std::string& path, nlohmann::ordered_json& out);

// The exit code of the program: 0 (nothing to do, or installed) or -1.
int run_recovery(RecoveryHost& host, const std::string& app_dir);

}  // namespace holdra::recovery
