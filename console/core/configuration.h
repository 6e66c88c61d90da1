#pragma once
// The console's configuration file saalwacht.ini: its sections, keys and
// defaults, read into plain values and written back. Texts of [Language]
// are read by interface_texts.h.
//
// Pure C++ on top of ProfileFile; the caller owns the ProfileFile.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <cstdint>

#include "console/core/profile_file.h"
#include "console/core/text_message.h"
#include "console/seat_plan.h"
#include "platform/console_folder.h"

namespace saalwacht::console {

inline constexpr const char* kConfigurationFileName = platform::kConsoleConfigurationFileName;

// A value that must be a decimal integer (a port, a list of IPv4 addresses)
// but is not. What the teacher sees is message(): it names the key and the value.
struct ConversionError {
  enum class Expected { Integer, Port, Ipv4List };
  std::string section;
  std::string key;
  std::string value;
  Expected expected = Expected::Integer;
  TextMessage message() const;
};

struct RoomPlan {
  SeatNames names;
  // Positions of named seats; unnamed seats keep their default.
  std::array<SeatPosition, kSeatCount> positions;
  // macN: the hardware address of each seat's PC, as learnt ("00:1a:2b:3c:4d:5e"),
  // empty when none is known or the key holds no valid address.
  std::array<std::string, kSeatCount> hardware;
};

// [Befehle]: command texts of the VNC programs. Every text defaults to "0".
struct CommandTexts {
  int teacherHandOverWaitMs = 100;  // TimeToWait_before_sending_teachermonitor_to_next_pupil, 0 or more
  std::string teacherToStudentProgram = "0";     // Lehrermonitor_an_Schuelermonitor_schicken_befehl
  std::string teacherToStudentParameters = "0";  // Lehrermonitor_an_Schuelermonitor_schicken_parameter
  std::string scalingSmall = "0";                // Skalierung_klein
  std::string scalingMedium = "0";               // Skalierung_mittel
  std::string scalingLarge = "0";                // Skalierung_gross
  std::string viewerProgram = "0";               // Schuelermonitor_holen_befehl
  std::string viewerPort = "0";                  // Schuelermonitor_holen_port
  std::string viewParameters = "0";              // Schuelermonitor_holen_parameter
  std::string controlParameters = "0";           // Schuelermonitor_holenfernsteuern_parameter
  std::string serverProgram = "0";               // Server_starten_befehl
  std::string serverParameters = "0";            // Server_starten_parameter
};

enum class WindowSizeSetting { Normal, Fullscreen, Neither };

// [Einstellungen].
struct Settings {
  WindowSizeSetting windowSize = WindowSizeSetting::Normal;
  int picturePreset = 2;            // 1 small, 2 medium, 3 large
  int thumbnailZoom = 7;            // 7..35
  std::string roomName = "Raum ???";
  std::string backgroundPicture;    // full path of a JPEG file, or empty
  bool thumbnails = true;           // Miniaturbilder == "anzeigen"
  bool thumbnailMenu = true;        // Button_Miniaturbilder_einausblenden == "anzeigen"
  bool internetButton = true;       // Internetfreigabebutton == "anzeigen"
  bool powerOnButton = true;        // Einschaltenbutton == "anzeigen"
  int powerOnWaitSeconds = 120;     // Einschalten_Wartezeit: how long a PC switched on may take to answer
  // Einschalten_Ziele: where magic packets go instead of the broadcasts the
  // console works out (a routed room's directed broadcast, a relay); IPv4,
  // host byte order. Einschalten_Port: their UDP port.
  std::vector<std::uint32_t> powerOnTargets;
  int powerOnPort = 9;
};
inline constexpr int kMinThumbnailZoom = 7;
inline constexpr int kMaxThumbnailZoom = 35;

// [Internetfreigabe]; the console never writes it.
struct InternetCommands {
  std::string releaseProgram;     // Internetfreigabebefehl
  std::string releaseParameters;  // Internetfreigabeparameter
  std::string lockProgram;        // Internetsperrbefehl
  std::string lockParameters;     // Internetsperrparameter
};

struct Configuration {
  RoomPlan room;
  CommandTexts commands;
  Settings settings;
  InternetCommands internet;
  std::string windowTitle;  // [Language] Head
};

inline constexpr std::string_view kDefaultWindowTitle = "Saalwacht";

// "Raum" only: names and, for named seats, positions ("left,top").
std::variant<RoomPlan, ConversionError> loadRoomPlan(const ProfileFile& profile);

// Every section but [Language] texts (which interface_texts.h reads), in the
// order the console reads them; the first bad integer stops the load.
std::variant<Configuration, ConversionError> loadConfiguration(const ProfileFile& profile);

// Sets every [Raum] key of the 48 seats: name and "left,top" of each seat,
// also of seats without a name; macN where an address is known, and emptied
// where the file holds one the plan no longer knows.
void storeRoomPlan(ProfileFile& profile, const RoomPlan& plan);

// Sets macN of one seat (the seat's PC answered with that address).
void storeHardwareAddress(ProfileFile& profile, int seat, const std::string& address);

// Sets the [Einstellungen] keys; WindowSize only when `windowSize` is
// Normal or Fullscreen (a minimized window writes none).
void storeSettings(ProfileFile& profile, const Settings& settings);

// A configuration file that could not be written, and why: what the system
// said, or why the file could not be read first.
struct WriteFailure {
  std::filesystem::path file;
  TextMessage reason;
};

// Saves the file; the file stays as it was on failure.
std::optional<WriteFailure> saveConfiguration(const ProfileFile& profile);

// One writing pass: reads the file at `path` afresh, applies `change` and
// saves it. Fails the same way when the file cannot be read or saved.
std::optional<WriteFailure> updateConfiguration(const std::filesystem::path& path,
                                               const std::function<void(ProfileFile&)>& change);

// A decimal integer as the console accepts it: optional blanks before it,
// an optional sign, digits, nothing after. Nothing if it is not one or does
// not fit an int.
std::optional<int> parseDecimal(std::string_view text);

}  // namespace saalwacht::console
