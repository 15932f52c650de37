#pragma once
// The identification headers of a Linux computer: host name and default
// address as on every platform, manufacturer, model and serials from the
// firmware's DMI table.
//
// Every request builds its headers afresh, and reading the DMI table starts
// dmidecode, so the firmware's values are looked up once, on the first request,
// and kept for the life of the process (the firmware does not change under a
// running agent). The first caller looks them up; callers on other threads
// wait for it.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/server/holdraapi.h"

namespace holdra {

class SystemCalls;

class LinuxIdentitySource : public HostIdentitySource {
 public:
  // Looks the firmware up through `sys`, which must outlive the source.
  explicit LinuxIdentitySource(SystemCalls& sys);

  // Empty when the firmware does not tell; a lookup that failed throws its
  // error again at every call (the header is then left out).
  std::string manufacturer() override;
  std::string model() override;
  std::string serial() override;
  json serials_dict() override;

 private:
  struct Answer {
    json value;
    std::exception_ptr failure;
    const json& get() const;
  };
  struct Firmware {
    Answer manufacturer, model, serial, serials;
  };
  static Answer look_up(const std::function<json()>& lookup);
  const Firmware& firmware();
  static std::string text(const Answer& answer);

  std::mutex mutex_;
  std::optional<Firmware> firmware_;
};

// The identity source of this computer over the host's own system calls.
std::shared_ptr<IdentitySource> make_linux_identity_source();

}  // namespace holdra
