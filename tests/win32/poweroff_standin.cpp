// Runs instead of the power-off (or, built with another STANDIN_MARKER_NAME, the
// restart or log-off): appends a line to its marker file beside itself.

#include <windows.h>

#include <string>

#ifdef STANDIN_MARKER_NAME
#define STANDIN_TEXT(name) #name
#define STANDIN_STRING(name) STANDIN_TEXT(name)
#define STANDIN_MARKER L"" STANDIN_STRING(STANDIN_MARKER_NAME)
#else
#define STANDIN_MARKER L"powered-off"
#endif

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t self[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring marker(self, n);
  marker = marker.substr(0, marker.find_last_of(L'\\') + 1) + STANDIN_MARKER;
  const HANDLE file = ::CreateFileW(marker.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(file, "off\n", 4, &written, nullptr);
  ::CloseHandle(file);
  return 0;
}
