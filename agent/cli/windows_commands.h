#pragma once
// The two one-shot commands that only Windows answers with data: -g (the
// computer's geolocation, Windows 10 only) and --winupdates (the installed and
// pending Windows updates). Elsewhere -g prints why it has nothing to show and
// --winupdates prints nothing; both succeed.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string_view>

#include <nlohmann/json.hpp>

namespace holdra {

using json = nlohmann::ordered_json;

inline constexpr std::string_view GEOLOCATION_ONLY_ON_WINDOWS_10 =
    "This functionality is only supported on the Windows 10 operating system.";

// -g. On Windows with the release "10" it asks `probe` ({"latitude", "longitude"}
// or {}) and prints "Geolocation was obtained.", "Latitude: ..." and
// "Longitude: ..." when a location came back, nothing otherwise. On any other
// system it prints GEOLOCATION_ONLY_ON_WINDOWS_10. Throws UsageError when the
// probe is needed and this build has none.
void print_geolocation(std::string_view platform, std::string_view windows_release,
                       const std::function<json()>& probe, std::ostream& out);

class CommandRunner;
class SystemCalls;

// -g on the Windows computer `sys` answers for: its release as the status
// collector reads it, and the geolocation script under `app_path` run through
// `runner`.
void print_windows_geolocation(SystemCalls& sys, const std::filesystem::path& app_path, CommandRunner& runner,
                               std::ostream& out);

// --winupdates. On Windows it prints the list of update entries that `probe`
// returns, one JSON object a line; on any other system nothing. Throws
// UsageError when the probe is needed and this build has none.
void print_windows_updates(std::string_view platform, const std::function<json()>& probe, std::ostream& out);

}  // namespace holdra
