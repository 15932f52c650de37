#pragma once
// The installation directory and the paths beneath it.

#include <filesystem>

namespace holdra {

// Directory that holds the running executable (read from the process itself;
// core/host/<system>/platform.cpp).
std::filesystem::path executable_directory();

struct InstallPaths {
  std::filesystem::path app;  // the installation directory

  std::filesystem::path etc() const { return app / "etc"; }
  std::filesystem::path var() const { return app / "var"; }
  std::filesystem::path version_file() const { return app / "VERSION"; }
  std::filesystem::path version_backup() const { return app / "VERSION.bkp"; }
  std::filesystem::path pidfile() const { return app / "run" / "agent.pid"; }
  std::filesystem::path data_file() const { return etc() / "data.json"; }
};

}  // namespace holdra
