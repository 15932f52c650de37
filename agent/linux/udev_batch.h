#pragma once
// udevadm takes about as long to start (loading its library) as to answer for
// twenty devices, and one inventory asks it for every network interface and
// every disk. UdevBatch sits right above the host, below a recorder (which
// still records and replays each device's call whole): the first time a
// collector asks for the udev properties of a network interface or a block
// device, it runs udevadm once for every device of those two classes and
// answers each such call from that run's output. When that run does not
// answer as one run per device would (it fails, writes an error, or the udevadm
// on the system takes one device per run), each call runs udevadm on its own.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/system_calls.h"

namespace holdra {

// The output of `udevadm info --query=property` over several devices cut into
// each device's own output: a device's properties start at its DEVPATH= line,
// in the order the devices were named, and each DEVPATH ends with the name of
// its sysfs path. Empty when the output does not line up with `paths` that way.
std::map<std::string, std::string> split_udevadm_properties(std::string_view output,
                                                            const std::vector<std::string>& paths);

class UdevBatch : public SystemCalls {
 public:
  explicit UdevBatch(SystemCalls& inner) : inner_(inner) {}

  std::string platform() const override { return inner_.platform(); }
  json call(std::string_view operation, const json& args, const json& kwargs) override;

 private:
  void load(const json& kwargs);

  SystemCalls& inner_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, std::string, std::less<>> properties_;  // sysfs path -> udevadm's output for it
};

}  // namespace holdra
