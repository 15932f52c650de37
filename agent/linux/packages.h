#pragma once
// The installed packages of a Linux computer, from the first package manager
// found: dpkg, then rpm, then pacman.
//
// Package record: {"manufacturer", "name", "version", "install_date",
// "repository"}; the repository is always "NoRepo".

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;


// A listing line that does not split as the tool's format says: the whole
// listing is then unusable.
class PackageListError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

inline constexpr std::string_view NO_REPOSITORY = "NoRepo";
// rpm and pacman give no maintainer nor installation date that we report.
inline constexpr std::string_view LINUX_MANUFACTURER = "Linux";
inline constexpr std::string_view UNKNOWN_INSTALL_DATE = "2016-01-01";

// Output of dpkg-query --show --showformat='${Package} ${Version} ${Maintainer}\n'.
json parse_dpkg_packages(std::string_view output);
// Output of rpm -qa --queryformat '%{NAME} %{VERSION}\n'.
json parse_rpm_packages(std::string_view output);
// Output of pacman -Qe ("name version" lines).
json parse_pacman_packages(std::string_view output);

// The package records, in the package manager's order; empty on any failure
// and when no package manager is found. An rpm listing that comes out empty is
// tried once more after rebuilding the rpm database.
json get_installed_packages(LinuxCalls sys);

}  // namespace holdra
