/*
 * Exercises parsing, rule matching and loading of the service settings with literal file texts and
 * a temporary folder. Each fault case is checked by a substring of the SettingsError message, so
 * it pins the line, key or reason the message must name.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/system.h"
#include "service/settings.h"
#include "temp_dir.h"

namespace saalwacht::service {
namespace {

namespace fs = std::filesystem;

// A full path on every platform.
fs::path absolute(const char* name) { return fs::temp_directory_path() / name; }

// Two allow lines give four rules in order. One line mixes commas and spaces; the other has a
// trailing comment and a CRLF ending, and its text field keeps only the bare item.
TEST(ServiceSettings, ReadsAllowAndTrustedKeys) {
  const auto settings = parseServiceSettings(
      "# who may command this PC\n"
      "allow = 10.1.0.0/16, lehrer-pc   2001:db8::7\n"
      "\n"
      "allow=192.168.5.20 # the second teacher PC\r\n"
      "trusted-keys = " + absolute("trusted-keys").string() + "\n",
      "kursdienst.conf");
  ASSERT_TRUE(settings.allow);
  ASSERT_EQ(settings.allow->size(), 4u);
  EXPECT_EQ((*settings.allow)[0].kind, SourceRule::Kind::Network);
  EXPECT_EQ((*settings.allow)[1].kind, SourceRule::Kind::HostName);
  EXPECT_EQ((*settings.allow)[1].host, "lehrer-pc");
  EXPECT_EQ((*settings.allow)[2].kind, SourceRule::Kind::Address);
  EXPECT_EQ((*settings.allow)[3].text, "192.168.5.20");
  EXPECT_EQ(settings.trustedKeys, absolute("trusted-keys"));

  // A commented-out key and a line of spaces leave every optional unset.
  const auto empty = parseServiceSettings("# allow = 10.0.0.0/8\n  \n", "kursdienst.conf");
  EXPECT_FALSE(empty.allow);
  EXPECT_FALSE(empty.trustedKeys);
  EXPECT_FALSE(empty.viewer);
}

TEST(ServiceSettings, NamesTheViewerByNameOrFullPath) {
  // A bare program name and an absolute path are both kept exactly as given.
  for (const auto& program : {fs::path("vncviewer"), absolute("viewer")}) {
    const auto settings = parseServiceSettings("viewer = " + program.string() + "\n", "kursdienst.conf");
    EXPECT_EQ(settings.viewer, program);
  }
}

TEST(ServiceSettings, FaultsNameFileLineAndKey) {
  const std::string twice =
      "trusted-keys = " + absolute("a").string() + "\ntrusted-keys = " + absolute("b").string();
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {"alow = 10.0.0.1", "kursdienst.conf, line 1, key \"alow\": unknown key"},
      {"\n\nallow = 10.0.0.300", "line 3, key \"allow\": \"10.0.0.300\" is no address"},
      {"allow = 10.0.0.0/33", "\"10.0.0.0/33\" is no address"},
      {"allow = fe80::/129", "is no address"},
      {"allow = 10.0.0.0/", "is no address"},
      {"allow = lehrer_pc", "is no address"},
      {"allow = ,", "needs at least one"},
      {"allow 10.0.0.1", "line 1: expected \"key = value\""},
      {"trusted-keys = keys", "needs the full path"},
      {twice, "line 2, key \"trusted-keys\": is given twice (first in line 1)"},
      {"viewer =", "key \"viewer\": needs a program name or the full path"},
      {"viewer = bin/vncviewer", "key \"viewer\": needs a program name or the full path"},
      {"viewer = a\nviewer = b", "line 2, key \"viewer\": is given twice (first in line 1)"},
  };
  // Every case must throw; a returned result counts as a failure.
  for (const auto& c : cases) {
    try {
      parseServiceSettings(c.text, "kursdienst.conf");
      ADD_FAILURE() << c.text << " was taken";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.text << " -> " << e.what();
    }
  }
}

TEST(ServiceSettings, SourceRulesMatch) {
  const struct {
    const char* rule;
    const char* peer;
    bool match;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", true},         {"10.1.2.3", "10.1.2.4", false},
      {"10.1.0.0/16", "10.1.255.7", true},    {"10.1.0.0/16", "10.2.0.1", false},
      {"10.1.2.3/24", "10.1.2.200", true},    {"0.0.0.0/0", "192.0.2.1", true},
      {"10.1.2.128/25", "10.1.2.127", false}, {"10.1.2.3", "::ffff:10.1.2.3", true},
      {"2001:db8::/32", "2001:db8:1::5", true}, {"2001:db8::/32", "2001:db9::5", false},
      {"2001:db8::1", "10.1.2.3", false},     {"127.0.0.1", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    const auto rule = parseSourceRule(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(matches(*rule, asio::ip::make_address(c.peer)), c.match) << c.rule << " / " << c.peer;
  }
}

TEST(ServiceSettings, LoadingChecksTheFileAndTheKeyFolder) {
  saalwacht::testing::TempDir dir;
  // No file: open, as always.
  const auto open = loadServiceSettings(dir.path() / "missing.conf");
  EXPECT_FALSE(open.allow);
  EXPECT_FALSE(open.trustedKeys);

  const auto conf = dir.path() / "kursdienst.conf";
  auto load = [&](const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is loaded.
    std::ofstream(conf) << text;
    return loadServiceSettings(conf);
  };
  // A trusted-keys folder that does not exist passes parsing but fails when the file is loaded.
  EXPECT_THROW(load("trusted-keys = " + (dir.path() / "nowhere").string()), SettingsError);
  fs::create_directory(dir.path() / "keys");
  // The mode is rwxr-xr-x, so only the owner may write.
  fs::permissions(dir.path() / "keys", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(load("trusted-keys = " + (dir.path() / "keys").string()).trustedKeys);
  // A folder others may write to would let them add a key of their own.
  fs::permissions(dir.path() / "keys", fs::perms::others_write, fs::perm_options::add);
  // Where changeableByOthers reports nothing even for a folder everyone may write to, the rest of
  // the test cannot be checked.
  if (!platform::changeableByOthers(dir.path() / "keys")) GTEST_SKIP() << "the platform cannot tell who may write";
  try {
    load("trusted-keys = " + (dir.path() / "keys").string());
    ADD_FAILURE() << "a folder others may write to was taken";
  } catch (const SettingsError& e) {
    // The error is exactly what changeableByOthers reports, with no file or key prefix.
    EXPECT_EQ(std::string(e.what()), (dir.path() / "keys").string() + ": writable by every user");
  }
}

}  // namespace
}  // namespace saalwacht::service
