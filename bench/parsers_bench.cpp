// The pure text parsers of the Linux collectors and the document serialisation,
// on recorded tool outputs (tests/data/linux).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/logger.h"
#include "linux/dmidecode.h"
#include "linux/storage.h"
#include "linux/udev.h"
#include "support/build_paths.h"

namespace holdra {
namespace {

using json = nlohmann::ordered_json;

json read_json(const std::string& relative) {
  std::ifstream in(testing::source_dir() / relative);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// The standard output of the first recorded command whose argument vector
// starts with `tool` and contains `with`.
std::string recorded_output(const std::string& tool, const std::string& with) {
  const json calls = read_json("tests/data/linux/hw_laptop_luks/calls.json")["calls"];
  for (const auto& call : calls) {
    if (call.value("call", "") != "linux.command.run") continue;
    const json argv = call["args"][0];
    if (argv[0] != tool || argv.dump().find(with) == std::string::npos) continue;
    return call["result"]["stdout"].get<std::string>();
  }
  std::abort();
}

void quiet() { set_console_stream(std::fopen("/dev/null", "w")); }

void BM_ParseDmidecode(benchmark::State& state) {
  quiet();
  const std::string text = recorded_output("dmidecode", "dmidecode");
  for (auto _ : state) benchmark::DoNotOptimize(parse_dmidecode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDmidecode);

void BM_ParseUdevadm(benchmark::State& state) {
  quiet();
  const std::string text = recorded_output("udevadm", "nvme0n1");
  for (auto _ : state) benchmark::DoNotOptimize(parse_udevadm_properties(text));
}
BENCHMARK(BM_ParseUdevadm);

void BM_ParseLsblkRaw(benchmark::State& state) {
  quiet();
  const std::string text = recorded_output("lsblk", "FSAVAIL");
  for (auto _ : state) benchmark::DoNotOptimize(parse_lsblk_raw(text, LSBLK_COLUMNS_WITH_FSAVAIL));
}
BENCHMARK(BM_ParseLsblkRaw);

// A document of a desktop with a Debian package list: four-space indented,
// non-ASCII escaped, as it is written and uploaded.
void BM_SerialiseDocument(benchmark::State& state) {
  json document = json::object();
  document["created_at"] = "20261215-080000";
  document["platform"] = "linux";
  document["hardware"] = read_json("tests/data/linux/hw_desktop_physical/expected.json");
  document["software"] = read_json("tests/data/linux/sw_debian_dpkg/expected.json");
  // A package list of realistic length: the recorded one repeated to 2000 entries.
  json& programs = document["software"]["programs"];
  const json sample = programs;
  while (programs.size() < 2000)
    for (const auto& p : sample) programs.push_back(p);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = document.dump(4, ' ', true);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerialiseDocument);

}  // namespace
}  // namespace holdra
