#pragma once
// One inventory runs some tools whose output does not depend on the device
// being examined (lsusb, the device-mapper table, df, the whole-tree lsblk
// listing) once per device, reads the DMI table (which dmidecode, then the
// tool) again for every lookup when the first read found nothing, and asks udev
// for the same device's properties from two categories. ToolMemo runs each of
// these calls once per collection and hands every later caller the same answer
// (or the same failure); everything else passes straight through.

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/system_calls.h"

namespace holdra {

// Whether an argument vector or shell line names a listing whose answer cannot
// change within one collection (device-independent, or one device's udev properties).
bool is_device_independent_command(const std::vector<std::string>& argv);
bool is_device_independent_shell(const std::string& command_line);

class ToolMemo : public SystemCalls {
 public:
  explicit ToolMemo(SystemCalls& inner) : inner_(inner) {}

  std::string platform() const override { return inner_.platform(); }
  json call(std::string_view operation, const json& args, const json& kwargs) override;

 private:
  struct Answer {
    json value;
    std::exception_ptr failure;
  };

  SystemCalls& inner_;
  std::mutex mutex_;
  std::map<std::string, Answer, std::less<>> answers_;
};

}  // namespace holdra
