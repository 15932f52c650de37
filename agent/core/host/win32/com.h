#pragma once
// COM for the Windows host files: interface and BSTR/VARIANT owners, the
// calling thread's apartment for the length of a call, and COM failures
// thrown as WmiError with the HRESULT (and the status code WMI leaves in the
// thread's error object).

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/value_guard.h"
#include "core/host/win32/wide_text.h"

namespace holdra::com {

// Releases a COM interface when it goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_) p_->Release();
  }
  T** put() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(std::string_view text) : b_(::SysAllocString(widen(text).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(b_); }
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

class Variant {
 public:
  Variant() { ::VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { ::VariantClear(&v_); }
  VARIANT* put() { return &v_; }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

// The status code WMI leaves in the thread's error object, when it left one.
inline std::vector<std::int64_t> error_object_codes() {
  std::vector<std::int64_t> codes;
  ComRef<IErrorInfo> info;
  if (::GetErrorInfo(0, info.put()) != S_OK || !info) return codes;
  ComRef<IWbemClassObject> status;
  if (FAILED(info->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(status.put()))) || !status)
    return codes;
  Variant code;
  if (SUCCEEDED(status->Get(L"StatusCode", 0, code.put(), nullptr, nullptr)) && code.get().vt == VT_I4)
    codes.push_back(code.get().lVal);
  return codes;
}

[[noreturn]] inline void fail(std::string_view what, HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  std::string text = fmt::format("{} failed: 0x{:08X}", what, code);
  // Codes of the system's own facilities have a message; WMI's own do not.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32 || HRESULT_FACILITY(hr) == FACILITY_RPC)
    text += fmt::format(" {}", win32_error_text(HRESULT_CODE(hr)));
  throw WmiError(text, static_cast<std::int32_t>(hr), error_object_codes());
}

inline void check(std::string_view what, HRESULT hr) {
  if (FAILED(hr)) fail(what, hr);
}

// COM for the calling thread while a call lasts: the agent's threads that
// collect initialise it themselves, a one-shot command does not.
class ComApartment {
 public:
  ComApartment() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    owned_ = SUCCEEDED(hr);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) fail("CoInitializeEx", hr);
    // Process-wide and allowed once: later calls (or a host that set it up
    // before) answer RPC_E_TOO_LATE, which leaves the first setting in force.
    static std::once_flag security;
    std::call_once(security, [] {
      const HRESULT s = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
      if (FAILED(s) && s != RPC_E_TOO_LATE) fail("CoInitializeSecurity", s);
    });
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (owned_) ::CoUninitialize();
  }

 private:
  bool owned_ = false;
};

}  // namespace holdra::com
