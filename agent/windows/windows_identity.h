#pragma once
// The identification headers of a Windows computer: manufacturer, model and
// serials from the system queries the hardware collector uses (WMI, with the
// registry where WMI does not answer), kept for the life of the process by
// core/server/firmware_identity.h.

#include "core/server/firmware_identity.h"

namespace holdra {

class SystemCalls;

// The four values through `sys`: the computer information read once for the
// manufacturer and the model, the serial candidates once for both serials.
FirmwareIdentitySource::Firmware look_up_windows_firmware(SystemCalls& sys);

}  // namespace holdra
