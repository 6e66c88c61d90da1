#pragma once
// Who besides SYSTEM, Administrators, TrustedInstaller and the program's own
// user may change an entry, read from its security descriptor.

#include <windows.h>

#include <optional>
#include <string>

namespace saalwacht::platform::win32 {

// Rights that change an entry, its ACL or its owner, or let it be replaced.
inline constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                             FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                             WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// In a folder on the way, making new entries changes nothing of ours (every
// user may do so in C:\); removing, renaming or re-permitting one does.
inline constexpr ACCESS_MASK kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// "writable by ACCOUNT" for the first other account that owns the entry or
// holds any of `rights` in its ACL, "writable by every user (no ACL)" for a
// missing ACL; nothing when only trusted accounts may change it.
std::optional<std::string> othersWithRights(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK rights);

}  // namespace saalwacht::platform::win32
