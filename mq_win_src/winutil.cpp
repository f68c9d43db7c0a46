// Windows helpers of the agent: text conversions, the clock and the elapsed-time guard, the file
// checks of attribute validation, and the decoding of the stored password.
#include "winutil.h"

#include <vector>

#include "passwordcode.h"
#include "webspheremqlog.h"

namespace {
const char kModule[] = "winutil";
}  // namespace

// ---- Text ----

void WideToAnsi(const wchar_t* wide, std::string& narrow) {
  if (wide == NULL) {
    return;
  }
  int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, NULL, 0, NULL, NULL);
  if (bytes <= 0) {
    return;
  }
  std::vector<char> buffer;
  try {
    buffer.resize(static_cast<size_t>(bytes));
  } catch (...) {
    return;
  }
  if (WideCharToMultiByte(CP_ACP, 0, wide, -1, buffer.data(), bytes, NULL, NULL) <= 0) {
    return;
  }
  buffer[static_cast<size_t>(bytes) - 1] = '\0';
  narrow.assign(buffer.data());
}

void AnsiToWide(const char* narrow, std::wstring& wide) {
  if (narrow == NULL) {
    return;
  }
  int characters = MultiByteToWideChar(CP_ACP, 0, narrow, -1, NULL, 0);
  if (characters <= 0) {
    return;
  }
  std::vector<wchar_t> buffer;
  try {
    buffer.resize(static_cast<size_t>(characters));
  } catch (...) {
    return;
  }
  if (MultiByteToWideChar(CP_ACP, 0, narrow, -1, buffer.data(), characters) <= 0) {
    return;
  }
  buffer[static_cast<size_t>(characters) - 1] = L'\0';
  wide.assign(buffer.data());
}

// ---- Time ----

ULONGLONG GetCurrentTimeMs() {
  return GetTickCount64();
}

int TimeCheck(LONGLONG elapsed) {
  if (elapsed < kElapsedLimitMs) {
    return 0;
  }
  MQ_LOG(MQ_SEV_FAILURE, "TimeCheck", 20195, L"Too much time elapsed, Time Elapsed = [%I64d] ms.", elapsed);
  MQ_TRACE("TimeCheck", L"Too much time elapsed, Time Elapsed = [%I64d] ms.", elapsed);
  return 1;
}

int TimeoutToMilliseconds(int seconds) {
  LONGLONG milliseconds = static_cast<LONGLONG>(seconds) * 1000;
  if (milliseconds > 2147483647LL) {
    return 2147483647;
  }
  if (milliseconds < -2147483647LL - 1) {
    return -2147483647 - 1;
  }
  return static_cast<int>(milliseconds);
}

// ---- Files ----

int CheckFile(const std::wstring& fileName) {
  if (GetFileAttributesW(fileName.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return 0;
  }
  DWORD error = GetLastError();
  MQ_TRACE("CheckFile", L"GetFileAttributes() returned error [%u].", error);
  MQ_LOG(MQ_SEV_FAILURE, "CheckFile", 20196, L"GetFileAttributes() returned error [%u].", error);
  return 1;
}

void IsDirectory(const std::wstring& path, bool& isDirectory) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    MQ_LOG(MQ_SEV_FAILURE, "IsDirectory", 20194, L"FindFirstFile failed with Win32 error [%u]", error);
    MQ_TRACE("IsDirectory", L"FindFirstFile failed with Win32 error [%u]", error);
    isDirectory = false;
    return;
  }
  isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  FindClose(search);
}

int CheckProgramExists(const std::wstring& commandLine) {
  MQ_TRACE("CheckProgramExists", L"CheckProgramExists::Inside CheckProgramExists");
  int result = 1;
  if (commandLine.empty()) {
    MQ_TRACE("CheckProgramExists", L"Program cmdline length is zero.");
    MQ_LOG(MQ_SEV_FAILURE, "CheckProgramExists", 20114, L"Program cmdline length is zero.");
  } else if (commandLine[0] == L'"') {
    MQ_TRACE("CheckProgramExists", L"Program cmdline first character is a doublequote.");
    size_t closing = commandLine.find(L'"', 1);
    if (closing == std::wstring::npos) {
      MQ_TRACE("CheckProgramExists", L"Unable to find matching doublequote for first doublequote.");
      MQ_LOG(MQ_SEV_FAILURE, "CheckProgramExists", 20115,
             L"Unable to find matching doublequote for first doublequote.");
    } else {
      std::wstring program = commandLine.substr(1, closing - 1);
      MQ_TRACE("CheckProgramExists", L"Checking if file [%s] exists.", program.c_str());
      result = CheckFile(program);
    }
  } else {
    // Without quotes the whole line, arguments included, names the file.
    result = CheckFile(commandLine);
  }
  MQ_TRACE("CheckProgramExists", L"Exiting CheckProgramExists with return code [%d].", result);
  return result;
}

// ---- Password ----

int DecodePassword(char* buffer) {
  size_t length = strlen(buffer);
  if (length < 3) {
    return -2;
  }
  // The characters after the key, with their terminator, must fit the work areas.
  if (length - 1 > static_cast<size_t>(kPasswordWorkAreaBytes) - 1) {
    return -2;
  }
  for (size_t position = 1; position < length; ++position) {
    if (position % kPasswordCasePeriod != 0) {
      buffer[position] = PasswordSwapCase(buffer[position]);
    }
  }
  const int key = static_cast<signed char>(PasswordSwapCase(buffer[0]));

  char pairs[kPasswordWorkAreaBytes];
  char decoded[kPasswordWorkAreaBytes];
  memcpy(pairs, buffer + 1, length - 1);
  pairs[length - 1] = '\0';

  size_t count = 0;
  int status = 0;
  for (size_t position = 0; pairs[position] != '\0'; position += 2) {
    if (pairs[position + 1] == '\0') {
      status = -2;  // a lone last character carries no byte
      break;
    }
    const int first = static_cast<signed char>(pairs[position]);
    const int second = static_cast<signed char>(pairs[position + 1]);
    const unsigned int bits =
        (static_cast<unsigned int>(first - key) << kPasswordShiftWidth) | static_cast<unsigned int>(second - key);
    const int byte = static_cast<signed char>(bits & 0xFF);
    if (byte < kPasswordLowestByte || byte > kPasswordHighestByte) {
      status = -2;
      break;
    }
    decoded[count++] = static_cast<char>(byte);
  }
  if (status == 0) {
    decoded[count] = '\0';
    memcpy(buffer, decoded, count + 1);
  }
  return status;
}

void DecryptPassword(std::string encoded, std::string& clearText) {
  if (encoded.size() >= static_cast<size_t>(kPasswordBufferBytes)) {
    MQ_TRACE("DecryptPassword", L"Password size > 9999 is too long and cannot be decrypted.");
    MQ_LOG(MQ_SEV_FAILURE, "DecryptPassword", 20190, L"Password size > 9999 is too long and cannot be decrypted.");
    return;
  }
  clearText = encoded;
  if (encoded.empty()) {
    MQ_TRACE("DecryptPassword", L"Password attribute is empty.");
  } else {
    std::vector<char> buffer(static_cast<size_t>(kPasswordBufferBytes), '\0');
    memcpy(buffer.data(), encoded.c_str(), encoded.size() + 1);
    int status = DecodePassword(buffer.data());
    if (status == 0) {
      clearText.assign(buffer.data());
    } else if (status == -1) {
      MQ_TRACE("DecryptPassword", L"Invalid usage of the decryption algorithm.");
      MQ_LOG(MQ_SEV_FAILURE, "DecryptPassword", 20191, L"Invalid usage of the decryption algorithm.");
    } else if (status == -2) {
      MQ_TRACE("DecryptPassword", L"Invalid password.");
      MQ_LOG(MQ_SEV_FAILURE, "DecryptPassword", 20192, L"Invalid password.");
    } else {
      MQ_TRACE("DecryptPassword", L"Problem in decrypting the password, retcode = [%d].", status);
      MQ_LOG(MQ_SEV_FAILURE, "DecryptPassword", 20193, L"Problem in decrypting the password, retcode = [%d].",
             status);
    }
  }
  MQ_TRACE("DecryptPassword", L"DecryptPassword::Exiting DecryptPassword().");
}
