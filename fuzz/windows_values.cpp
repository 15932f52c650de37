// Values the Windows collectors decode from WMI and the registry: a product
// key's DigitalProductID bytes, CIM datetimes, install dates, the output of
// `query user` in a legacy code page, and text in each code page the agent
// knows. The first byte picks the code page of the page-dependent decoders.

#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "windows/code_pages.h"
#include "windows/registry.h"
#include "windows/software_collector.h"
#include "windows/status_collector.h"
#include "windows/wmi.h"

using namespace holdra;

namespace {

constexpr std::array<int, 8> PAGES = {437, 850, 852, 866, 932, 1252, 1251, CP_UTF8_NUMBER};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  if (size == 0) return 0;
  const int page = PAGES[data[0] % PAGES.size()];
  const std::string_view text = fuzz::text_of(data + 1, size - 1);

  try {
    const std::string key = decode_product_key(std::vector<std::uint8_t>(data, data + size));
    fuzz::expect(key.size() == 29, "a product key is five groups of five");
  } catch (const HoldraError&) {
    fuzz::expect(size < 67, "only a short DigitalProductID is refused");
  }

  const json when = format_cim_datetime(json(std::string(text)));
  fuzz::expect(when.is_string(), "a CIM datetime gives text");
  parse_install_date(json(std::string(text)));

  const auto strict = decode_code_page(text, page);
  const auto replaced = decode_code_page(text, page, true);
  fuzz::expect(replaced.has_value() || !code_page_table(page), "a known page always decodes with replacement");
  if (strict) fuzz::expect(replaced && *strict == *replaced, "valid text decodes the same with replacement");
  if (replaced) utf8_of(*replaced);

  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  try {
    parse_query_user_lines(lines, page, CP_UTF8_NUMBER);
  } catch (const HoldraError&) {
  }
  return 0;
}
