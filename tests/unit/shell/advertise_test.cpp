/*
 * Tests three steps of advertising the program on the local network. computer_name picks a name
 * from an optional variable value or a host-name file. make_advertisement turns that name, and an
 * optional address, into the fields of a service advertisement. start_advertising_with and
 * stop_advertising drive a ResponderCommands object that an AdvertisingSystem creates.
 * RecordingCommands is handed in as that responder: it logs each command into the test's vector
 * and refuses one by prefix. The tests then compare the exact order of commands and the failure
 * line, read back from a temporary FILE by read_all.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/advertise.hpp"
#include "temp_dir.hpp"

namespace tw {
namespace {

// A usable variable value wins, and then the file is not consulted. A variable that is empty or
// only blanks gives the fallback name without reading the file. A variable that is not UTF-8
// defers to the file. The file's text is trimmed at both ends, and a blank, empty, non-UTF-8 or
// missing file gives the fallback name.
TEST(ComputerName, FromTheVariableOrTheHostNameFile) {
  test::TempDir dir;
  const auto folder = dir / "folder";
  // The folder lets the last check pass a directory where the host-name file is expected.
  std::filesystem::create_directory(folder);
  const struct {
    const char* what;
    // The optional fields tell an unset value apart from an empty string, which is why the "empty
    // variable" case needs its own row.
    std::optional<std::string> computername;  // nothing: unset
    std::optional<std::string> file;          // nothing: no file
    std::string name;
  } cases[] = {
      {"variable", "STUDIO-PC", "from-file\n", "STUDIO-PC"},
      {"blank variable, file not read", "  \t", "from-file\n", "Tamblewick"},
      {"empty variable, file not read", "", "from-file\n", "Tamblewick"},
      {"variable with no-break and ideographic spaces", "\xC2\xA0Studio PC\xE3\x80\x80", std::nullopt, "Studio PC"},
      {"inner blanks stay", " Studio  PC ", std::nullopt, "Studio  PC"},
      {"variable not UTF-8 falls back to the file", "STUDIO\xFF", "from-file\n", "from-file"},
      {"variable not UTF-8 and no file", "\xED\xA0\x80", std::nullopt, "Tamblewick"},
      {"file with its line end", std::nullopt, "studio-box\n", "studio-box"},
      {"file trimmed at both ends", std::nullopt, "\r\n  studio-box \r\n", "studio-box"},
      {"file with a non-ASCII name", std::nullopt, "Caf\xC3\xA9\xE2\x80\xA8", "Caf\xC3\xA9"},
      {"blank file", std::nullopt, " \n", "Tamblewick"},
      {"empty file", std::nullopt, "", "Tamblewick"},
      {"file not UTF-8", std::nullopt, "studio\xC0\xAF\n", "Tamblewick"},
      {"missing file", std::nullopt, std::nullopt, "Tamblewick"},
  };
  for (const auto& c : cases) {
    const auto file = dir / "hostname";
    // Removing the file before each case keeps one case from seeing the previous case's file;
    // removing a missing path is not an error.
    std::filesystem::remove(file);
    if (c.file) test::write_file(file, *c.file);
    // The string_view points into the case's own string, which outlives the call.
    const auto value = c.computername ? std::optional<std::string_view>(*c.computername) : std::nullopt;
    EXPECT_EQ(computer_name(value, file), c.name) << c.what;
  }
  // A directory cannot be read as the file, so the fallback name comes back.
  EXPECT_EQ(computer_name(std::nullopt, folder), "Tamblewick") << "a folder cannot be read";
}

// full_name puts a backslash before each dot and backslash in the name, so "studio.home" becomes
// "studio\.home". host_label turns anything but ASCII letters, digits and hyphens into one hyphen
// per character, not per byte: "Mic_1" gives "Mic-1", and the two-byte character in the fifth row
// gives a single hyphen.
TEST(ServiceAdvertisement, ValuesFromTheComputerName) {
  const struct {
    std::string name, full_name, host_label;
  } cases[] = {
      {"Studio PC", "Studio PC._tamblewick._udp.local.", "Studio-PC"},
      {"STUDIO-PC", "STUDIO-PC._tamblewick._udp.local.", "STUDIO-PC"},
      {"studio.home", "studio\\.home._tamblewick._udp.local.", "studio-home"},
      {"a\\b", "a\\\\b._tamblewick._udp.local.", "a-b"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9._tamblewick._udp.local.", "Caf-"},
      {"\xF0\x9F\x8E\xA4 Mic_1", "\xF0\x9F\x8E\xA4 Mic_1._tamblewick._udp.local.", "--Mic-1"},
      {"Tamblewick", "Tamblewick._tamblewick._udp.local.", "Tamblewick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceAdvertisement ad = make_advertisement(c.name, std::nullopt);
    EXPECT_EQ(ad.service_type, "_tamblewick._udp.local.");
    EXPECT_EQ(ad.instance_name, c.name);
    EXPECT_EQ(ad.full_name, c.full_name);
    EXPECT_EQ(ad.host_label, c.host_label);
    EXPECT_EQ(ad.host_name, c.host_label + ".local.");
    // The port and both TTLs are fixed, whatever the name.
    EXPECT_EQ(ad.port, 50505);
    EXPECT_EQ(ad.host_ttl, 120u);
    EXPECT_EQ(ad.other_ttl, 4500u);
    EXPECT_FALSE(ad.address);
  }
  const auto addr = net::IpAddress::v4(10, 77, 0, 1);
  // A given address is carried into the advertisement unchanged.
  EXPECT_EQ(make_advertisement("x", addr).address, addr);
}

// Notes every command given; refuses the one named in refuse.
class RecordingCommands final : public ResponderCommands {
 public:
  // The log is held by reference, so the vector must outlive this object; the test clears it
  // between start and stop.
  RecordingCommands(std::vector<std::string>& log, std::string refuse) : log_(log), refuse_(std::move(refuse)) {}
  bool disable_all_interfaces() override { return note("disable all"); }
  bool enable_interface_with(const net::IpAddress& a) override { return note("enable " + a.to_string()); }
  bool register_service(const ServiceAdvertisement& ad) override {
    return note("register " + ad.full_name + " " + ad.host_name + " " +
                (ad.address ? ad.address->to_string() : std::string("no address")));
  }
  bool unregister_and_wait(const std::string& full_name) override { return note("unregister " + full_name); }
  bool shut_down() override { return note("shut down"); }

 private:
  bool note(const std::string& what) {
    log_.push_back(what);
    return what.rfind(refuse_, 0) != 0 || refuse_.empty();
  }
  std::vector<std::string>& log_;
  std::string refuse_;
};

// Writes leave the position at the end, so rewind first. The string is built from the count that
// fread returns, up to 512 bytes, which is enough for the one-line outputs here.
std::string read_all(std::FILE* f) {
  std::rewind(f);
  char buf[512] = {};
  return std::string(buf, std::fread(buf, 1, sizeof buf, f));
}

// With an address, the commands are: disable all, enable that address, register. With no address,
// only register is sent. A refused command is still logged, because note logs before it answers,
// but it ends the sequence: no later command is sent, the failure line is printed, and no handle
// comes back.
TEST(Advertising, CommandsInOrderAndTheFailureLine) {
  // Refused commands give this fixed reason, unlike a responder that cannot be created, whose own
  // error text is shown.
  const std::string failed = "Bonjour advertising failed (the responder has stopped); phones can still connect by IP\n";
  const struct {
    const char* what;
    std::optional<net::IpAddress> address;
    std::string refuse;  // the command the responder does not take
    std::vector<std::string> log;
    std::string out;
    bool handle;
  } cases[] = {
      {"restricted to the local address's interface", net::IpAddress::v4(10, 77, 0, 1), "",
       {"disable all", "enable 10.77.0.1", "register studio\\.home._tamblewick._udp.local. studio-home.local. 10.77.0.1"},
       "", true},
      {"no local address: no interface command", std::nullopt, "",
       {"register studio\\.home._tamblewick._udp.local. studio-home.local. no address"}, "", true},
      {"disable refused", net::IpAddress::v4(10, 77, 0, 1), "disable", {"disable all"}, failed, false},
      {"enable refused", net::IpAddress::v4(10, 77, 0, 1), "enable", {"disable all", "enable 10.77.0.1"}, failed,
       false},
      {"register refused", std::nullopt, "register",
       {"register studio\\.home._tamblewick._udp.local. studio-home.local. no address"}, failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log;
    AdvertisingSystem system;
    // The factory and the address lambda capture log and c by reference and are called inside
    // start_advertising_with.
    system.create_responder = [&]() -> Result<std::unique_ptr<ResponderCommands>, std::string> {
      return std::make_unique<RecordingCommands>(log, c.refuse);
    };
    system.local_ip_address = [&] { return c.address; };
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    auto handle = start_advertising_with("studio.home", out, system);
    EXPECT_EQ(log, c.log);
    // The output is read before fclose, since a tmpfile is deleted on close.
    EXPECT_EQ(read_all(out), c.out);
    std::fclose(out);
    EXPECT_EQ(handle != nullptr, c.handle);
    if (!handle) continue;
    // Clearing the log leaves only what stop_advertising sends.
    log.clear();
    stop_advertising(std::move(handle), "studio.home");
    // Stopping unregisters by full name first, then shuts the responder down.
    EXPECT_EQ(log, (std::vector<std::string>{"unregister studio\\.home._tamblewick._udp.local.", "shut down"}));
  }
}

// A creation error comes back as a string: start returns null, puts that text into the failure
// line, and never asks for the local address.
TEST(Advertising, ResponderThatCannotBeCreated) {
  bool probed = false;
  AdvertisingSystem system;
  system.create_responder = []() -> Result<std::unique_ptr<ResponderCommands>, std::string> {
    return std::string("can't open UDP port 5353: Address already in use (os error 98)");
  };
  system.local_ip_address = [&] {
    probed = true;
    return std::optional<net::IpAddress>();
  };
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(start_advertising_with("STUDIO-PC", out, system), nullptr);
  EXPECT_EQ(read_all(out),
            "Bonjour advertising failed (can't open UDP port 5353: Address already in use (os error 98)); phones "
            "can still connect by IP\n");
  std::fclose(out);
  EXPECT_FALSE(probed) << "the local address is asked only once the responder runs";
}

}  // namespace
}  // namespace tw
