#include "linux/linux_identity.h"

#include "core/base/system_calls.h"
#include "linux/hardware_collector.h"
#include "linux/tool_memo.h"

namespace holdra {

FirmwareIdentitySource::Firmware look_up_linux_firmware(SystemCalls& sys) {
  using Answer = FirmwareIdentitySource::Answer;
  LinuxToolMemo memo(sys);
  return {Answer::of([&] { return get_computer_manufacturer_for_linux(memo); }),
          Answer::of([&] { return get_computer_model_for_linux(memo); }),
          Answer::of([&] { return get_computer_serial_for_linux(memo); }),
          Answer::of([&] { return get_computer_serials_for_linux(memo, false); })};
}

}  // namespace holdra
