#pragma once
// Printers of the local print server, from its printers.conf.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;


inline constexpr std::string_view CUPS_PRINTERS_CONF = "/etc/cups/printers.conf";

struct ConfPrinter {
  std::optional<std::string> description;  // the Info line
  std::optional<std::string> port;         // the host of the DeviceURI, lower-cased
  friend bool operator==(const ConfPrinter&, const ConfPrinter&) = default;
};

// The printers of a printers.conf text, in file order: one per section that
// names a description or a port.
std::vector<ConfPrinter> parse_printers_conf(std::string_view text);

// The printer record: port, is_virtual (true or null), device identifier with
// kind "printer" and the description as device name.
json printer_record(const ConfPrinter& printer);

// The printer records of /etc/cups/printers.conf; [] without the file or on
// any failure.
json read_printers(LinuxCalls sys);

}  // namespace holdra
