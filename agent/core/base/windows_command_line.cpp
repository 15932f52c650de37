#include "core/base/windows_command_line.h"

#include "core/base/errors.h"

namespace holdra {

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote escape each other; one more escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by the argument's own backslashes.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) throw HoldraError("Cannot start a process: no program given");
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos)
      throw HoldraError("Cannot start " + args.front() + ": an argument holds a NUL character");
  }
  const std::string& program = args.front();
  if (program.find('"') != std::string::npos)
    throw HoldraError("Cannot start " + program + ": a program name cannot hold a double quote");
  std::string line = program.find_first_of(" \t") == std::string::npos ? program : "\"" + program + "\"";
  for (std::size_t i = 1; i < args.size(); ++i) {
    line += ' ';
    line += quote_windows_argument(args[i]);
  }
  return line;
}

}  // namespace holdra
