#pragma once
// One error style for the whole agent: typed exceptions derived from HoldraError,
// thrown where a failure happens and caught at the boundaries (the value guard
// around each probe, each thread's loop, each one-shot command).

#include <stdexcept>
#include <string>

namespace holdra {

class HoldraError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file the agent needs could not be read or written.
class FileError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// A one-shot command was used in a way it cannot serve (bad option value,
// action not available on this platform or in this build).
class UsageError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

}  // namespace holdra
