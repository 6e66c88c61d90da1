/*
 * Converts between the console's settings profile, which is organised in sections and keys, and
 * the RoomPlan and Configuration structures. Reading goes through a local Reader that looks up
 * text with a fallback and records the first failed number conversion in its public error field.
 * The load functions stop at that first failure and return the ConversionError in place of a
 * result. The store functions write values back into a ProfileFile in memory, and the save and
 * update functions write it to disk.
 */
#include "console/core/configuration.h"

#include <algorithm>
#include <limits>

#include "console/core/wake_on_lan.h"

namespace saalwacht::console {
namespace {

constexpr std::string_view kRoom = "Raum";
constexpr std::string_view kCommands = "Befehle";
constexpr std::string_view kSettings = "Einstellungen";
constexpr std::string_view kInternet = "Internetfreigabe";
constexpr std::string_view kShown = "anzeigen";
constexpr std::string_view kHidden = "ausblenden";

std::string positionText(const SeatPosition& position) {
  return std::to_string(position.left) + "," + std::to_string(position.top);
}

// Holds only a reference to the profile, so it must not outlive it; both loaders keep it local for
// this reason.
class Reader {
 public:
  explicit Reader(const ProfileFile& profile) : profile_(profile) {}

  // A key missing from the profile yields the fallback, so every later read has a value to work
  // on.
  std::string text(std::string_view section, std::string_view key, std::string_view fallback) const {
    return profile_.value(section, key, fallback);
  }

  // False (and `error` set) when the value is not a decimal number.
  bool integer(std::string_view section, std::string_view key, std::string_view fallback, int& out) {
    const std::string value = text(section, key, fallback);
    if (auto number = parseDecimal(value)) {
      out = *number;
      return true;
    }
    // Only the first three fields are given, so the expected kind keeps its default; a later
    // failure overwrites an earlier one.
    error = ConversionError{std::string(section), std::string(key), value};
    return false;
  }

  ConversionError error;

 private:
  const ProfileFile& profile_;
};

// Seats are numbered from 1 in the keys (rechnername1, mac1, position_rechner1) and stored from
// index 0. Stops at the first seat whose position does not parse and leaves the plan partly
// filled.
bool readRoom(Reader& reader, RoomPlan& plan) {
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    const std::string number = std::to_string(seat);
    auto& name = plan.names[seat - 1];
    auto& position = plan.positions[seat - 1];
    name = reader.text(kRoom, "rechnername" + number, "");
    // An unnamed seat skips everything below, so it keeps this default position and its hardware
    // entry is not touched.
    position = defaultSeatPosition(seat);
    if (name.empty()) continue;
    // A hand-edited address that does not parse is as good as none: it is learnt again.
    const auto hardware = parseHardwareAddress(reader.text(kRoom, "mac" + number, ""));
    plan.hardware[seat - 1] = hardware ? hardwareAddressText(*hardware) : std::string();
    const std::string key = "position_rechner" + number;
    // A missing key falls back to the default written as text, so it parses back to the same
    // position.
    const std::string value = reader.text(kRoom, key, positionText(position));
    // "120,45" gives left 120 and top 45. " 120, 45" also works, because parseDecimal skips
    // leading blanks. "120" has no comma, so top is empty and the read fails, and "120 ,45" fails
    // on the trailing blank.
    const auto comma = value.find(',');
    const auto left = parseDecimal(std::string_view(value).substr(0, comma));
    const auto top = comma == std::string::npos ? std::nullopt
                                                : parseDecimal(std::string_view(value).substr(comma + 1));
    if (!left || !top) {
      reader.error = ConversionError{std::string(kRoom), key, value};
      return false;
    }
    position = {*left, *top};
  }
  return true;
}

}  // namespace

TextMessage ConversionError::message() const {
  // The arguments are passed as value, key, section, and the message text relies on that order.
  const char* text = expected == Expected::Ipv4List ? "Config_NotAnAddressListMessage"
                     : expected == Expected::Port   ? "Config_NotAPortMessage"
                                                    : "Config_NotANumberMessage";
  return TextMessage::of(text, {value, key, section});
}

// Accepts leading spaces or tabs, one optional sign and at least one digit, and nothing after
// them. "+", "" and "12 " all give no value, while " -12" gives -12.
std::optional<int> parseDecimal(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  text.remove_prefix(start);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Letting the magnitude reach one above INT_MAX keeps "-2147483648" valid while the running
    // value stays far from overflowing long long.
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Catches the positive case the loop let through, so "2147483648" is rejected here.
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return std::nullopt;
  return static_cast<int>(value);
}

std::variant<RoomPlan, ConversionError> loadRoomPlan(const ProfileFile& profile) {
  Reader reader(profile);
  RoomPlan plan;
  if (!readRoom(reader, plan)) return reader.error;
  return plan;
}

// Reads the room, commands, settings and internet sections in that order. The first bad number
// ends the load, and later sections are not read.
std::variant<Configuration, ConversionError> loadConfiguration(const ProfileFile& profile) {
  Reader reader(profile);
  Configuration config;
  config.windowTitle = reader.text("Language", "Head", kDefaultWindowTitle);
  if (!readRoom(reader, config.room)) return reader.error;

  auto& c = config.commands;
  if (!reader.integer(kCommands, "TimeToWait_before_sending_teachermonitor_to_next_pupil", "100",
                      c.teacherHandOverWaitMs)) {
    return reader.error;
  }
  // A pause below none would never end; it is held at none.
  c.teacherHandOverWaitMs = std::max(c.teacherHandOverWaitMs, 0);
  // These command fields default to the text "0" instead of an empty string.
  c.teacherToStudentProgram = reader.text(kCommands, "Lehrermonitor_an_Schuelermonitor_schicken_befehl", "0");
  c.teacherToStudentParameters = reader.text(kCommands, "Lehrermonitor_an_Schuelermonitor_schicken_parameter", "0");
  c.scalingSmall = reader.text(kCommands, "Skalierung_klein", "0");
  c.scalingMedium = reader.text(kCommands, "Skalierung_mittel", "0");
  c.scalingLarge = reader.text(kCommands, "Skalierung_gross", "0");
  c.viewerProgram = reader.text(kCommands, "Schuelermonitor_holen_befehl", "0");
  c.viewerPort = reader.text(kCommands, "Schuelermonitor_holen_port", "0");
  c.viewParameters = reader.text(kCommands, "Schuelermonitor_holen_parameter", "0");
  c.controlParameters = reader.text(kCommands, "Schuelermonitor_holenfernsteuern_parameter", "0");
  c.serverProgram = reader.text(kCommands, "Server_starten_befehl", "0");
  c.serverParameters = reader.text(kCommands, "Server_starten_parameter", "0");

  auto& s = config.settings;
  const std::string windowSize = reader.text(kSettings, "WindowSize", "Normal");
  // Only the exact words "Normal" and "Fullscreen" are recognised; any other text maps to Neither.
  s.windowSize = windowSize == "Normal"       ? WindowSizeSetting::Normal
                 : windowSize == "Fullscreen" ? WindowSizeSetting::Fullscreen
                                              : WindowSizeSetting::Neither;
  int preset = 2;
  if (!reader.integer(kSettings, "Bildgroesse_fuer_Schuelermonitor_holen", "2", preset)) return reader.error;
  // A number outside 1 to 3 falls back to 2 without an error (5 becomes 2), but text that is not a
  // number does fail.
  s.picturePreset = (preset >= 1 && preset <= 3) ? preset : 2;
  int zoom = kMinThumbnailZoom;
  if (!reader.integer(kSettings, "Groesse_der_Miniaturbilder", "7", zoom)) return reader.error;
  // The zoom control cannot show a value outside its range; hold the nearest one.
  s.thumbnailZoom = std::clamp(zoom, kMinThumbnailZoom, kMaxThumbnailZoom);
  s.roomName = reader.text(kSettings, "Raumbezeichnung", "Raum ???");
  s.backgroundPicture = reader.text(kSettings, "Raumplanhintergrundbild", "");
  // Only the exact word "anzeigen" counts as shown; any other text hides the element, "ausblenden"
  // and typos alike.
  s.thumbnails = reader.text(kSettings, "Miniaturbilder", kShown) == kShown;
  s.thumbnailMenu = reader.text(kSettings, "Button_Miniaturbilder_einausblenden", kShown) == kShown;
  s.internetButton = reader.text(kSettings, "Internetfreigabebutton", kShown) == kShown;
  s.powerOnButton = reader.text(kSettings, "Einschaltenbutton", kShown) == kShown;
  if (!reader.integer(kSettings, "Einschalten_Wartezeit", "120", s.powerOnWaitSeconds)) return reader.error;
  // A PC needs a moment to start at all; less than that would name every PC.
  s.powerOnWaitSeconds = std::clamp(s.powerOnWaitSeconds, 1, 3600);
  const std::string targets = reader.text(kSettings, "Einschalten_Ziele", "");
  // An empty or unreadable list fails with the Ipv4List kind, so the message says an address list
  // was expected.
  if (auto parsed = parseIpv4List(targets)) {
    s.powerOnTargets = std::move(*parsed);
  } else {
    return ConversionError{std::string(kSettings), "Einschalten_Ziele", targets, ConversionError::Expected::Ipv4List};
  }
  if (!reader.integer(kSettings, "Einschalten_Port", "9", s.powerOnPort)) return reader.error;
  // Port 0 is no port; a number beyond 65535 is a typing error, not a port.
  if (s.powerOnPort < 1 || s.powerOnPort > 65535) {
    // The value in the error is the parsed number written back as text, so 70000 is reported as
    // "70000".
    return ConversionError{std::string(kSettings), "Einschalten_Port", std::to_string(s.powerOnPort),
                           ConversionError::Expected::Port};
  }

  auto& i = config.internet;
  i.releaseProgram = reader.text(kInternet, "Internetfreigabebefehl", "");
  i.releaseParameters = reader.text(kInternet, "Internetfreigabeparameter", "");
  i.lockProgram = reader.text(kInternet, "Internetsperrbefehl", "");
  i.lockParameters = reader.text(kInternet, "Internetsperrparameter", "");
  return config;
}

// Writes a name and position for every seat, empty names included.
void storeRoomPlan(ProfileFile& profile, const RoomPlan& plan) {
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    const std::string number = std::to_string(seat);
    // A name with a line break cannot be stored; such a seat keeps its old line.
    profile.setValue(kRoom, "rechnername" + number, plan.names[seat - 1]);
    profile.setValue(kRoom, "position_rechner" + number, positionText(plan.positions[seat - 1]));
    const std::string key = "mac" + number;
    // A mac line is written when the plan has an address or the file already has one. Clearing a
    // learnt address therefore blanks the line, while seats that never had one do not gain an
    // empty key.
    if (!plan.hardware[seat - 1].empty() || !profile.value(kRoom, key, "").empty()) {
      profile.setValue(kRoom, key, plan.hardware[seat - 1]);
    }
  }
}

void storeHardwareAddress(ProfileFile& profile, int seat, const std::string& address) {
  // Writes only the mac key for this one seat and leaves all other keys as they are.
  profile.setValue(kRoom, "mac" + std::to_string(seat), address);
}

void storeSettings(ProfileFile& profile, const Settings& s) {
  // For Neither nothing is written, so whatever unrecognised text the file held stays there.
  if (s.windowSize == WindowSizeSetting::Normal) profile.setValue(kSettings, "WindowSize", "Normal");
  if (s.windowSize == WindowSizeSetting::Fullscreen) profile.setValue(kSettings, "WindowSize", "Fullscreen");
  // Power-on targets and port, the commands and the internet keys are not written here and keep
  // their values in the profile.
  profile.setValue(kSettings, "Bildgroesse_fuer_Schuelermonitor_holen", std::to_string(s.picturePreset));
  profile.setValue(kSettings, "Raumbezeichnung", s.roomName);
  profile.setValue(kSettings, "Raumplanhintergrundbild", s.backgroundPicture);
  profile.setValue(kSettings, "Groesse_der_Miniaturbilder", std::to_string(s.thumbnailZoom));
  profile.setValue(kSettings, "Miniaturbilder", s.thumbnails ? kShown : kHidden);
  profile.setValue(kSettings, "Button_Miniaturbilder_einausblenden", s.thumbnailMenu ? kShown : kHidden);
  profile.setValue(kSettings, "Internetfreigabebutton", s.internetButton ? kShown : kHidden);
  profile.setValue(kSettings, "Einschaltenbutton", s.powerOnButton ? kShown : kHidden);
  profile.setValue(kSettings, "Einschalten_Wartezeit", std::to_string(s.powerOnWaitSeconds));
}

std::optional<WriteFailure> saveConfiguration(const ProfileFile& profile) {
  // An empty result from save means success.
  auto reason = profile.save();
  if (!reason) return std::nullopt;
  return WriteFailure{profile.path(), TextMessage(std::move(*reason))};
}

// Loads the file again from disk, so the change is applied to what the file holds at that moment.
// If loading fails, the load message is returned as a WriteFailure and change is not called.
std::optional<WriteFailure> updateConfiguration(const std::filesystem::path& path,
                                                const std::function<void(ProfileFile&)>& change) {
  auto loaded = ProfileFile::load(path);
  auto* profile = std::get_if<ProfileFile>(&loaded);
  if (!profile) return WriteFailure{path, std::get<ProfileLoadError>(loaded).message};
  change(*profile);
  return saveConfiguration(*profile);
}

}  // namespace saalwacht::console
