// GetVersionExW: the Windows version the platform reports (6.2, build 9200, as Windows reports
// to programs that declare no newer version), or the one a test set.
#include <mutex>

#include "errors.h"
#include "faults.h"
#include "winplat/handles.h"
#include "winplat/testing.h"
#include "winplat/version.h"

using winplat::Fail;

namespace {

struct Version {
  DWORD major = 6, minor = 2, build = 9200;
};

std::mutex g_mutex;
Version g_version;

}  // namespace

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW versionInfo) {
  WINPLAT_INJECT("GetVersionExW", FALSE);
  if (!versionInfo) return Fail(ERROR_INVALID_PARAMETER);
  if (versionInfo->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::lock_guard<std::mutex> lock(g_mutex);
  versionInfo->dwMajorVersion = g_version.major;
  versionInfo->dwMinorVersion = g_version.minor;
  versionInfo->dwBuildNumber = g_version.build;
  versionInfo->dwPlatformId = VER_PLATFORM_WIN32_NT;
  versionInfo->szCSDVersion[0] = L'\0';
  return TRUE;
}

namespace winplat::testing {

void SetOsVersion(DWORD major, DWORD minor, DWORD build) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_version = Version{major, minor, build};
}

void ResetOsVersion() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_version = Version{};
}

}  // namespace winplat::testing
