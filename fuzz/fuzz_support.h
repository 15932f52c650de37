#pragma once
// What the fuzz targets share. Each target feeds one input to the agent's own
// parsing code and catches the errors that code documents (the typed errors
// derived from HoldraError, or the narrower kind a parser names). Anything else
// escapes the target and ends the program: a crash, a sanitizer report, an
// error of an unexpected kind, or a broken property checked with `expect`.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/base/logger.h"

namespace holdra::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The agent logs what it rejects; a fuzzer runs millions of inputs. Records
// are still formatted (that code runs too) but written nowhere.
inline void quiet_logging() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) set_console_stream(sink);
}

// A property of the code under test that must hold for every input.
inline void expect(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz: property broken: %s\n", what);
    std::abort();
  }
}

// A scratch directory for the targets that read files, in memory when the
// machine has /dev/shm, removed when the process ends normally.
class ScratchDir {
 public:
  ScratchDir() {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                           : std::filesystem::temp_directory_path();
    path_ = base / ("holdra-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

}  // namespace holdra::fuzz
