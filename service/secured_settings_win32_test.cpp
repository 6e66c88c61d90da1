// A secured PC on Windows: a settings file that every user may change is
// never taken, whatever its mode bits would say.

// Asio's headers must see winsock2.h before windows.h comes in.
#include "service/settings.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/system.h"
#include "temp_dir.h"

namespace saalwacht::service {
namespace {

namespace fs = std::filesystem;

// Writes `text` to a new file whose ACL lets BUILTIN\\Users change it.
bool writeOpenToUsers(const fs::path& path, const std::string& text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;BU)",
                                                             SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  ::CloseHandle(file);
  return ok;
}

// Whether the file system kept the ACL given above (Wine keeps none: there
// the ACL check itself is tested on descriptors, in the platform tests).
bool keptUsersWrite(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool kept = false;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      kept = kept || ::IsWellKnownSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, WinBuiltinUsersSid);
    }
  }
  ::LocalFree(descriptor);
  return kept;
}

TEST(SecuredSettings, ASettingsFileWritableByUsersIsRefused) {
  saalwacht::testing::TempDir dir;
  fs::create_directory(dir.path() / "keys");
  const fs::path conf = dir.path() / "kursdienst.conf";
  if (platform::changeableByOthers(dir.path())) GTEST_SKIP() << "the temporary folder is open to others here";
  ASSERT_TRUE(writeOpenToUsers(conf, "trusted-keys = " + (dir.path() / "keys").string() + "\n"));
  if (!keptUsersWrite(conf)) GTEST_SKIP() << "this file system keeps no ACL (Wine)";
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
