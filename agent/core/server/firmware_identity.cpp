#include "core/server/firmware_identity.h"

#include "core/base/system_calls.h"

namespace holdra {

FirmwareIdentitySource::Answer FirmwareIdentitySource::Answer::of(const std::function<json()>& lookup) {
  Answer answer;
  try {
    answer.value_ = lookup();
  } catch (...) {
    answer.failure_ = std::current_exception();
  }
  return answer;
}

const json& FirmwareIdentitySource::Answer::get() const {
  if (failure_) std::rethrow_exception(failure_);
  return value_;
}

FirmwareIdentitySource::FirmwareIdentitySource(SystemCalls& sys, LookUp look_up)
    : HostIdentitySource(sys), look_up_(std::move(look_up)) {}

const FirmwareIdentitySource::Firmware& FirmwareIdentitySource::firmware() {
  std::lock_guard lock(mutex_);
  if (!firmware_) firmware_ = look_up_(calls_);
  return *firmware_;
}

namespace {

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

std::string FirmwareIdentitySource::manufacturer() { return text_of(firmware().manufacturer.get()); }

std::string FirmwareIdentitySource::model() { return text_of(firmware().model.get()); }

std::string FirmwareIdentitySource::serial() { return text_of(firmware().serial.get()); }

json FirmwareIdentitySource::serials_dict() {
  const json& serials = firmware().serials.get();
  return serials.is_object() ? serials : json::object();
}

namespace {

// The host's system calls, constructed before the source that uses them.
struct HostCalls {
  HostSystemCalls calls;
};

class HostFirmwareIdentitySource : private HostCalls, public FirmwareIdentitySource {
 public:
  explicit HostFirmwareIdentitySource(LookUp look_up) : FirmwareIdentitySource(calls, std::move(look_up)) {}
};

}  // namespace

std::shared_ptr<IdentitySource> make_host_firmware_identity_source(FirmwareIdentitySource::LookUp look_up) {
  return std::make_shared<HostFirmwareIdentitySource>(std::move(look_up));
}

}  // namespace holdra
