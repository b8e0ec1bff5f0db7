#pragma once
// What the system hands the program at start: its command line and its
// environment, as UTF-8 text. Windows keeps both as UTF-16 and would pass
// them through the ANSI code page to argv and getenv, losing every character
// outside it; the Windows back-end reads the UTF-16 text itself.
// Start-up code only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The command-line arguments after the program's name. argc and argv are
// main()'s; on Windows they only give the count the C library saw.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The variable's value, or nothing when it is unset. A value that is not
// valid Unicode (an unpaired surrogate on Windows, any bytes on POSIX) comes
// back as text that is not valid UTF-8, for the caller to judge.
std::optional<std::string> environment_text(const char* name);

// The variable's value as a path, exactly as the system holds it, or
// nothing when it is unset.
std::optional<std::filesystem::path> environment_path(const char* name);

// The file that holds this computer's host name, for when the environment
// does not name the computer.
std::filesystem::path hostname_file();

// A path from UTF-8 text, such as a command-line argument. A path made from
// a plain std::string on Windows reads it in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace tw
