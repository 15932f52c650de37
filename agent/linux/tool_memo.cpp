#include "linux/tool_memo.h"

#include <algorithm>

#include "linux/dmidecode.h"
#include "linux/udev.h"

namespace holdra {

bool is_device_independent_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string& tool = argv.front();
  if (tool == "lsusb") return argv.size() == 1;
  if (tool == "dmsetup") return argv == std::vector<std::string>{"dmsetup", "table"};
  if (tool == "df") return true;  // df lists every mounted file system whatever it is asked for here
  // The whole DMI table, from the tool on the search path or the agent's own copy.
  if (argv == std::vector<std::string>{"which", "dmidecode"}) return true;
  if (argv.size() == 1 && (tool == "dmidecode" || tool == bundled_dmidecode_path())) return true;
  // A device's udev properties: the network and status categories both ask for
  // the interface that carries the default route.
  if (tool == "udevadm") return udevadm_property_path(argv).has_value();
  // lsblk without a device argument lists the whole tree.
  if (tool == "lsblk")
    return std::none_of(argv.begin() + 1, argv.end(), [](const std::string& arg) { return arg.starts_with('/'); });
  return false;
}

bool is_device_independent_shell(const std::string& command_line) { return command_line.starts_with("df "); }

}  // namespace holdra
