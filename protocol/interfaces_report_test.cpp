/*
 * Checks the interfaces report with gtest. One table of raw byte reports is each parsed or
 * refused, one test round-trips data through the encoder, including its trimming to the limits,
 * and one table covers the choice of the address to wake the PC with.
 */
#include "protocol/interfaces_report.h"

#include <gtest/gtest.h>

namespace saalwacht::protocol {
namespace {

using namespace std::string_literals;

const HardwareAddress kWired{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const HardwareAddress kWireless{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
const std::string kV4 = "\x0a\x00\x00\x07"s;  // 10.0.0.7
// A 16-byte IPv6 address: two leading bytes, thirteen zero bytes, and a final byte.
const std::string kV6 = "\xfe\x80"s + std::string(13, '\0') + "\x07"s;
const std::string kWiredBytes = "\x00\x1a\x2b\x3c\x4d\x5e"s;

TEST(InterfacesReport, TableOfReports) {
  struct Case {
    std::string bytes;
    std::optional<std::vector<ReportedInterface>> expected;
  };
  // One entry with two addresses: count 2, then length 4 with the IPv4 bytes and length 16 with
  // the IPv6 bytes.
  const std::string twoAddresses = kWiredBytes + "\x02\x04"s + kV4 + "\x10"s + kV6;
  const Case cases[] = {
      {"", std::vector<ReportedInterface>{}},
      {kWiredBytes + "\x00"s, std::vector<ReportedInterface>{{kWired, {}}}},
      {twoAddresses, std::vector<ReportedInterface>{{kWired, {kV4, kV6}}}},
      {twoAddresses + "\x02\x00\x5e\x10\x00\x01\x00"s,
       std::vector<ReportedInterface>{{kWired, {kV4, kV6}}, {kWireless, {}}}},
      {kWiredBytes.substr(0, 4), std::nullopt},                     // an address cut short
      {kWiredBytes, std::nullopt},                                  // without its count
      {kWiredBytes + "\x02\x04"s + kV4, std::nullopt},             // one address of two
      {kWiredBytes + "\x01\x04"s + kV4.substr(0, 3), std::nullopt},  // an IP address cut short
      {kWiredBytes + "\x01\x05"s + kV4 + "x", std::nullopt},       // neither IPv4 nor IPv6
      {kWiredBytes + "\x09"s + std::string(9, '\0'), std::nullopt},  // more addresses than allowed
      {kWiredBytes + "\x00"s + "\x01", std::nullopt},              // a stray byte after an entry
  };
  for (const auto& c : cases) EXPECT_EQ(parseInterfacesReport(c.bytes), c.expected) << testing::PrintToString(c.bytes);

  // Seventeen entries of 7 bytes each with no addresses: one more than the parser takes.
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += kWiredBytes + "\x00"s;
  EXPECT_EQ(parseInterfacesReport(seventeen), std::nullopt);
  // Dropping the first 7 bytes removes exactly one entry, which leaves the sixteen allowed.
  EXPECT_EQ(parseInterfacesReport(seventeen.substr(7))->size(), kMaxReportedInterfaces);
}

TEST(InterfacesReport, EncodingReadsBackWithinTheLimits) {
  const std::vector<ReportedInterface> two{{kWired, {kV4, kV6}}, {kWireless, {}}};
  EXPECT_EQ(parseInterfacesReport(encodeInterfacesReport(two)), two);

  // More than the limits take, and an address of no IP length.
  std::vector<ReportedInterface> many(kMaxReportedInterfaces + 3, ReportedInterface{kWired, {}});
  // The 3-byte "abc" is no IP length, so it is dropped along with the two IPv6 copies beyond
  // eight, leaving eight kV6.
  many[0].addresses = {"abc"};
  for (std::size_t i = 0; i < kMaxReportedAddresses + 2; ++i) many[0].addresses.push_back(kV6);
  const std::string bytes = encodeInterfacesReport(many);
  EXPECT_LE(bytes.size(), kMaxInterfacesReportBytes);
  const auto back = parseInterfacesReport(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), kMaxReportedInterfaces);
  EXPECT_EQ((*back)[0].addresses, std::vector<std::string>(kMaxReportedAddresses, kV6));
}

TEST(InterfacesReport, TheAddressOfTheNetworkTheConsoleReachedElseTheFirst) {
  const HardwareAddress zero{};
  const std::string other = "\xc0\xa8\x01\x02"s;  // 192.168.1.2
  struct Case {
    std::vector<ReportedInterface> interfaces;
    std::string reachedAt;
    std::optional<HardwareAddress> expected;
  };
  // In order: the match is by IPv4, by IPv6 and by nothing; then the fallback when no entry lists
  // any address; then the all-zero entry skipped even though it holds kV4; then only zero
  // addresses; then an empty report.
  const Case cases[] = {
      {{{kWireless, {other}}, {kWired, {kV4}}}, kV4, kWired},
      {{{kWireless, {other}}, {kWired, {kV4, kV6}}}, kV6, kWired},
      {{{kWireless, {other}}, {kWired, {kV4}}}, "\x0a\x00\x00\x08"s, kWireless},  // behind a router
      {{{kWireless, {}}, {kWired, {}}}, kV4, kWireless},
      {{{zero, {kV4}}, {kWired, {}}}, kV4, kWired},  // an all-zero address wakes nothing
      {{{zero, {}}}, kV4, std::nullopt},
      {{}, kV4, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(hardwareAddressFor(cases[i].interfaces, cases[i].reachedAt), cases[i].expected) << i;
  }
}

}  // namespace
}  // namespace saalwacht::protocol
