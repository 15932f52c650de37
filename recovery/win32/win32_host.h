#pragma once
// The real RecoveryHost: WinINet downloads, the CNG hash, Authenticode and the
// Windows Installer. Compiled for Windows only.

#include "recovery_run.h"

namespace holdra::recovery {

class Win32Host : public RecoveryHost {
 public:
  DirStatus create_directory(const std::string& path) override;
  std::shared_ptr<spdlog::logger> create_logger(const std::string& path) override;
  std::optional<std::string> read_file(const std::string& path) override;
  int download(const std::string& url, const std::string& path, bool secure) override;
  std::string file_sha256(const std::string& path) override;
  bool verify_signature(const std::string& path) override;
  std::string system_directory() override;
  int run_installer(const std::string& command) override;
  bool remove_file(const std::string& path) override;
};

// The path of the running executable.
std::string module_path();

}  // namespace holdra::recovery
