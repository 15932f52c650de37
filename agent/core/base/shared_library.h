#pragma once
// A shared library loaded while the agent runs, for the parts that only some
// runs need (the script interpreter): the idle agent does not carry them.

#include <string>

#include "core/base/errors.h"

namespace holdra {

// The library or one of its symbols cannot be had; the message says why.
class SharedLibraryError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

class SharedLibrary {
 public:
  // Loads `name` (a file name searched the system's way, or a path) with its
  // symbols visible to the libraries it loads later. Throws SharedLibraryError.
  explicit SharedLibrary(const std::string& name);
  // The library stays loaded for the rest of the process: what it started
  // (threads, handlers) may outlive any owner.
  ~SharedLibrary() = default;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of a function or variable of the library. Throws SharedLibraryError.
  void* symbol(const char* name) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  void* handle_ = nullptr;
};

}  // namespace holdra
