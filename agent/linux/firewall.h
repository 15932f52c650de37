#pragma once
// Whether a firewall service runs on a Linux computer (ufw or firewalld).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;


// {unit: {"load", "active", "sub", "description"}} from the lines of
// "systemctl list-units --no-legend" that have at least five words. The mark
// systemctl puts before a failed or missing unit ("●", or "*") is not a word.
json parse_systemctl_units(std::string_view output);
json get_systemctl_list_units(LinuxCalls sys, std::string_view type);

// ENABLED_VALUE when a firewall service runs, DISABLED_VALUE when one is
// installed but does not run, NOT_AVAILABLE_VALUE otherwise and on failure.
// `check_custom_services` also asks ufw itself; `check_list_unit_files` also
// counts a unit file that is installed but not loaded.
std::string get_firewall_status(LinuxCalls sys, bool check_list_unit_files, bool check_custom_services);

}  // namespace holdra
