#include "core/base/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/errors.h"

namespace holdra {
namespace {

// How the Windows C runtime splits the arguments after the program name
// (the rules of CommandLineToArgvW since 2008), written apart from the
// quoting so that each checks the other.
std::vector<std::string> runtime_split(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes: a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, EachArgumentIsQuotedAsTheRuntimeReadsItBack) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},                    // no quoting needed: backslashes stay as they are
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},        // before the closing quote they double
      {"a\\\"b", "\"a\\\\\\\"b\""},                  // a backslash before a quote doubles, the quote is escaped
      {"a\\\\b c", "\"a\\\\b c\""},                  // backslashes not before a quote stay
      {"%PATH%&|<>^", "%PATH%&|<>^"},                // the runtime knows no shell characters
      {"ünïcode", "ünïcode"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
    EXPECT_EQ(runtime_split(c.quoted), std::vector<std::string>{c.argument}) << c.quoted;
  }
}

TEST(WindowsCommandLine, TheWholeLineSplitsBackIntoTheSameArguments) {
  const std::vector<std::vector<std::string>> vectors = {
      {"powershell.exe", "-ExecutionPolicy", "bypass", "C:\\Program Files\\Agent\\scripts\\geolocation.ps1"},
      {"C:\\Program Files\\Agent\\agent.exe", "--validate-server", "https://srv:443", ""},
      {"msiexec.exe", "/i", "C:\\var\\agent 2.0.msi", "/qn", "/l*v", "C:\\var\\update-agent.log"},
      {"tool", "trailing\\", "\\\\server\\share\\", "\"quoted\"", "a\\\\\"b"},
  };
  for (const auto& args : vectors) {
    const std::string line = windows_command_line(args);
    const std::string& program = args.front();
    const bool spaced = program.find(' ') != std::string::npos;
    const std::string expected_start = spaced ? "\"" + program + "\"" : program;
    ASSERT_TRUE(line.starts_with(expected_start + " ")) << line;
    EXPECT_EQ(runtime_split(line.substr(expected_start.size())),
              std::vector<std::string>(args.begin() + 1, args.end()))
        << line;
  }
}

TEST(WindowsCommandLine, WhatNoCommandLineCanCarryIsRefused) {
  const std::vector<std::vector<std::string>> refused = {
      {}, {""}, {"bad\"name.exe"}, {"tool", std::string("nul\0byte", 8)}};
  for (const auto& args : refused) EXPECT_THROW(windows_command_line(args), HoldraError);
}

}  // namespace
}  // namespace holdra
