// System message texts for the error codes the platform produces (FormatMessageW).
#pragma once

#include <cstdarg>

#include "winplat/types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_ACCOUNT_EXPIRED 1793

// Only FORMAT_MESSAGE_FROM_SYSTEM is offered, with or without ALLOCATE_BUFFER (then `buffer` is
// really an LPWSTR* that receives a LocalAlloc block). Texts end with "\r\n" as on Windows. A code
// without a text fails with ERROR_MR_MID_NOT_FOUND.
WINPLAT_API DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                        LPWSTR buffer, DWORD size, va_list* arguments);
