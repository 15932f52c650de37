#include "linux/linux_identity.h"

#include <functional>

#include "core/base/system_calls.h"
#include "linux/hardware_collector.h"
#include "linux/tool_memo.h"

namespace holdra {

LinuxIdentitySource::LinuxIdentitySource(SystemCalls& sys) : HostIdentitySource(sys) {}

LinuxIdentitySource::Answer LinuxIdentitySource::look_up(const std::function<json()>& lookup) {
  Answer answer;
  try {
    answer.value = lookup();
  } catch (...) {
    answer.failure = std::current_exception();
  }
  return answer;
}

const json& LinuxIdentitySource::Answer::get() const {
  if (failure) std::rethrow_exception(failure);
  return value;
}

const LinuxIdentitySource::Firmware& LinuxIdentitySource::firmware() {
  std::lock_guard lock(mutex_);
  if (!firmware_) {
    // The four lookups share one run of dmidecode (and of `which dmidecode`).
    LinuxToolMemo sys(calls_);
    firmware_ = Firmware{
        look_up([&] { return get_computer_manufacturer_for_linux(sys); }),
        look_up([&] { return get_computer_model_for_linux(sys); }),
        look_up([&] { return get_computer_serial_for_linux(sys); }),
        look_up([&] { return get_computer_serials_for_linux(sys, false); }),
    };
  }
  return *firmware_;
}

std::string LinuxIdentitySource::text(const Answer& answer) {
  const json& value = answer.get();
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string LinuxIdentitySource::manufacturer() { return text(firmware().manufacturer); }

std::string LinuxIdentitySource::model() { return text(firmware().model); }

std::string LinuxIdentitySource::serial() { return text(firmware().serial); }

json LinuxIdentitySource::serials_dict() {
  const json& serials = firmware().serials.get();
  return serials.is_object() ? serials : json::object();
}

namespace {

// The host's system calls, constructed before the source that uses them.
struct HostCalls {
  HostSystemCalls calls;
};

class HostLinuxIdentitySource : private HostCalls, public LinuxIdentitySource {
 public:
  HostLinuxIdentitySource() : LinuxIdentitySource(calls) {}
};

}  // namespace

std::shared_ptr<IdentitySource> make_linux_identity_source() { return std::make_shared<HostLinuxIdentitySource>(); }

}  // namespace holdra
