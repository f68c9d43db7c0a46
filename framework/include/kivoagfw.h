/* The agent framework library kivoagfw as an agent sees it: registration of the entry-point
   table, numbered messages and debug lines, argument-list and text conversion, the cookie store. */
#pragma once

#ifdef __cplusplus
#include <cwchar>
#define KIVOAG_EXTERN extern "C"
#else
#include <wchar.h>
#define KIVOAG_EXTERN
#endif

/* A Windows program that links the framework in statically (the tests under Wine) defines
   KIVOAG_STATIC; an agent imports it from its DLL. */
#if defined(_WIN32) && !defined(KIVOAG_STATIC)
#define KIVOAG_API KIVOAG_EXTERN __declspec(dllimport)
#elif defined(_WIN32)
#define KIVOAG_API KIVOAG_EXTERN
#else
#define KIVOAG_API KIVOAG_EXTERN __attribute__((visibility("default")))
#endif

/* The argument list handed to an entry point: opaque to the agent, which reads it through
   KivoAgGetEncodedArgList. (The framework passes a null-terminated array of UTF-8 values in the
   resource type's argument order.) */
typedef void* KivoAgArgList;

/* Entry-point signatures. */
typedef int (*KivoAgMonitorFn)(const char* resourceName, KivoAgArgList argList);
typedef unsigned int (*KivoAgOnlineFn)(const char* resourceName, KivoAgArgList argList);
typedef unsigned int (*KivoAgOfflineFn)(const char* resourceName, KivoAgArgList argList);
typedef unsigned int (*KivoAgCleanFn)(const char* resourceName, int cleanReason, KivoAgArgList argList);
typedef void (*KivoAgShutdownFn)(void);

/* The ten-slot entry-point table; slots 1 to 3, 7 and 8 are unused and null. */
typedef struct KivoAgEPStruct {
  void* slot1;
  void* slot2;
  void* slot3;
  KivoAgMonitorFn monitor;   /* slot 4 */
  KivoAgOnlineFn online;     /* slot 5 */
  KivoAgOfflineFn offline;   /* slot 6 */
  void* slot7;
  void* slot8;
  KivoAgCleanFn clean;       /* slot 9 */
  KivoAgShutdownFn shutdown; /* slot 10 */
} KivoAgEPStruct;

/* Severities of numbered messages. */
#define KIVOAG_SEV_FAILURE 1
#define KIVOAG_SEV_WARNING 2
#define KIVOAG_SEV_NOTICE 4

/* Debug tags and the flag word of debug lines. */
#define KIVOAG_TAG_TRACE 19
#define KIVOAG_TAG_DUMP 20
#define KIVOAG_FLAG_DUMP 512

KIVOAG_API void KivoAgSetLogCategory(int category);
/* Copies the table during the call; returns 0 on success. */
KIVOAG_API int KivoAgRegisterEPStruct(int version, const KivoAgEPStruct* table);
/* A numbered message: the format follows the Windows wide-printf convention. */
KIVOAG_API void KivoAgLogMsg2(int severity, const char* function, const char* file, int line, int messageId,
                              int flags, const wchar_t* format, ...);
/* A debug line, already formatted. */
KIVOAG_API void KivoAgResLogMsg2(int tag, const char* function, const char* file, int line, unsigned int flags,
                                 const wchar_t* message);
/* Narrow (UTF-8) text to a wide copy freed with KivoAgDeleteMem; 0 on success. At most
   lengthWithTerminator bytes are read; *wideLength receives the copy's length without terminator. */
KIVOAG_API int KivoAgEncodeString(int reserved, const char* text, unsigned int lengthWithTerminator, int direction,
                                  wchar_t** wideOut, unsigned int* wideLength);
/* The argument list as a null-terminated array of wide strings, freed with KivoAgDelEncodedArgList;
   0 on success. */
KIVOAG_API int KivoAgGetEncodedArgList(int reserved, KivoAgArgList argList, int direction, wchar_t*** listOut);
KIVOAG_API void KivoAgDeleteMem(wchar_t* text);
KIVOAG_API void KivoAgDelEncodedArgList(wchar_t** list);
/* The cookie store: one pointer per name, kept across entry-point calls; storing null removes the
   name. The agent owns what the pointers point to. */
KIVOAG_API void* KivoAgGetCookie(const char* name);
KIVOAG_API void KivoAgSetCookie(const char* name, void* value);
