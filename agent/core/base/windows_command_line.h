#pragma once
// A Windows program receives one command line, not an argument vector: the C
// runtime of the program (and CommandLineToArgvW) splits it again. These
// functions write an argument vector as the command line that splits back into
// exactly the same arguments. Pure text work, built on every system.

#include <string>
#include <string_view>
#include <vector>

namespace holdra {

// One argument (not the program name) as the C runtime reads it back: as it is
// when it is not empty and holds no blank, tab, line feed, vertical tab or
// double quote; otherwise between double quotes, with each double quote
// escaped by a backslash and the backslashes before a double quote (the
// closing one included) doubled. Other backslashes stay as they are.
std::string quote_windows_argument(std::string_view argument);

// The whole command line: the program name first, between double quotes when
// it holds a blank or a tab (the runtime reads the program name up to the next
// double quote, without escapes), then each argument quoted as above, joined
// by blanks. Throws HoldraError for an empty vector, a program name that holds
// a double quote, or an argument with a NUL character: no command line can
// carry them.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace holdra
