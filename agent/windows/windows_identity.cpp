#include "windows/windows_identity.h"

#include "core/base/system_calls.h"
#include "windows/system_queries.h"

namespace holdra {

FirmwareIdentitySource::Firmware look_up_windows_firmware(SystemCalls& sys) {
  using Answer = FirmwareIdentitySource::Answer;
  const WindowsQueries queries(sys);
  const Answer info = Answer::of([&] { return queries.get_computer_info(); });
  const Answer serials = Answer::of([&] {
    const auto [serial, candidates] = queries.get_hardware_serial();
    return json::array({serial, candidates});
  });
  return {Answer::of([&] { return queries.get_computer_manufacturer(info.get()); }),
          Answer::of([&] { return queries.get_computer_model(info.get()); }),
          Answer::of([&] { return serials.get().at(0); }),
          Answer::of([&] { return serials.get().at(1); })};
}

}  // namespace holdra
