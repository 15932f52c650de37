// The Linux collectors' other tool outputs and files, each parser fed the same
// input: /proc/meminfo, /proc/uptime, /proc/net/route, /etc/os-release,
// /etc/resolv.conf, the remote-desktop tools' configurations, and the output
// of free, ip route, systemctl, lsusb, the package managers, lsblk -J and
// dmidecode's BIOS date. A parser may refuse text with HoldraError; nothing
// else may escape.

#include <cstdint>
#include <functional>

#include "core/base/identity.h"
#include "fuzz_support.h"
#include "linux/default_ip.h"
#include "linux/firewall.h"
#include "linux/hardware_collector.h"
#include "linux/os_collector.h"
#include "linux/packages.h"
#include "linux/status_collector.h"
#include "linux/storage.h"
#include "linux/text_fields.h"

using namespace holdra;

namespace {

void refused_or_parsed(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const HoldraError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text = fuzz::text_of(data, size);
  refused_or_parsed([&] { parse_meminfo_megabytes(text); });
  refused_or_parsed([&] { parse_uptime_seconds(text); });
  refused_or_parsed([&] { parse_free_megabytes(text); });
  refused_or_parsed([&] { parse_teamviewer_client_id(text); });
  refused_or_parsed([&] { parse_anydesk_conf_id(text); });
  refused_or_parsed([&] { lsusb_lists_root_hub(text); });
  refused_or_parsed([&] { parse_route_gateways(text); });
  refused_or_parsed([&] { parse_default_route_interface(text); });
  refused_or_parsed([&] { parse_ip_route_default_device(text); });
  refused_or_parsed([&] { parse_os_release(text); });
  refused_or_parsed([&] { parse_os_release_name_version(text); });
  refused_or_parsed([&] { parse_resolv_conf_nameservers(text); });
  refused_or_parsed([&] { domains_of_fqdn(text); });
  refused_or_parsed([&] { parse_systemctl_units(text); });
  refused_or_parsed([&] { parse_dpkg_packages(text); });
  refused_or_parsed([&] { parse_rpm_packages(text); });
  refused_or_parsed([&] { parse_pacman_packages(text); });
  refused_or_parsed([&] { parse_lsblk_json_size(text, "sda"); });
  refused_or_parsed([&] { decode_lsblk_escapes(text); });
  refused_or_parsed([&] { parse_bios_date(text); });
  refused_or_parsed([&] { parse_whole_number(text); });
  return 0;
}
