// A secured PC on Windows: a settings file that every user may change is
// never taken, whatever its mode bits would say.

// Asio's headers must see winsock2.h before windows.h comes in.
#include "service/settings.h"

#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/system.h"
#include "temp_dir.h"

namespace saalwacht::service {
namespace {

namespace fs = std::filesystem;

// Grants BUILTIN\Users the right to change `path`; whether it took.
bool grantUsersWrite(const fs::path& path) {
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &old, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  ::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, sid, &size);
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = FILE_GENERIC_WRITE;
  access.grfAccessMode = GRANT_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  PACL updated = nullptr;
  const bool ok = ::SetEntriesInAclW(1, &access, old, &updated) == ERROR_SUCCESS &&
                  ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.wstring().c_str()), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION, nullptr, nullptr, updated,
                                          nullptr) == ERROR_SUCCESS;
  ::LocalFree(updated);
  ::LocalFree(descriptor);
  return ok;
}

TEST(SecuredSettings, ASettingsFileWritableByUsersIsRefused) {
  saalwacht::testing::TempDir dir;
  fs::create_directory(dir.path() / "keys");
  const fs::path conf = dir.path() / "kursdienst.conf";
  std::ofstream(conf) << "trusted-keys = " << (dir.path() / "keys").string() << "\n";
  if (platform::changeableByOthers(conf)) GTEST_SKIP() << "the temporary folder is open to others here";
  ASSERT_TRUE(grantUsersWrite(conf));
  try {
    loadServiceSettings(conf);
    ADD_FAILURE() << "a settings file every user may change was taken";
  } catch (const SettingsError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("kursdienst.conf: writable by "), std::string::npos) << what;
    EXPECT_NE(what.find("Users"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace saalwacht::service
