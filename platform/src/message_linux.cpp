// FormatMessageW with the platform's own texts for the error codes it produces.
#include <cwchar>
#include <string>

#include "errors.h"
#include "faults.h"
#include "winplat/handles.h"
#include "winplat/message.h"
#include "winplat/security.h"

using winplat::Fail;

namespace {

// Turns a system error code into a line of text ending in CR LF. FormatMessageW checks the flags,
// finds the text through TextOf, then either copies it into the caller's buffer or hands back a
// new block from LocalAlloc. Both routes return the length in characters without the terminating
// null, and failures return 0. The table is constant, so calls share no changing state through it.
struct Text {
  DWORD code;
  const wchar_t* text;
};

// One short text per code the platform sets; Windows texts end with a line break.
constexpr Text kTexts[] = {
    {0, L"The operation completed successfully."},
    {1, L"The function is not supported here."},
    {2, L"The file does not exist."},
    {3, L"A directory on the path does not exist."},
    {4, L"Too many files are open."},
    {5, L"Access is denied."},
    {6, L"The handle is not valid."},
    {8, L"Not enough memory is available."},
    {12, L"The access code is not valid."},
    {13, L"The data is not valid."},
    {14, L"Not enough memory is available to complete the operation."},
    {18, L"There are no more entries."},
    {24, L"The length given does not match the data."},
    {31, L"The device reported a general failure."},
    {32, L"The file is in use by another process."},
    {50, L"The request is not supported."},
    {87, L"A parameter is not valid."},
    {109, L"The pipe has been ended."},
    {112, L"There is not enough space on the disk."},
    {111, L"The file name is too long for the buffer."},
    {120, L"The function is not available on this system."},
    {122, L"The buffer is too small for the data."},
    {123, L"The file name or its syntax is not valid."},
    {126, L"The module could not be found."},
    {127, L"The procedure could not be found."},
    {161, L"The path is not valid."},
    {183, L"The object already exists."},
    {193, L"The file is not a program that can be run."},
    {203, L"The environment variable does not exist."},
    {206, L"The file name or path is too long."},
    {232, L"The pipe is being closed."},
    {233, L"No process is on the other end of the pipe."},
    {234, L"More data is available."},
    {258, L"The wait timed out."},
    {259, L"No more data is available."},
    {267, L"The directory name is not valid."},
    {288, L"The caller does not own the mutex."},
    {299, L"Only part of the memory could be read."},
    {317, L"No text exists for this message number."},
    {487, L"The address is not valid."},
    {995, L"The operation was cancelled before it completed."},
    {998, L"The memory location cannot be accessed."},
    {1004, L"The flags are not valid."},
    {1008, L"The thread has no access token."},
    {1113, L"The text has no Unicode mapping."},
    {1168, L"Nothing was found to act on."},
    {1300, L"Not every privilege asked for is held by the token."},
    {1313, L"The privilege name is not known."},
    {1314, L"The caller does not hold a privilege that the operation needs."},
    {1317, L"The account does not exist."},
    {1326, L"The user name or password is incorrect."},
    {1327, L"The account may not log on at this time."},
    {1330, L"The password of the account has expired."},
    {1331, L"The account is disabled."},
    {1332, L"The security identifier names no account."},
    {1355, L"The domain does not exist."},
    {1460, L"The operation timed out."},
    {1793, L"The account has expired."},
};

// Scans from the start, so the entries need no sorting (112 stands before 111), and the first of
// two equal codes would win. Null means there is no entry; code 0 has a text of its own.
const wchar_t* TextOf(DWORD code) {
  for (const Text& t : kTexts)
    if (t.code == code) return t.text;
  return nullptr;
}

}  // namespace

extern "C" DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                                       DWORD size, va_list* arguments) {
  WINPLAT_INJECT("FormatMessageW", 0);
  // The system flag is required, and a string or module source is refused even when combined with
  // it. The source, languageId and arguments parameters are not read, so no inserts are expanded.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only the system's own texts are offered
    return 0;
  }
  const wchar_t* text = TextOf(messageId);
  if (!text) return Fail(ERROR_MR_MID_NOT_FOUND, 0);
  std::wstring message = std::wstring(text) + L"\r\n";
  // Code 5 gives "Access is denied.", 17 characters plus the two of the line break, so length is
  // 19 and the buffer needs room for 20.
  DWORD length = static_cast<DWORD>(message.size());
  // With this flag, buffer is really the address of a pointer cast to LPWSTR, and the new block's
  // address is stored there. The caller owns the block and releases it with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    if (!buffer) return Fail(ERROR_INVALID_PARAMETER, 0);
    // Here size is a minimum, not a limit: with length 19, a size of 0 allocates 20 characters and
    // a size of 64 allocates 64.
    DWORD room = length + 1 > size ? length + 1 : size;
    auto* memory = static_cast<LPWSTR>(LocalAlloc(0, room * sizeof(wchar_t)));
    if (!memory) return Fail(ERROR_NOT_ENOUGH_MEMORY, 0);
    std::wmemcpy(memory, message.c_str(), length + 1);
    *reinterpret_cast<LPWSTR*>(buffer) = memory;
    return length;
  }
  // Without allocation, size is the capacity in characters including the null. A buffer that is
  // too short is left untouched; the text is not cut to fit.
  if (!buffer || size < length + 1) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  std::wmemcpy(buffer, message.c_str(), length + 1);
  return length;
}
