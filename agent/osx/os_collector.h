#pragma once
// The operating_system category on macOS.

#include <string>

#include "core/inventory/collector.h"
#include "osx/osx_tools.h"

namespace holdra {

class OSXOSCollector : public OSCollector {
 public:
  explicit OSXOSCollector(OsxTools tools, json extra_data = json::object());

  void inv_arch();
  void inv_build();
  void inv_current_user();
  void inv_dns();
  void inv_domains();
  void inv_full_name();
  void inv_gateway();
  void inv_groups();
  void inv_hostname();
  void inv_language();
  void inv_name();
  void inv_users();
  void inv_version();

  // The product version; under the compatibility number 10.16 the real one,
  // from SystemVersion.plist read with SYSTEM_VERSION_COMPAT=0, which then
  // stays set for every later tool of the agent process.
  json product_version();

 private:
  OsxTools tools_;
};

}  // namespace holdra
