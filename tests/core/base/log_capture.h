#pragma once
// Captures what the agent's loggers write to the console while it lives.

#include <cstdio>
#include <string>

#include "core/base/logger.h"
#include "support/temp_dir.h"

namespace holdra::testing {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    setup_logging(dir_ / "var");
    set_console_stream(file_);
  }
  ~LogCapture() {
    set_console_stream(stdout);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  TempDir dir_;
  std::FILE* file_;
};

}  // namespace holdra::testing
