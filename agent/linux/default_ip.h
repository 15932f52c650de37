#pragma once
// The IPv4 address of the interface that carries the default route.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;


// The network adapter record of one interface, given its sysfs path
// ("/sys/class/net/eth0"); only its "address" (IPv4 text or null) is read here.
// The hardware collector's adapter reader fits.
using AdapterReader = std::function<json(const std::string& sysfs_path)>;

// An adapter reader that gives {"address": the interface's first IPv4 address,
// or null} from the system's interface list.
AdapterReader interface_address_reader(LinuxCalls sys);

// The device of the default route in the output of "ip route": the word after
// "dev" on the first line that begins with "default". Nothing when there is none.
std::optional<std::string> parse_ip_route_default_device(std::string_view output);

class DefaultIpLinux {
 public:
  DefaultIpLinux(LinuxCalls sys, AdapterReader adapter_reader);

  // The IPv4 address of the interface of the first route through a gateway
  // ("route"), else of the default route ("ip route"); null when there is none,
  // the interface is not a network adapter, it has no address, or anything fails.
  json get_default_ip();

 private:
  LinuxCalls sys_;
  AdapterReader adapter_reader_;
};

}  // namespace holdra
