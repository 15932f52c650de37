#include "linux/cups.h"

#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/base/system_calls.h"
#include "linux/hw_tools.h"
#include "linux/udev.h"

namespace holdra {

namespace {

// The lower-cased text after the first occurrence of `tag`.
std::optional<std::string> after_tag(std::string_view lowered, std::string_view tag) {
  const auto at = lowered.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(strip(lowered.substr(at + tag.size())));
}

}  // namespace

std::vector<ConfPrinter> parse_printers_conf(std::string_view text) {
  std::vector<ConfPrinter> printers;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find("</", start);
    if (end == std::string_view::npos) end = text.size();
    ConfPrinter printer;
    for (auto line : split_lines(text.substr(start, end - start))) {
      const std::string lowered = ascii_lower(line);
      if (lowered.find("info") != std::string::npos) {
        const auto blank = line.find(' ');
        if (blank != std::string_view::npos) printer.description = std::string(strip(line.substr(blank + 1)));
      }
      if (lowered.find("deviceuri") != std::string::npos) {
        if (auto host = after_tag(lowered, "?hostname="))
          printer.port = host;
        else if (auto ip = after_tag(lowered, "ip="))
          printer.port = ip;
      }
    }
    const bool described = printer.description && !printer.description->empty();
    const bool ported = printer.port && !printer.port->empty();
    if (described || ported) printers.push_back(std::move(printer));
    start = end + 2;
  }
  return printers;
}

json printer_record(const ConfPrinter& printer) {
  json identifier = empty_device_identifier("printer");
  if (printer.description) identifier["device_name"] = *printer.description;
  const json port = printer.port ? json(*printer.port) : json(nullptr);
  const json is_virtual = printer.port ? is_virtual_printer(port) : json(nullptr);
  return json{{"port", port}, {"is_virtual", is_virtual}, {"device_identifier", identifier}};
}

json read_printers(LinuxCalls sys) {
  try {
    if (sys.is_file(std::string(CUPS_PRINTERS_CONF)) != json(true)) return json::array();
    json records = json::array();
    for (const auto& printer : parse_printers_conf(read_text(sys, std::string(CUPS_PRINTERS_CONF))))
      records.push_back(printer_record(printer));
    return records;
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::WARNING, "Error reading printers", e);
    return json::array();
  }
}

}  // namespace holdra
