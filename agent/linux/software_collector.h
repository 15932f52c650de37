#pragma once
// The software category of a Linux computer: the installed packages as programs.

#include <filesystem>

#include "core/inventory/collector.h"

namespace holdra {

class SystemCalls;

class LinuxSoftwareCollector : public SoftwareCollector {
 public:
  // `app_path` holds the agent's VERSION file (for its own program entry).
  LinuxSoftwareCollector(SystemCalls& sys, std::filesystem::path app_path, json extra_data = json::object());

  void inv_suites();

 protected:
  void _inv_programs() override;

 private:
  SystemCalls& sys_;
};

}  // namespace holdra
