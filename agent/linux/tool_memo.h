#pragma once
// The Linux rule of the per-document tool memo (core/inventory/tool_memo.h).
// One inventory runs some tools whose output does not depend on the device
// being examined (lsusb, the device-mapper table, df, the whole-tree lsblk
// listing) once per device, reads the DMI table (which dmidecode, then the
// tool) again for every lookup when the first read found nothing, and asks udev
// for the same device's properties from two categories. ToolMemo runs each of
// these calls once per collection and hands every later caller the same answer
// (or the same failure); everything else passes straight through.

#include <string>
#include <string_view>
#include <vector>

#include "core/inventory/tool_memo.h"

namespace holdra {

// Whether an argument vector or shell line names a listing whose answer cannot
// change within one collection (device-independent, or one device's udev properties).
bool is_device_independent_command(const std::vector<std::string>& argv);
bool is_device_independent_shell(const std::string& command_line);

// The Linux listings above, run once per document.
class LinuxToolMemo : public ToolMemo {
 public:
  explicit LinuxToolMemo(SystemCalls& inner)
      : ToolMemo(inner, is_device_independent_command, is_device_independent_shell) {}
};


}  // namespace holdra
