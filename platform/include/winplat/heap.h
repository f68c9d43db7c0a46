// The process heap, local memory and page allocations.
#pragma once

#include "winplat/types.h"

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04

WINPLAT_API HANDLE WINAPI GetProcessHeap(void);
WINPLAT_API LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
WINPLAT_API LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes);
WINPLAT_API BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
WINPLAT_API SIZE_T WINAPI HeapSize(HANDLE heap, DWORD flags, LPCVOID memory);

WINPLAT_API LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
WINPLAT_API BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

// Local memory, as the security and message calls hand out their results (one heap with the C runtime's).
typedef HANDLE HLOCAL;
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
WINPLAT_API HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success; the block itself (last error ERROR_INVALID_HANDLE) when it cannot be freed.
WINPLAT_API HLOCAL WINAPI LocalFree(HLOCAL memory);
