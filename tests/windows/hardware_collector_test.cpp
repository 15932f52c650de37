// The Windows hardware category replayed from recorded computers
// (tests/data/windows/hw_*), in call order so that a service that stops
// answering part-way through a run is replayed as it happened:
//   hw_laptop      a notebook with Wi-Fi and Ethernet, BitLocker, TPM 2.0, UEFI with Secure Boot, and a
//                  graphics card whose AdapterRAM (4095 MiB) WMI hands over as a negative number
//   hw_server_vm   a virtual server: legacy firmware, no battery or chassis types, an adapter of unknown speed,
//                  a disk of the generic driver whose maker reads in French
//   hw_wmi_stops   WMI stops answering after the memory banks: the later probes read the registry
//   hw_wmi_down    WMI down from the start: the run ends with WMIexception; each probe with a
//                  registry fallback, run on its own, reads the registry
// A case's expected.json is the category, or {"raises": message, "probes": the map the
// fallback probes make}.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/base/value_guard.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "windows/hardware_collector.h"

namespace holdra {
namespace {

using testing::case_folder;
using testing::json_matches;
using testing::ReplayCase;

using Probe = void (WindowsHardwareCollector::*)();

const std::map<std::string, Probe> FALLBACK_PROBES = {
    {"inv_audio", &WindowsHardwareCollector::inv_audio},
    {"inv_bios", &WindowsHardwareCollector::inv_bios},
    {"inv_computer_device_identifier", &WindowsHardwareCollector::inv_computer_device_identifier},
    {"inv_motherboard", &WindowsHardwareCollector::inv_motherboard},
    {"inv_pnp_entities", &WindowsHardwareCollector::inv_pnp_entities},
    {"inv_printers", &WindowsHardwareCollector::inv_printers},
    {"inv_processor", &WindowsHardwareCollector::inv_processor},
    {"inv_product_number", &WindowsHardwareCollector::inv_product_number},
    {"inv_serial", &WindowsHardwareCollector::inv_serial},
    {"inv_storage", &WindowsHardwareCollector::inv_storage},
    {"inv_tpm", &WindowsHardwareCollector::inv_tpm},
    {"inv_video", &WindowsHardwareCollector::inv_video},
    {"inv_virtual", &WindowsHardwareCollector::inv_virtual},
};

class WindowsHardwareCases : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowsHardwareCases, ReplayToTheExpectedCategory) {
  ReplayCase replay(case_folder("windows", GetParam()), ReplayOrder::Ordered);
  const json& expected = replay.expected();
  if (!expected.contains("raises")) {
    WindowsHardwareCollector collector(replay.calls());
    EXPECT_TRUE(json_matches(collector.all(), expected)) << GetParam();
    return;
  }
  {
    WindowsHardwareCollector collector(replay.calls());
    try {
      collector.all();
      ADD_FAILURE() << "the run went through with WMI down";
    } catch (const WMIexception& e) {
      EXPECT_EQ(std::string(e.what()), expected["raises"].get<std::string>());
    }
  }
  WindowsHardwareCollector collector(replay.calls());
  for (const auto& [name, probe] : FALLBACK_PROBES) (collector.*probe)();
  EXPECT_TRUE(json_matches(collector.data(), expected["probes"])) << GetParam();
}

TEST_P(WindowsHardwareCases, TheTpmCommandRunsWithItsTimeLimit) {
  ReplayCase replay(case_folder("windows", GetParam()), ReplayOrder::Ordered);
  // The recordings also hold the shell commands of the other categories.
  int tpm_commands = 0;
  for (const auto& call : replay.cfg()["windows.command.shell"]) {
    if (call.args != json::array({std::string(TPM_COMMAND)})) continue;
    ++tpm_commands;
    EXPECT_EQ(call.kwargs.value("timeout_ms", json()), 60000);
  }
  EXPECT_LE(tpm_commands, 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WindowsHardwareCases, ::testing::ValuesIn(testing::case_names("windows", "hw_")),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace holdra
