#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/advertise.hpp"
#include "temp_dir.hpp"

namespace tw {
namespace {

TEST(ComputerName, FromTheVariableOrTheHostNameFile) {
  test::TempDir dir;
  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  const struct {
    const char* what;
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
    std::filesystem::remove(file);
    if (c.file) test::write_file(file, *c.file);
    const auto value = c.computername ? std::optional<std::string_view>(*c.computername) : std::nullopt;
    EXPECT_EQ(computer_name(value, file), c.name) << c.what;
  }
  EXPECT_EQ(computer_name(std::nullopt, folder), "Tamblewick") << "a folder cannot be read";
}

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
    EXPECT_EQ(ad.port, 50505);
    EXPECT_EQ(ad.host_ttl, 120u);
    EXPECT_EQ(ad.other_ttl, 4500u);
    EXPECT_FALSE(ad.address);
  }
  const auto addr = net::IpAddress::v4(10, 77, 0, 1);
  EXPECT_EQ(make_advertisement("x", addr).address, addr);
}

}  // namespace
}  // namespace tw
