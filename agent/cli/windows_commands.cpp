#include "cli/windows_commands.h"

#include <ostream>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/geolocation.h"
#include "core/base/system_calls.h"
#include "windows/status_collector.h"

namespace holdra {

namespace {

std::string coordinate(const json& location, const char* key) {
  const json& value = location[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

void print_geolocation(std::string_view platform, std::string_view windows_release,
                       const std::function<json()>& probe, std::ostream& out) {
  if (platform != WINDOWS_PLATFORM || windows_release != "10") {
    out << GEOLOCATION_ONLY_ON_WINDOWS_10 << "\n";
    return;
  }
  if (!probe) throw UsageError("--geolocation is not available in this build");
  const json location = probe();
  if (!location.is_object() || !location.contains("latitude") || !location.contains("longitude")) return;
  out << "Geolocation was obtained.\n"
      << "Latitude: " << coordinate(location, "latitude") << "\n"
      << "Longitude: " << coordinate(location, "longitude") << "\n";
}

void print_windows_geolocation(SystemCalls& sys, const std::filesystem::path& app_path, CommandRunner& runner,
                               std::ostream& out) {
  const std::string release = sys.platform() == WINDOWS_PLATFORM ? windows_release(sys) : std::string();
  print_geolocation(sys.platform(), release, [&] { return get_geolocation(app_path, runner); }, out);
}

void print_windows_updates(std::string_view platform, const std::function<json()>& probe, std::ostream& out) {
  if (platform != WINDOWS_PLATFORM) return;
  if (!probe) throw UsageError("--winupdates is not available in this build");
  const json updates = probe();
  if (!updates.is_array()) return;
  for (const auto& update : updates) out << update.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace holdra
