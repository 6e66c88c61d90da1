/*
 * Tests reading and writing the configuration against real files in a temporary folder, and also
 * the seat plan helpers, the window layout and the choice and seeding of the console's home
 * folder. ConfigurationTest writes the given bytes to saalwacht.ini, loads a ProfileFile from it
 * and, through load(), runs loadConfiguration on it. The write tests change a ProfileFile with the
 * store functions and save it. They then check both the raw bytes on disk and what loading those
 * bytes gives back. The tests after the fixture tests need no file of their own except the home
 * folder test.
 */
#include "console/core/configuration.h"

#include <cerrno>
#include <system_error>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/system.h"

#include "console/core/interface_texts.h"
#include "console/core/console_home.h"
#include "console/core/picture_store.h"
#include "console/core/window_geometry.h"
#include "temp_dir.h"

namespace saalwacht::console {
namespace {

namespace fs = std::filesystem;

class ConfigurationTest : public ::testing::Test {
 protected:
  // Builds a ProfileFile from exact file contents. std::get throws std::bad_variant_access if
  // ProfileFile::load fails, which ends the test.
  ProfileFile profileOf(const std::string& bytes) {
    const auto path = dir_.path() / "saalwacht.ini";
    // An empty string stands for no file at all rather than an empty file, which is how
    // MissingFileGivesEveryDefault reaches a missing configuration.
    if (bytes.empty()) {
      fs::remove(path);
    } else {
      // Binary mode writes \r\n line ends and single Windows-1252 bytes exactly as given, and
      // trunc drops what an earlier call in the same test wrote.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto loaded = ProfileFile::load(path);
    return std::get<ProfileFile>(std::move(loaded));
  }
  Configuration load(const std::string& bytes) {
    auto result = loadConfiguration(profileOf(bytes));
    // A conversion error is reported as a failure with its message, but a default Configuration is
    // returned so the remaining cases of a table still run.
    if (auto* error = std::get_if<ConversionError>(&result)) {
      ADD_FAILURE() << error->message();
      return {};
    }
    return std::get<Configuration>(result);
  }

  // Each test gets its own folder, and every profileOf call in one test reuses the same
  // saalwacht.ini in it.
  testing::TempDir dir_{"configuration_test"};
};

TEST_F(ConfigurationTest, MissingFileGivesEveryDefault) {
  const auto c = load("");
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    EXPECT_EQ(c.room.names[seat - 1], "");
    EXPECT_EQ(c.room.positions[seat - 1], defaultSeatPosition(seat));
  }
  // Pins the default corners of the plan: seat 1 bottom left at {12, 456}, seat 48 top right at
  // {516, 16}.
  EXPECT_EQ(defaultSeatPosition(1), (SeatPosition{12, 456}));
  EXPECT_EQ(defaultSeatPosition(48), (SeatPosition{516, 16}));
  EXPECT_EQ(c.settings.roomName, "Raum ???");
  EXPECT_EQ(c.settings.windowSize, WindowSizeSetting::Normal);
  EXPECT_EQ(c.settings.picturePreset, 2);
  EXPECT_EQ(c.settings.thumbnailZoom, 7);
  EXPECT_TRUE(c.settings.thumbnails);
  EXPECT_TRUE(c.settings.thumbnailMenu);
  EXPECT_TRUE(c.settings.internetButton);
  EXPECT_EQ(c.commands.teacherHandOverWaitMs, 100);
  EXPECT_EQ(c.commands.viewerProgram, "0");
  EXPECT_EQ(c.commands.serverParameters, "0");
  EXPECT_EQ(c.internet.lockProgram, "");
  EXPECT_EQ(c.windowTitle, "Saalwacht");
}

// Seat 3 is named but has no position, so it keeps its default {156, 456}. Seat 5 is named and
// takes 200,100.
TEST_F(ConfigurationTest, SeatsAndPositions) {
  const auto c = load(
      "[Raum]\nrechnername3=pc03\nrechnername17=192.168.1.17\nrechnername5=pc05\nposition_rechner5=200,100\n"
      "position_rechner6=1,1\nrechnername9=  \"  mit Blanks \"\n");
  EXPECT_EQ(c.room.names[2], "pc03");
  EXPECT_EQ(c.room.positions[2], (SeatPosition{156, 456}));
  EXPECT_EQ(c.room.names[16], "192.168.1.17");
  EXPECT_EQ(c.room.positions[16], (SeatPosition{12, 280}));
  EXPECT_EQ(c.room.positions[4], (SeatPosition{200, 100}));
  // A position of an unnamed seat is not read.
  EXPECT_EQ(c.room.positions[5], defaultSeatPosition(6));
  // Outer quotes are removed while the blanks inside them stay, and the blanks before the opening
  // quote are dropped.
  EXPECT_EQ(c.room.names[8], "  mit Blanks ");
}

TEST_F(ConfigurationTest, ValueCases) {
  // Each case pairs a file text with a check of the Configuration it loads to. Section and key
  // names match in any case, while values such as "fullscreen" and "Anzeigen" must match exactly
  // or they fall to Neither or false.
  const struct {
    const char* ini;
    std::function<void(const Configuration&)> check;
  } cases[] = {
      {"[Einstellungen]\nWindowSize=fullscreen\n",
       [](auto& c) { EXPECT_EQ(c.settings.windowSize, WindowSizeSetting::Neither); }},
      {"[Einstellungen]\nWindowSize=Fullscreen\n",
       [](auto& c) { EXPECT_EQ(c.settings.windowSize, WindowSizeSetting::Fullscreen); }},
      {"[Einstellungen]\nMiniaturbilder=Anzeigen\n", [](auto& c) { EXPECT_FALSE(c.settings.thumbnails); }},
      {"[einstellungen]\nMINIATURBILDER=anzeigen\nInternetfreigabebutton=ausblenden\n",
       [](auto& c) {
         // "[einstellungen]" and "MINIATURBILDER" still hit the settings section and key.
         EXPECT_TRUE(c.settings.thumbnails);
         EXPECT_FALSE(c.settings.internetButton);
       }},
      {"[Einstellungen]\nBildgroesse_fuer_Schuelermonitor_holen=3\n",
       [](auto& c) { EXPECT_EQ(c.settings.picturePreset, 3); }},
      {"[Einstellungen]\nBildgroesse_fuer_Schuelermonitor_holen=9\n",
       [](auto& c) { EXPECT_EQ(c.settings.picturePreset, 2); }},
      {"[Einstellungen]\nGroesse_der_Miniaturbilder=99\n", [](auto& c) { EXPECT_EQ(c.settings.thumbnailZoom, 35); }},
      {"[Einstellungen]\nGroesse_der_Miniaturbilder=-3\n", [](auto& c) { EXPECT_EQ(c.settings.thumbnailZoom, 7); }},
      {"[Einstellungen]\nRaumbezeichnung=\"Raum 234 \"\n; Raumbezeichnung=Kommentar\nRaumbezeichnung=zweiter\n",
       [](auto& c) { EXPECT_EQ(c.settings.roomName, "Raum 234 "); }},
      {"[Befehle]\nSchuelermonitor_holen_befehl='C:\\Program Files\\viewer.exe'\n"
       "TimeToWait_before_sending_teachermonitor_to_next_pupil= 250\n",
       [](auto& c) {
         // Single quotes are stripped like double quotes, and the blank before 250 is accepted by
         // parseDecimal.
         EXPECT_EQ(c.commands.viewerProgram, "C:\\Program Files\\viewer.exe");
         EXPECT_EQ(c.commands.teacherHandOverWaitMs, 250);
       }},
      // A negative pause would never end; it is held at none.
      {"[Befehle]\nTimeToWait_before_sending_teachermonitor_to_next_pupil=-5\n",
       [](auto& c) { EXPECT_EQ(c.commands.teacherHandOverWaitMs, 0); }},
      {"[Language]\nHead=Saalwacht Raum 12\n", [](auto& c) { EXPECT_EQ(c.windowTitle, "Saalwacht Raum 12"); }},
      {"[Language]\nHead=\n", [](auto& c) { EXPECT_EQ(c.windowTitle, ""); }},
  };
  // SCOPED_TRACE prints the case's file text with any failure inside it. Among the cases above: a
  // preset of 9 outside 1..3 falls back to 2, zoom 99 and -3 are held at 35 and 7, and the first
  // of two Raumbezeichnung lines wins. An empty Head gives an empty title rather than the default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    c.check(load(c.ini));
  }
}

TEST_F(ConfigurationTest, Windows1252FileKeepsItsUmlauts) {
  // The literal is split after \xdf because a hex escape would otherwise also take the following
  // "e" as a hex digit. The expected values are the UTF-8 forms of the Windows-1252 bytes \xfc and
  // \xdf.
  const auto c = load("[Raum]\r\nrechnername1=B\xfcro-PC\r\n[Einstellungen]\r\nRaumbezeichnung=Gro\xdf" "er Saal\r\n");
  EXPECT_EQ(c.room.names[0], "Büro-PC");
  EXPECT_EQ(c.settings.roomName, "Großer Saal");
}

// Each case is a value that is not a whole decimal number: one coordinate, a letter, an empty
// second part, trailing letters, an empty value, and 99999999999, which does not fit an int. These
// are refused rather than defaulted or clamped.
TEST_F(ConfigurationTest, NonNumbersAreConversionErrorsNamingKeyAndValue) {
  const struct {
    const char* ini;
    const char* key;
    const char* value;
  } cases[] = {
      {"[Raum]\nrechnername2=pc\nposition_rechner2=200\n", "position_rechner2", "200"},
      {"[Raum]\nrechnername2=pc\nposition_rechner2=a,5\n", "position_rechner2", "a,5"},
      {"[Raum]\nrechnername2=pc\nposition_rechner2=5,\n", "position_rechner2", "5,"},
      {"[Raum]\nrechnername2=pc\nposition_rechner2=5,6x\n", "position_rechner2", "5,6x"},
      {"[Befehle]\nTimeToWait_before_sending_teachermonitor_to_next_pupil=1s\n",
       "TimeToWait_before_sending_teachermonitor_to_next_pupil", "1s"},
      {"[Einstellungen]\nBildgroesse_fuer_Schuelermonitor_holen=\n", "Bildgroesse_fuer_Schuelermonitor_holen", ""},
      {"[Einstellungen]\nGroesse_der_Miniaturbilder=99999999999\n", "Groesse_der_Miniaturbilder", "99999999999"},
  };
  for (const auto& c : cases) {
    auto result = loadConfiguration(profileOf(c.ini));
    auto* error = std::get_if<ConversionError>(&result);
    // ASSERT stops the test at the first case that loads without error, since error is
    // dereferenced below.
    ASSERT_TRUE(error) << c.ini;
    EXPECT_EQ(error->key, c.key);
    EXPECT_EQ(error->value, c.value);
    // The message is rendered with the default interface texts and must contain the key and the
    // value inside double quotes.
    const std::string said = defaultInterfaceTexts().say(error->message());
    EXPECT_NE(said.find(c.key), std::string::npos) << said;
    EXPECT_NE(said.find(std::string("\"") + c.value + "\""), std::string::npos) << said;
  }
  // The plan reload reads only [Raum]: a bad setting does not stop it.
  EXPECT_TRUE(std::holds_alternative<RoomPlan>(
      loadRoomPlan(profileOf("[Einstellungen]\nGroesse_der_Miniaturbilder=x\n[Raum]\nrechnername1=a\n"))));
}

// The file starts with a comment line, uses \r\n, and holds keys of other sections that the store
// calls must not touch.
TEST_F(ConfigurationTest, WritesKeepOtherLinesAndReadBack) {
  auto profile = profileOf(
      "; Saalwacht\r\n[Raum]\r\nrechnername1=alt\r\n[Befehle]\r\nServer_starten_befehl=x11vnc\r\n"
      "[Language]\r\nHead=Mein Titel\r\n");
  RoomPlan plan = std::get<RoomPlan>(loadRoomPlan(profile));
  plan.names[0] = "pc01";
  plan.names[47] = "pc48";
  plan.positions[47] = {600, 24};
  storeRoomPlan(profile, plan);
  Settings settings;
  settings.roomName = "Raum 12";
  // Neither stands for a minimized window, so storeSettings writes no WindowSize key at all.
  settings.windowSize = WindowSizeSetting::Neither;
  settings.thumbnails = false;
  storeSettings(profile, settings);
  // std::nullopt means the save succeeded.
  ASSERT_EQ(saveConfiguration(profile), std::nullopt);

  const std::string bytes = *platform::readFile(profile.path());
  // rfind with position 0 checks that the bytes begin with this prefix. The comment line stays
  // first, rechnername1 is replaced in place rather than appended, and \r\n is kept.
  EXPECT_EQ(bytes.rfind("; Saalwacht\r\n[Raum]\r\nrechnername1=pc01\r\n", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("Server_starten_befehl=x11vnc\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("Head=Mein Titel\r\n"), std::string::npos);
  EXPECT_EQ(bytes.find("WindowSize"), std::string::npos);  // minimized: not written
  const auto back = load(bytes);
  EXPECT_EQ(back.room.names[47], "pc48");
  EXPECT_EQ(back.room.positions[47], (SeatPosition{600, 24}));
  EXPECT_EQ(back.settings.roomName, "Raum 12");
  EXPECT_FALSE(back.settings.thumbnails);
  // storeRoomPlan writes both keys for all 48 seats, even for those left unnamed.
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    EXPECT_TRUE(profile.value("Raum", "position_rechner" + std::to_string(seat))) << seat;
    EXPECT_TRUE(profile.value("Raum", "rechnername" + std::to_string(seat))) << seat;
  }
}

// Addresses are accepted with colons or dashes and are stored lower case with colons. A short or
// empty value gives "", and mac2 is ignored because seat 2's name is empty.
TEST_F(ConfigurationTest, HardwareAddressesReadForNamedSeats) {
  struct Case {
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      {"mac1=00:1A:2B:3C:4D:5E", "00:1a:2b:3c:4d:5e"},
      {"mac1=00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5e"},
      {"mac1=00:1a:2b", ""},
      {"mac1=", ""},
      {"mac2=00:1a:2b:3c:4d:5e", ""},  // another seat's key
  };
  for (const auto& c : cases) {
    // rechnername2 is present but empty, so seat 2 counts as unnamed.
    const auto config = load(std::string("[Raum]\nrechnername1=pc01\nrechnername2=\n") + c.line + "\n");
    EXPECT_EQ(config.room.hardware[0], c.expected) << c.line;
    EXPECT_EQ(config.room.hardware[1], "") << c.line;
  }
}

TEST_F(ConfigurationTest, LearntAddressKeepsEveryOtherKeyAndPlanSaveKeepsIt) {
  auto profile = profileOf(
      "[Raum]\r\nrechnername1=pc01\r\nposition_rechner1=20,30\r\nrechnername2=pc02\r\nmac2=aa:bb:cc:dd:ee:ff\r\n"
      "[Einstellungen]\r\nRaumbezeichnung=Raum 5\r\n[Language]\r\nHead=Titel\r\n");
  // Seat numbers start at 1, so this sets mac1. The checks after the save show that no other key
  // of the file changed.
  storeHardwareAddress(profile, 1, "00:1a:2b:3c:4d:5e");
  ASSERT_EQ(saveConfiguration(profile), std::nullopt);
  auto config = load(*platform::readFile(profile.path()));
  EXPECT_EQ(config.room.hardware[0], "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(config.room.hardware[1], "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(config.room.positions[0], (SeatPosition{20, 30}));
  EXPECT_EQ(config.settings.roomName, "Raum 5");
  EXPECT_EQ(config.windowTitle, "Titel");

  // The plan saved again: addresses it knows stay, one it dropped (a renamed seat) goes.
  RoomPlan plan = config.room;
  // Renaming seat 2 and clearing its address models a seat whose learnt address no longer applies;
  // the stored plan then empties mac2.
  plan.names[1] = "pc02neu";
  plan.hardware[1].clear();
  storeRoomPlan(profile, plan);
  ASSERT_EQ(saveConfiguration(profile), std::nullopt);
  const std::string bytes = *platform::readFile(profile.path());
  config = load(bytes);
  EXPECT_EQ(config.room.hardware[0], "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(config.room.hardware[1], "");
  // Seats that never had an address get no macN key, unlike names and positions, which are written
  // for every seat.
  EXPECT_EQ(bytes.find("mac3"), std::string::npos);  // seats without an address get no key
  EXPECT_NE(bytes.find("Head=Titel"), std::string::npos);
}

TEST_F(ConfigurationTest, PowerOnSettings) {
  struct Case {
    const char* text;
    bool button;
    int wait;
    std::vector<std::uint32_t> targets = {};
    int port = 9;
  };
  const Case cases[] = {
      {"", true, 120},
      {"Einschaltenbutton=ausblenden\nEinschalten_Wartezeit=300\n", false, 300},
      {"Einschaltenbutton=Anzeigen\n", false, 120},
      {"Einschalten_Wartezeit=0\n", true, 1},
      {"Einschalten_Ziele=10.1.2.255, 127.0.0.1\nEinschalten_Port=7\n", true, 120, {0x0a0102ffu, 0x7f000001u}, 7},
  };
  for (const auto& c : cases) {
    const auto config = load(std::string("[Einstellungen]\n") + c.text);
    EXPECT_EQ(config.settings.powerOnButton, c.button) << c.text;
    EXPECT_EQ(config.settings.powerOnWaitSeconds, c.wait) << c.text;
    EXPECT_EQ(config.settings.powerOnTargets, c.targets) << c.text;
    EXPECT_EQ(config.settings.powerOnPort, c.port) << c.text;
  }
  // Each stops the start with a message that names the key and the value.
  const std::pair<const char*, const char*> refused[] = {
      {"Einschalten_Wartezeit=zwei", "\"zwei\" ist kein gültiger ganzzahliger Wert (Einschalten_Wartezeit"},
      {"Einschalten_Ziele=10.1.2.300", "\"10.1.2.300\" ist keine Liste von IPv4-Adressen (Einschalten_Ziele"},
      {"Einschalten_Port=0", "\"0\" ist keine UDP-Portnummer von 1 bis 65535 (Einschalten_Port"},
      {"Einschalten_Port=neun", "\"neun\" ist kein gültiger ganzzahliger Wert (Einschalten_Port"},
      {"Einschalten_Port=65536", "(Einschalten_Port"},
  };
  // Each refused line must stop the whole load with a ConversionError. The message is checked as
  // rendered by the default German texts. For 65536 only the key is checked.
  for (const auto& [line, said] : refused) {
    auto result = loadConfiguration(profileOf(std::string("[Einstellungen]\n") + line + "\n"));
    ASSERT_TRUE(std::holds_alternative<ConversionError>(result)) << line;
    const std::string text = defaultInterfaceTexts().say(std::get<ConversionError>(result).message());
    EXPECT_NE(text.find(said), std::string::npos) << text;
  }

  // The file holds only the wait, while the settings stored come from a load that also hides the
  // button. Both must survive storeSettings, save and reload.
  auto profile = profileOf("[Einstellungen]\nEinschalten_Wartezeit=45\n");
  Settings settings = load("[Einstellungen]\nEinschalten_Wartezeit=45\nEinschaltenbutton=ausblenden\n").settings;
  storeSettings(profile, settings);
  ASSERT_EQ(saveConfiguration(profile), std::nullopt);
  const auto back = load(*platform::readFile(profile.path()));
  EXPECT_EQ(back.settings.powerOnWaitSeconds, 45);
  EXPECT_FALSE(back.settings.powerOnButton);
}

// Each case spoils the folder so that writing must fail. The failure must name the file and carry
// the system's text for the errno, or, when the file cannot even be read, at least the file name.
TEST_F(ConfigurationTest, RefusedWriteNamesTheFileAndTheReasonAndKeepsIt) {
  // Each of these stops even root from writing.
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& dir)> spoil;  // returns the file to write
    std::string reason;                                  // what the reason must hold
  };
  const Case cases[] = {
      {"a folder where the temporary file goes",
       [](const fs::path& dir) {
         // A directory takes the name saalwacht.ini.tmp that saving uses for its temporary file.
         fs::create_directory(dir / "saalwacht.ini.tmp");
         return dir / "saalwacht.ini";
       },
       std::generic_category().message(EISDIR)},
      {"a plain file where the folder should be",
       [](const fs::path& dir) {
         std::ofstream(dir / "plain") << "x";
         return dir / "plain" / "saalwacht.ini";
       },
       std::generic_category().message(ENOTDIR)},
      {"a folder in the file's place",
       [](const fs::path& dir) {
         fs::create_directory(dir / "saalwacht.ini");
         return dir / "saalwacht.ini";
       },
       "saalwacht.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path file = c.spoil(dir.path());
    // The contents before the attempt, or the failed read, are compared with the state afterwards
    // to show the file was left as it was.
    const auto before = platform::readFile(file);
    RoomPlan plan;
    plan.names[0] = "neu";
    // updateConfiguration reads the file afresh, applies the lambda and saves, so a read failure
    // and a save failure come back through the same WriteFailure.
    const auto error = updateConfiguration(file, [&](ProfileFile& profile) { storeRoomPlan(profile, plan); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->file, file);
    const std::string reason = defaultInterfaceTexts().say(error->reason);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(platform::readFile(file), before);
  }
}

// For every state, its file name maps back to the state, and its image index equals its position
// in the enum.
TEST(SeatPlan, StatesWalkAndLookup) {
  for (int i = 0; i < kSeatStateCount; ++i) {
    const auto state = static_cast<SeatState>(i);
    EXPECT_EQ(seatStateFromName(seatStateName(state)), state);
    EXPECT_EQ(seatImageIndex(state), i);
  }
  EXPECT_EQ(seatStateName(SeatState::Dark), "monitordunkel.bmp");
  EXPECT_EQ(seatStateFromName("Monitor.bmp"), std::nullopt);

  SeatNames names;
  // With no named seat, findNamedSeat returns nothing instead of searching forever.
  EXPECT_EQ(findNamedSeat(names, 1), std::nullopt);  // empty plan: no endless search
  names[2] = "pc03";
  names[16] = "pc17";
  names[30] = "pc03";
  // Seats are numbered from 1 and the search runs upward from the given seat. From 4 it passes
  // empty seats up to 17, and from 32 it runs past 48 and wraps to 3.
  EXPECT_EQ(findNamedSeat(names, 1), 3);
  EXPECT_EQ(findNamedSeat(names, 3), 3);
  EXPECT_EQ(findNamedSeat(names, 4), 17);
  EXPECT_EQ(findNamedSeat(names, 32), 3);   // wraps after 48
  EXPECT_EQ(findNamedSeat(names, 48), 3);
  // For a name held twice (seats 3 and 31) the lower seat is returned, and the match is
  // case-sensitive.
  EXPECT_EQ(lookupSeat(names, "pc03"), 3);  // the lower seat of two
  EXPECT_EQ(lookupSeat(names, "PC03"), std::nullopt);
}

// The move is mouse minus grab, cut toward zero to a multiple of 8, then clamped. For example, 20
// + (0 - 30 = -30, cut to -24) gives -4, which is held at 16. 880 + 80 gives 960, which is held at
// 990 - 89 = 901.
TEST(SeatPlan, DraggingMovesInStepsOfEightWithinTheRoomPlan) {
  const struct {
    int position, mouse, grab, extent, expected;
  } cases[] = {
      {100, 17, 10, 990, 100},   // 7 pixels: no move
      {100, 18, 10, 990, 108},   // 8 pixels: one step
      {100, 1, 10, 990, 92},     // -9 pixels: one step back
      {100, 40, 10, 990, 124},   // 30 pixels: three steps
      {20, 0, 30, 990, 16},      // the far left stops at 16
      {880, 90, 10, 990, 901},   // the far right at 990 - 89
      {500, 60, 20, 620, 531},   // the bottom at 620 - 89
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draggedPosition(c.position, c.mouse, c.grab, c.extent), c.expected)
        << c.position << " " << c.mouse << " " << c.grab;
  }
}

// A client of 1007x711 gives the base layout, and 1920x1050 grows every listed size by the same
// 913 wide and 339 high, so 990 becomes 1903 and 620 becomes 959. A client of 800x600, smaller
// than the base, gives the base layout unchanged.
TEST(WindowGeometry, RoomPlanGrowsByExactlyTheWindowsGrowth) {
  const struct {
    Size client;
    MainLayout layout;
  } cases[] = {
      {{1007, 711}, {{990, 620}, {965, 590}, {940, 560}, 1015}},
      {{1920, 1050}, {{1903, 959}, {1878, 929}, {1853, 899}, 1928}},
      {{800, 600}, {{990, 620}, {965, 590}, {940, 560}, 1015}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layoutForClientSize(c.client), c.layout) << c.client.width;
  }
  // Growing twice does not add up.
  EXPECT_EQ(layoutForClientSize({1920, 1050}), layoutForClientSize({1920, 1050}));
}

// The expected choices show the order: an explicit home first, then a program folder that holds
// saalwacht.ini, then an absolute XDG config folder, then .config under the user's home. A
// relative XDG path is ignored.
TEST(ConsoleHome, FolderChoiceAndSeeding) {
  testing::TempDir dir{"console_home_test"};
  const auto program = dir.path() / "bin";
  fs::create_directories(program);
  HomeInputs in{program, std::nullopt, std::string("/xdg"), std::string("/home/lehrer")};
  EXPECT_EQ(chooseConsoleHome(in), fs::path("/xdg/saalwacht"));
  in.xdgConfigHome = "relative";
  EXPECT_EQ(chooseConsoleHome(in), fs::path("/home/lehrer/.config/saalwacht"));
  std::ofstream(program / "saalwacht.ini") << "[Raum]\n";
  EXPECT_EQ(chooseConsoleHome(in), program);  // portable install
  in.saalwachtHome = (dir.path() / "demo").string();
  EXPECT_EQ(chooseConsoleHome(in), dir.path() / "demo");

  // A new folder is seeded with a store that asks for a password; an existing
  // store is kept, and one that has gone is not made anew (the start then says so).
  const auto home = dir.path() / "demo" / "nested";
  // A new folder gets a picture store readable and writable only by its owner, with the password
  // "0".
  ASSERT_EQ(prepareConsoleHome(home, program), std::nullopt);
  EXPECT_EQ(fs::status(home / "saalwacht.bmp").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  TextMessage error;
  EXPECT_EQ(readRemotePassword(home / "saalwacht.bmp", error), "0") << error;
  ASSERT_TRUE(writeRemotePassword(home / "saalwacht.bmp", "geheim", error)) << error;
  ASSERT_EQ(prepareConsoleHome(home, program), std::nullopt);
  EXPECT_EQ(readRemotePassword(home / "saalwacht.bmp", error), "geheim");
  // This folder now has contents, so it no longer counts as new, and the removed store is not made
  // again.
  std::ofstream(home / "saalwacht.key") << "a used home holds the console's key";
  fs::remove(home / "saalwacht.bmp");
  ASSERT_EQ(prepareConsoleHome(home, program), std::nullopt);
  EXPECT_FALSE(fs::exists(home / "saalwacht.bmp"));
  // An empty folder made for the console is new, too.
  fs::create_directory(dir.path() / "empty");
  ASSERT_EQ(prepareConsoleHome(dir.path() / "empty", program), std::nullopt);
  EXPECT_EQ(readRemotePassword(dir.path() / "empty" / "saalwacht.bmp", error), "0") << error;
  // A file where the folder should be is a clear error.
  std::ofstream(dir.path() / "blocked") << "x";
  EXPECT_EQ(prepareConsoleHome(dir.path() / "blocked", program),
            TextMessage::of("Start_FolderMessage", {(dir.path() / "blocked").string()}));
}

}  // namespace
}  // namespace saalwacht::console
