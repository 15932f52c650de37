#pragma once
// The software category on macOS (the applications the system profiler
// lists, the software-metering intervals) and the macOS sampler of software
// metering (the installed applications that are running).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/inventory/collector.h"
#include "core/metering/metering_producer.h"
#include "osx/osx_tools.h"

namespace holdra {

// The application records of a profiler applications listing (see inv_programs).
json application_records(const json& items, const OsxTools& tools);
// Non-ASCII characters of a UTF-8 text as XML numeric character references ("Caf&#233;").
std::string xml_character_references(std::string_view text);
// Whether a process ({"exe", "cmdline", "status"}) runs the application at
// `app_path`: its executable or first argument starts with that path, unless
// it is a helper application nested inside the bundle (two ".app/" parts).
bool _is_installed_software_executing(const json& process, const std::string& app_path);
// [[application name, null], ...] of the installed applications that run.
// Throws when the applications cannot be listed.
json get_software_in_execution(const OsxTools& tools);

class OSXSoftwareCollector : public SoftwareCollector {
 public:
  // `metering`: where the metering files are; none: no metering data (an
  // empty list and a null last metering).
  OSXSoftwareCollector(OsxTools tools, std::filesystem::path app_path, std::optional<MeteringContext> metering,
                       json extra_data = json::object());

  void inv_suites();
  void inv_metering();
  void inv_data_status();

 protected:
  void _inv_programs() override;

 private:
  OsxTools tools_;
  std::optional<MeteringContext> metering_;
};

}  // namespace holdra
