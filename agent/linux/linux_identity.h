#pragma once
// The identification headers of a Linux computer: manufacturer, model and
// serials from the firmware's DMI table (core/server/firmware_identity.h keeps
// them for the life of the process).

#include "core/server/firmware_identity.h"

namespace holdra {

class SystemCalls;

// The four values through `sys`, with one run of dmidecode (and of
// `which dmidecode`) for all of them.
FirmwareIdentitySource::Firmware look_up_linux_firmware(SystemCalls& sys);

}  // namespace holdra
