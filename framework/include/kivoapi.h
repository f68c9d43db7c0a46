/* The cluster API library kivoapi_mt as an agent sees it: the connection to the local cluster,
   the attributes of resource types, change notifications for them, and the last-error record. */
#pragma once

#ifdef __cplusplus
#include <cstdint>
#define KIVOAPI_EXTERN extern "C"
#else
#include <stdint.h>
#define KIVOAPI_EXTERN
#endif

#ifdef _WIN32
#define KIVOAPI_API KIVOAPI_EXTERN __declspec(dllimport)
#else
#define KIVOAPI_API KIVOAPI_EXTERN __attribute__((visibility("default")))
#endif

/* Object types. */
#define KIVO_OBJ_RESOURCE_TYPE 4

/* Event selector bits of KivoObjRegister: a value changed, an attribute was added, removed. */
#define KIVO_EVENT_ATTR_CHANGED 0x1
#define KIVO_EVENT_ATTR_ADDED 0x2
#define KIVO_EVENT_ATTR_REMOVED 0x4
#define KIVO_EVENT_ALL 0x7

/* Cluster error codes, the third word of the last-error record. */
#define KIVOAPI_E_NONE 0x00000000u
#define KIVOAPI_E_NOT_INITIALIZED 0x4B490001u /* KivoApiInit was not called, or KivoApiExit undid it */
#define KIVOAPI_E_INVALID_HANDLE 0x4B490002u  /* not a live cluster or registration handle */
#define KIVOAPI_E_INVALID_ARG 0x4B490003u     /* a null name or out-pointer, an unknown object type */
#define KIVOAPI_E_NOT_FOUND 0x4B490004u       /* no such resource type or attribute */
#define KIVOAPI_E_NO_MEMORY 0x4B490005u
#define KIVOAPI_E_INJECTED 0x4B4900FFu        /* default code of a failure set up by a test */

/* Records are built from pointer-sized slots where a slot holds a pointer and from 32-bit words
   otherwise. On a 32-bit system every slot is one 32-bit word, so "the third word" of a record and
   "the second word" of an element are exactly the fields named below; on a 64-bit system the
   pointers are 64 bits wide and naturally aligned. Readers use the field names, never offsets.

   An attribute record:  record->elements[0]->values[0] points to the first value, a 32-bit integer.
   Arrays of pointers end with a null pointer. */
typedef struct KivoAttrElement {
  const char* name;        /* slot 1: the attribute's name */
  int32_t** values;        /* slot 2: the attribute's values, a null-terminated array of pointers */
} KivoAttrElement;

typedef struct KivoAttrRecord {
  uint32_t version;           /* word 1: 1 */
  uint32_t elementCount;      /* word 2: number of elements */
  KivoAttrElement** elements; /* word 3: null-terminated array of element pointers */
} KivoAttrRecord;

/* The calling thread's last error: its second word is the status the failing call returned (or -1
   for a call that returns a handle), its third the cluster error code (KIVOAPI_E_...). */
typedef struct KivoApiError {
  uint32_t version;    /* word 1: 1 */
  int32_t status;      /* word 2 */
  uint32_t code;       /* word 3 */
  const char* call;    /* the name of the call that failed, "" when none did */
} KivoApiError;

typedef void* KivoClusterHandle;
typedef void* KivoRegistrationHandle;

/* A change callback: the registration, the event that happened (a KIVO_EVENT_ bit), the context
   given to KivoObjRegister, and the attribute record with the new value (null when there is none).
   The record belongs to the library and is valid only during the call. */
typedef int (*KivoObjCallback)(KivoRegistrationHandle registration, int event, void* context,
                               KivoAttrRecord* record);

/* Every call returns 0 on success and -1 on failure unless said otherwise; a failure sets the
   calling thread's last error. */
KIVOAPI_API int KivoApiInit(int flags, int reserved);
KIVOAPI_API int KivoApiExit(int reserved);
/* Returns the cluster handle, null on failure. */
KIVOAPI_API KivoClusterHandle KivoClusterOpenLocal(int nodeId, int flags);
KIVOAPI_API int KivoClusterClose(KivoClusterHandle cluster, int flags);
/* Reads one attribute of the object into a new record, freed with KivoFreeAttr. */
KIVOAPI_API int KivoObjGetAttribute(KivoClusterHandle cluster, int objectType, const char* objectName,
                                    const char* attributeName, int flags, KivoAttrRecord** record, int reserved);
/* Frees *record and leaves the pointer as it is; a null record is accepted. */
KIVOAPI_API int KivoFreeAttr(KivoAttrRecord** record);
/* Calls callback for the selected events of the attribute; returns the registration, null on failure. */
KIVOAPI_API KivoRegistrationHandle KivoObjRegister(KivoClusterHandle cluster, int objectType, const char* objectName,
                                                   const char* attributeName, int eventSelector,
                                                   KivoObjCallback callback, void* context);
KIVOAPI_API int KivoObjUnRegister(KivoRegistrationHandle registration, int flags);
/* The calling thread's last-error record, never null; it stays valid until KivoFreeError. */
KIVOAPI_API KivoApiError* KivoApiGetLastError(void);
/* Releases the last-error record and clears the calling thread's last error. */
KIVOAPI_API void KivoFreeError(void);
