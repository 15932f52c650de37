// Shared libraries (DLLs) through the Windows loader.

#include "core/base/shared_library.h"

#include <windows.h>

#include "core/host/win32/wide_text.h"

namespace holdra {

namespace {

std::string loader_error() { return "Windows error " + std::to_string(::GetLastError()); }

}  // namespace

SharedLibrary::SharedLibrary(const std::string& name) : name_(name) {
  // The agent's folder and the system's, never the working directory.
  handle_ = ::LoadLibraryExW(widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle_ == nullptr) throw SharedLibraryError("Cannot load " + name + ": " + loader_error());
}

void* SharedLibrary::symbol(const char* symbol_name) const {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), symbol_name);
  if (address == nullptr) throw SharedLibraryError(name_ + " has no " + symbol_name + ": " + loader_error());
  return reinterpret_cast<void*>(address);
}

}  // namespace holdra
