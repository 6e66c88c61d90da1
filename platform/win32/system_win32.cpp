/*
 * Does the Windows side of the platform layer: it finds the executable's folder, converts
 * command-link text between UTF-8 and the ANSI code page, reads environment variables as UTF-8,
 * makes a listening socket exclusive, and checks whether files can be changed by accounts outside
 * a trusted set. changeableByOthers builds the chain of folders from the root down to a path and
 * hands each one to the local othersWithRights. That function reads the owner and DACL, and
 * win32::othersWithRights judges them, using trusted and sidName. trusted keeps the process's own
 * user SID in a static the first time it runs.
 */
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/system.h"
#include "platform/win32/acl_win32.h"
#include "platform/win32/wide.h"

namespace saalwacht::platform {

const std::string_view kExecutableSuffix = ".exe";

// Falls back to the current directory when the module path cannot be read at all.
std::filesystem::path executableDir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small the call fills it and returns its full size, so a result below
    // the size means the whole path fit. A too-long path grows the buffer from 260 to 520, then
    // 1040, and so on.
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::filesystem::current_path();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path();
}

namespace {

// Through UTF-16, as every Windows conversion goes. A character the code page
// cannot hold becomes its default character.
std::string convert(std::string_view text, UINT from, UINT to) {
  // Returns at once on empty input, because each size query would report zero characters.
  if (text.empty()) return {};
  // Each direction makes a size query first and then converts into a buffer of exactly that many
  // units.
  const int wideLength = ::MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  ::MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), wide.data(), wideLength);
  const int length = ::WideCharToMultiByte(to, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(to, 0, wide.data(), wideLength, result.data(), length, nullptr, nullptr);
  return result;
}

}  // namespace

// The command link speaks the system's ANSI code page.
std::string toWireText(std::string_view utf8) { return convert(utf8, CP_UTF8, CP_ACP); }
std::string fromWireText(std::string_view wire) { return convert(wire, CP_ACP, CP_UTF8); }

std::optional<std::string> environmentValue(const char* name) {
  const std::wstring wideName = win32::widen(name);
  // The size query counts the terminating null, so 0 (not set) and 1 (set but empty) both give
  // nothing.
  const DWORD needed = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (needed <= 1) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
  // A result of at least `needed` means the value grew between the two calls; that also gives
  // nothing.
  if (n == 0 || n >= needed) return std::nullopt;
  value.resize(n);
  return win32::narrow(value);
}

// A user's own folders are closed to other users by their ACL; a key file
// there inherits it.
bool readableByOthers(const std::filesystem::path&) { return false; }

// The socket comes as an integer and is cast back to a SOCKET; Winsock takes this option only
// before the socket is bound.
void prepareListeningSocket(std::uintptr_t socket) {
  // With SO_REUSEADDR another program could bind 4000 more specifically
  // beside us and receive the teacher's commands; exclusive use forbids it.
  const BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
}

namespace {

// Deleter for the buffers that ConvertSidToStringSidW and GetNamedSecurityInfoW allocate, which
// must be released with LocalFree.
struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// Copies the SID out of the token buffer so that it outlives the buffer. Any failure gives an
// empty vector, and then trusted never matches the own user.
std::vector<BYTE> ownUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::unique_ptr<void, decltype(&::CloseHandle)> owner(token, &::CloseHandle);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

// SYSTEM, Administrators and TrustedInstaller, and the program's own user,
// who may change its files anyway.
bool trusted(PSID sid) {
  if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  LPWSTR text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text)) {
    const std::unique_ptr<void, LocalFreer> owner(text);
    if (std::wstring_view(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464") return true;
  }
  // Computed once, on the first call, and kept for the life of the process.
  static const std::vector<BYTE> self = ownUserSid();
  return !self.empty() && ::EqualSid(sid, const_cast<BYTE*>(self.data()));
}

// Prefers DOMAIN\name. An account that cannot be looked up, or whose name does not fit 256
// characters, is shown as its SID string instead.
std::string sidName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use{};
  if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return domainSize > 0 ? win32::narrow(std::wstring(domain) + L"\\" + name) : win32::narrow(name);
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  const std::unique_ptr<void, LocalFreer> owner(text);
  return win32::narrow(text);
}

// Who besides the trusted accounts holds any of `rights` on one entry.
std::optional<std::string> othersWithRights(const std::filesystem::path& path, ACCESS_MASK rights) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status =
      ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor);
  // An error also yields text, so callers count an entry that cannot be read as changeable by
  // others.
  if (status != ERROR_SUCCESS) return "cannot be examined (error " + std::to_string(status) + ")";
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  return win32::othersWithRights(descriptor, rights);
}

}  // namespace

bool writableByOthers(const std::filesystem::path& path) {
  std::error_code error;
  // A path that does not exist is reported as not writable.
  if (!std::filesystem::exists(path, error)) return false;
  return othersWithRights(path, win32::kChangeRights).has_value();
}

// For C:\a\b the chain is C:\, C:\a, C:\a\b. Each folder is checked for the rights that would let
// someone replace what lies below it, and the entry itself for change rights. The first offender
// is returned as "path: who"; nothing means every step is held only by trusted accounts.
std::optional<std::string> changeableByOthers(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error).lexically_normal();
  std::filesystem::path at = full.root_path();
  std::vector<std::filesystem::path> chain{at};
  for (const auto& part : full.relative_path()) {
    // A trailing separator yields an empty final part, which would otherwise repeat the last path.
    if (part.empty()) continue;
    at /= part;
    chain.push_back(at);
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const bool entry = i + 1 == chain.size();
    if (const auto who = othersWithRights(chain[i], entry ? win32::kChangeRights : win32::kReplaceRights)) {
      return win32::narrow(chain[i].wstring()) + ": " + *who;
    }
  }
  return std::nullopt;
}

namespace win32 {

// Nothing means only trusted accounts hold `rights`; otherwise it returns the first account found.
std::optional<std::string> othersWithRights(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK rights) {
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted)) return "cannot be examined (no owner)";
  BOOL present = FALSE;
  BOOL daclDefaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted)) {
    return "cannot be examined (no ACL)";
  }
  // The owner may always change the ACL.
  if (owner && !trusted(owner)) return "writable by " + sidName(owner);
  // A DACL that is absent or null grants every access to everyone.
  if (!present || !dacl) return "writable by every user (no ACL)";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    // Entries that cannot be read are skipped, and only access-allowed entries are weighed.
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Inherit-only entries speak for what is made inside, not for this one.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = &allowed->SidStart;
    // CREATOR OWNER is passed over because on an object it only names the owner, who has already
    // been checked.
    if ((allowed->Mask & rights) && !trusted(sid) && !::IsWellKnownSid(sid, WinCreatorOwnerSid)) {
      return "writable by " + sidName(sid);
    }
  }
  return std::nullopt;
}

}  // namespace win32

}  // namespace saalwacht::platform
