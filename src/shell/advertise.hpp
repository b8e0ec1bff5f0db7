#pragma once
// Service advertising: the computer's name, and the DNS-SD registration that
// lets phones find this computer without typing an address.
//
// Main thread only.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Printed on standard output, with the reason in place of {}, whenever
// advertising cannot be started; the run goes on without it.
inline constexpr std::string_view kAdvertisingFailedLine =
    "Bonjour advertising failed ({}); phones can still connect by IP";

// Used when the computer has no usable name.
inline constexpr std::string_view kFallbackComputerName = "Tamblewick";

// The computer's name as phones and the user see it: COMPUTERNAME when it is
// set and valid UTF-8, else the whole host-name file; either trimmed of
// Unicode white space at both ends. Never empty: "Tamblewick" when the chosen
// text is empty or blank, or when the file cannot be read or is not UTF-8.
std::string computer_name();

// The same with the pieces given: computername is the variable's value
// (nothing when unset), hostname_file the file to fall back on.
std::string computer_name(std::optional<std::string_view> computername,
                          const std::filesystem::path& hostname_file);

// A running DNS-SD responder with the service registered under the computer
// name. This build has no responder, so none is ever made.
class Responder {
 public:
  virtual ~Responder() = default;
};

// Starts the responder and registers the service under name. When that
// cannot be done, prints the advertising-failure line on out and returns
// nothing; the run goes on either way.
std::unique_ptr<Responder> start_advertising(std::string_view name, std::FILE* out = stdout);

// Withdraws the service registered under name (waiting at most 1 s for the
// responder to confirm) and shuts the responder down.
void stop_advertising(std::unique_ptr<Responder> responder, std::string_view name);

}  // namespace tw
