// Shared libraries through the dynamic loader.

#include "core/base/shared_library.h"

#include <dlfcn.h>

namespace holdra {

namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

SharedLibrary::SharedLibrary(const std::string& name) : name_(name) {
  // Global: the extension modules an interpreter loads later resolve its symbols.
  handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle_ == nullptr) throw SharedLibraryError("Cannot load " + name + ": " + loader_error());
}

void* SharedLibrary::symbol(const char* symbol_name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol_name);
  if (address == nullptr) throw SharedLibraryError(name_ + " has no " + symbol_name + ": " + loader_error());
  return address;
}

}  // namespace holdra
