#pragma once
// Windows speaks UTF-16; the agent keeps its texts in UTF-8. Small helpers
// shared by the Windows host files.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace holdra {

// Owns a kernel handle and closes it; null and INVALID_HANDLE_VALUE hold none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for a Win32 error code, in English when the system has
// it, followed by the code: "Access is denied. (5)".
std::string win32_error_text(DWORD code);

// One of the computer's names (GetComputerNameExW). Throws HoldraError.
std::string computer_name_ex(COMPUTER_NAME_FORMAT format);

// The network adapters with their addresses of one family (AF_INET or
// AF_UNSPEC), as GetAdaptersAddresses lists them: the buffer holds the list of
// IP_ADAPTER_ADDRESSES and is empty when there is no adapter. Throws
// HoldraError when they cannot be listed.
std::vector<unsigned char> adapter_addresses(ULONG family);

}  // namespace holdra
