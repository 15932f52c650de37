#pragma once
// The software category of a Linux computer: the installed packages as programs.

#include <filesystem>

#include "core/inventory/collector.h"
#include "core/base/system_calls.h"

namespace holdra {


class LinuxSoftwareCollector : public SoftwareCollector {
 public:
  // `app_path` holds the agent's VERSION file (for its own program entry).
  LinuxSoftwareCollector(LinuxCalls sys, std::filesystem::path app_path, json extra_data = json::object());

  void inv_suites();

 protected:
  void _inv_programs() override;

 private:
  LinuxCalls sys_;
};

}  // namespace holdra
