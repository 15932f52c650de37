#pragma once
// Starts http_fixture_server.py (next to this file) on loopback and stops it
// when destroyed. The server also exits by itself when our end of its standard
// input closes, so a crashed test leaves nothing behind.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"

extern char** environ;

namespace holdra::testing {

class HttpFixtureServer {
 public:
  explicit HttpFixtureServer(const std::filesystem::path& cert_dir) : cert_dir_(cert_dir) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::string script = (testing::source_dir() / "tests/core/base/http_fixture_server.py").string();
    std::string dir = cert_dir.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), dir.data(), nullptr};
    int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
      ::close(out_pipe[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start the fixture server");
    }
    std::string line;
    char c;
    while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out_pipe[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the fixture server did not start");
    }
    ports_ = nlohmann::json::parse(line);
  }
  ~HttpFixtureServer() { stop(); }
  HttpFixtureServer(const HttpFixtureServer&) = delete;
  HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

  bool has(const std::string& listener) const { return ports_.contains(listener) && !ports_[listener].is_null(); }
  int port(const std::string& listener) const { return ports_.at(listener).get<int>(); }
  std::filesystem::path ca_bundle() const { return cert_dir_ / "ca.pem"; }
  std::filesystem::path wrong_ca_bundle() const { return cert_dir_ / "wrong_ca.pem"; }

 private:
  void stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  std::filesystem::path cert_dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json ports_;
};

}  // namespace holdra::testing
