#include "linux/software_collector.h"

#include "core/base/constants.h"
#include "core/base/value_guard.h"
#include "core/base/system_calls.h"
#include "linux/packages.h"

namespace holdra {

LinuxSoftwareCollector::LinuxSoftwareCollector(LinuxCalls sys, std::filesystem::path app_path, json extra_data)
    : SoftwareCollector(std::string(LINUX_PLATFORM), std::move(app_path), std::move(extra_data)), sys_(sys) {
  provide("inv_suites", [this] { inv_suites(); });
}

void LinuxSoftwareCollector::inv_suites() { data_["suites"] = json::array(); }

void LinuxSoftwareCollector::_inv_programs() {
  data_["programs"] = ValueGuard(log_, false).run("programs", GuardSpec{{Kind::List}}, [this] {
    json programs = json::array();
    json packages = get_installed_packages(sys_);
    for (auto& p : packages) {  // thousands of them: moved, not copied
      programs.push_back(json{{"manufacturer", std::move(p["manufacturer"])},
                              {"name", std::move(p["name"])},
                              {"version", std::move(p["version"])},
                              {"install_date", std::move(p["install_date"])}});
    }
    return programs;
  });
}

}  // namespace holdra
