#pragma once
// The identification headers of a computer whose manufacturer, model and
// serials come from its firmware: host name and default address as on every
// platform, the firmware's values through the platform's lookups (the DMI
// table on Linux, WMI and the registry on Windows).
//
// Every request builds its headers afresh, and the lookups are slow (a tool
// run, WMI queries), so they run once, on the first request that needs one of
// them, and are kept for the life of the process (the firmware does not change
// under a running agent). A lookup that failed is not run again: its failure is
// thrown again at every call, and the header is then left out. The first
// caller looks them up; callers on other threads wait for it.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/server/holdraapi.h"

namespace holdra {

class SystemCalls;

class FirmwareIdentitySource : public HostIdentitySource {
 public:
  // What one lookup gave: its value, or its failure.
  class Answer {
   public:
    static Answer of(const std::function<json()>& lookup);
    // The value; throws the lookup's failure again.
    const json& get() const;

   private:
    json value_;
    std::exception_ptr failure_;
  };

  // Manufacturer and model (text or null), the chosen serial (text or null)
  // and the map of every candidate serial.
  struct Firmware {
    Answer manufacturer, model, serial, serials;
  };

  // The platform's lookups, run together once through `sys` (so that they can
  // share one tool run or one query).
  using LookUp = std::function<Firmware(SystemCalls& sys)>;

  // `sys` must outlive the source.
  FirmwareIdentitySource(SystemCalls& sys, LookUp look_up);

  // Empty when the firmware does not tell.
  std::string manufacturer() override;
  std::string model() override;
  std::string serial() override;
  json serials_dict() override;

 private:
  const Firmware& firmware();

  LookUp look_up_;
  std::mutex mutex_;
  std::optional<Firmware> firmware_;
};

// A firmware source over the host's own system calls.
std::shared_ptr<IdentitySource> make_host_firmware_identity_source(FirmwareIdentitySource::LookUp look_up);

}  // namespace holdra
