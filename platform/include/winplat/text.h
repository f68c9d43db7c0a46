// Text services: code-page conversions (the ANSI code page is UTF-8 here), the C runtime's wide
// string helpers, and the Windows printf convention (%s wide, %S narrow, %I64d ...).
#pragma once

#include <cstdarg>

#include "winplat/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// CP_ACP, CP_OEMCP and CP_UTF8 are all UTF-8; any other page fails with ERROR_INVALID_PARAMETER.
// A count of -1 means null-terminated, and the terminator is converted and counted; an output
// count of 0 asks for the size needed. Too small an output buffer fails with
// ERROR_INSUFFICIENT_BUFFER. Malformed UTF-8 becomes one U+FFFD per maximal subpart; a wide
// character that is a surrogate or above U+10FFFF becomes U+FFFD for CP_UTF8 and the default
// character ('?' unless given, reported through usedDefaultChar) for the other pages; the
// ERR_INVALID_CHARS flags ask for ERROR_NO_UNICODE_TRANSLATION instead. CP_UTF8 accepts no other
// flag (ERROR_INVALID_FLAGS) and no default-character arguments (ERROR_INVALID_PARAMETER).
WINPLAT_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount,
                                           LPWSTR wide, int wideCount);
WINPLAT_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount,
                                           LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                                           LPBOOL usedDefaultChar);

// C runtime helpers with Windows behaviour: case folding touches only A to Z, and comparisons
// order the characters folded to lower case. A null argument gives _NLSCMPERROR (INT_MAX) from a
// comparison and null from _wcslwr/_wcsupr, with errno EINVAL. _wtoi clamps an overflow to
// INT_MAX or INT_MIN (errno ERANGE).
WINPLAT_API int _wtoi(const wchar_t* text);
WINPLAT_API int _wcsicmp(const wchar_t* a, const wchar_t* b);
WINPLAT_API int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
WINPLAT_API int _stricmp(const char* a, const char* b);
WINPLAT_API wchar_t* _wcslwr(wchar_t* text);
WINPLAT_API wchar_t* _wcsupr(wchar_t* text);

// The Windows printf convention, independent of the C locale. Directives: %s (wide text in the
// wide functions, narrow in the narrow ones), %S (the other width), %c/%C likewise (h before them
// always means narrow, l or w wide), %d %i %u %x %X %o, the size prefixes I64 I32 I hh h l ll z j t
// (l is 32 bits, as long is on Windows), %p (upper-case hex, all digits of a pointer), %%, flags
// "-+ #0", width and precision (also '*'). Narrow text is UTF-8. A null text prints "(null)".
// Result: the number of characters without the terminator. When that is less than `count` the
// text is terminated; when it equals `count` the buffer is full and not terminated; when it is
// more, the buffer holds the first `count` characters, not terminated, and the result is -1.
// -1 with errno EINVAL for a null buffer or format, or a directive that is not one of the above
// (%n and floating point included; the buffer is then terminated at its start when it has room).
WINPLAT_API int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
WINPLAT_API int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
WINPLAT_API int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
WINPLAT_API int _snprintf(char* buffer, size_t count, const char* format, ...);
// Length that the formatted text needs, without the terminator; -1 for an invalid format.
WINPLAT_API int _vscwprintf(const wchar_t* format, va_list args);
