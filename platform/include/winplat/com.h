// COM for the agent's command-line queries: GUIDs, IUnknown, per-thread apartments, process
// security, BSTRs and VARIANTs, and the WMI client interfaces with the Win32_Process class.
// Interfaces keep the Windows method order, so their virtual tables have the Windows layout.
#pragma once

#include "winplat/security.h"
#include "winplat/types.h"

// ---- GUIDs -------------------------------------------------------------------------------------

typedef struct _GUID {
  // The fields take 4 + 2 + 2 + 8 = 16 bytes and leave no padding between them. Their order and
  // widths are part of the binary layout that callers share.
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
// These expand to const references, so an identifier is passed without a copy and an argument must
// be an object, not a pointer. REFCLSID may name IID because IID and CLSID are both typedefs of
// GUID.
#define REFGUID const GUID&
#define REFIID const IID&
#define REFCLSID const IID&

// Compares by value, never by address, so two separately defined copies of an identifier are
// equal. The integers come first because they usually settle the answer before the byte loop is
// needed.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
// One pair of operators serves GUID, IID and CLSID alike, since the typedefs create no new types.
// For the same reason the compiler cannot object when an IID is compared with a CLSID.
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// ---- Result codes ------------------------------------------------------------------------------

typedef LONG SCODE;
#ifndef E_UNEXPECTED
// The top bit of a result code marks failure, so with a signed 32-bit HRESULT these constants are
// negative. Each is guarded because another header may already have defined it.
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#endif
#ifndef E_INVALIDARG
// Codes of the form 0x8007xxxx wrap a Win32 error in their low 16 bits: 0x57 is 87,
// ERROR_INVALID_PARAMETER. E_OUTOFMEMORY is built the same way from 0x0E, which is 14.
#define E_INVALIDARG ((HRESULT)0x80070057)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005)
#endif
// From here on the codes have no #ifndef guard, so a differing definition in another header would
// clash with these.
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
#define RPC_E_TOO_LATE ((HRESULT)0x80010119)

// ---- Apartments, classes and security ----------------------------------------------------------

typedef enum tagCOINIT {
  // Bit 0x2 alone selects the threading mode; the other bits are options that may be combined with
  // it. COINIT_MULTITHREADED is 0, so it cannot be tested with &: 0x6 means apartment threaded
  // without DDE, and 0x4 means multithreaded without DDE.
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

typedef enum _APTTYPE {
  // The main single-threaded apartment has a value of its own, so code that asks whether a thread
  // is in an STA must accept both APTTYPE_STA (0) and APTTYPE_MAINSTA (3).
  APTTYPE_CURRENT = -1,
  APTTYPE_STA = 0,
  APTTYPE_MTA = 1,
  APTTYPE_NA = 2,
  APTTYPE_MAINSTA = 3
} APTTYPE;

typedef enum _APTTYPEQUALIFIER {
  // Qualifies the APTTYPE returned beside it and means little alone. These are consecutive values,
  // not bits, so compare them with == and do not combine them.
  APTTYPEQUALIFIER_NONE = 0,
  APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
  APTTYPEQUALIFIER_NA_ON_MTA = 2,
  APTTYPEQUALIFIER_NA_ON_STA = 3,
  APTTYPEQUALIFIER_NA_ON_IMPLICIT_MTA = 4,
  APTTYPEQUALIFIER_NA_ON_MAINSTA = 5,
  APTTYPEQUALIFIER_APPLICATION_STA = 6
} APTTYPEQUALIFIER;

typedef enum tagCLSCTX {
  // One bit for each place a class may run. A caller ORs together the places it accepts, so these
  // values must stay distinct powers of two.
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_INPROC_SERVER16 = 0x8,
  CLSCTX_REMOTE_SERVER = 0x10
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
// Comes to 0x1 | 0x2 | 0x4 | 0x10 = 0x17, which leaves out the 16-bit server bit 0x8.
// CLSCTX_SERVER is 0x15, the same set without the in-process handler.
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// From NONE (1) to PKT_PRIVACY (6) a higher number means stronger protection, so those can be
// compared by size. DEFAULT is 0 and stands outside that order: it leaves the choice to COM and is
// not the weakest level.
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6
// How far the server may act as the client, rising from ANONYMOUS to DELEGATE. As with the
// authentication levels, 0 asks for the default instead of naming the lowest level.
#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_ANONYMOUS 1
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define RPC_C_IMP_LEVEL_DELEGATE 4
#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
// For services the meaning of 0 is reversed compared with the levels above: 0 is NONE and all bits
// set is DEFAULT. Passing 0 as a service therefore turns authentication off instead of asking for
// the usual one.
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFF
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHZ_DEFAULT 0xffffffff

typedef enum tagEOLE_AUTHENTICATION_CAPABILITIES {
  // Bits that may be ORed together. EOAC_DEFAULT has a bit of its own, 0x800, so passing 0 means
  // no capabilities and is not the same as asking for the defaults.
  EOAC_NONE = 0x0,
  EOAC_MUTUAL_AUTH = 0x1,
  EOAC_SECURE_REFS = 0x2,
  EOAC_ACCESS_CONTROL = 0x4,
  EOAC_APPID = 0x8,
  EOAC_DYNAMIC = 0x10,
  EOAC_STATIC_CLOAKING = 0x20,
  EOAC_DYNAMIC_CLOAKING = 0x40,
  EOAC_ANY_AUTHORITY = 0x80,
  EOAC_MAKE_FULLSIC = 0x100,
  EOAC_REQUIRE_FULLSIC = 0x200,
  EOAC_AUTO_IMPERSONATE = 0x400,
  EOAC_DEFAULT = 0x800,
  EOAC_DISABLE_AAA = 0x1000,
  EOAC_NO_CUSTOM_MARSHAL = 0x2000
} EOLE_AUTHENTICATION_CAPABILITIES;

// ---- Text and values ---------------------------------------------------------------------------

typedef WCHAR OLECHAR;
// An ordinary terminated string without the length prefix of a BSTR. The compiler sees LPOLESTR
// and BSTR as the same type, so it will not notice one passed for the other.
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// A BSTR points at its characters; the 4 bytes before them hold the length in bytes, and a
// terminator follows them.
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef float FLOAT;
typedef double DOUBLE;
// Counts days from 30 December 1899, with the time of day as the fraction: 1.25 is 31 December
// 1899, 06:00. It is only a typedef of double, so the variant's type code is what tells a date
// from a number.
typedef double DATE;
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
// True is -1, all 16 bits set, and not 1. Test a value with != VARIANT_FALSE; comparing it with
// TRUE fails even for a true value.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
typedef void* RPC_AUTH_IDENTITY_HANDLE;

// Marker values, not addresses: they must be compared but never dereferenced. The cast through
// INT_PTR widens -1 to pointer size first, so that all bits of the pointer are set. They are
// distinct from null.
#define COLE_DEFAULT_PRINCIPAL ((OLECHAR*)(INT_PTR)-1)
#define COLE_DEFAULT_AUTHINFO ((void*)(INT_PTR)-1)

typedef struct tagSOLE_AUTHENTICATION_SERVICE {
  DWORD dwAuthnSvc;
  DWORD dwAuthzSvc;
  OLECHAR* pPrincipalName;
  HRESULT hr;
} SOLE_AUTHENTICATION_SERVICE, *PSOLE_AUTHENTICATION_SERVICE;

enum VARENUM {
  // VT_EMPTY says that no value was ever stored, VT_NULL that the value is known to be null. Code
  // that looks for a missing value usually has to accept both.
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_LPWSTR = 31,
  VT_RECORD = 36,
  // VT_ARRAY and VT_BYREF are modifier bits added to a base type: 0x2008 is an array of BSTRs and
  // 0x4003 a pointer to a LONG. A plain == VT_BSTR misses both forms.
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000
};

// Declared so that pointers to them can appear in VARIANT. IDispatch, IRecordInfo and tagSAFEARRAY
// stay incomplete in this header, so code that has only this header can pass such pointers on but
// not use what they point at.
struct IUnknown;
struct IDispatch;
struct IRecordInfo;
struct tagSAFEARRAY;
typedef struct tagSAFEARRAY SAFEARRAY;

typedef struct tagDEC {
  // In the VARIANT union this word lies over the type code, which is why it carries no part of the
  // number.
  WORD wReserved;
  // The power of ten that divides the 96-bit integer held in Hi32 and Lo64: 12345 with scale 2 is
  // 123.45. The sign is kept apart, so the integer itself is a magnitude.
  BYTE scale;
  BYTE sign;
  ULONG Hi32;
  ULONGLONG Lo64;
} DECIMAL;

// A tagged union: the type code says which member is live, and reading another one reinterprets
// its bytes. A plain struct copy duplicates a BSTR or interface pointer without a new string or
// reference, so only one of the two copies may then be cleared.
typedef struct tagVARIANT {
  union {
    struct {
      VARTYPE vt;
      // Together with the type code these words fill 8 bytes, so the value starts at offset 8,
      // aligned for pointers and 64-bit numbers.
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        // The members share storage, and writing a narrow one leaves the remaining bytes as they
        // were. After a store to iVal, reading lVal can pick up old data in its upper half, so
        // read the member that matches the type code.
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        // Owned by the variant when the type is plain VT_BSTR: VariantClear frees it, and whoever
        // keeps the text longer must copy it first. A null BSTR counts as an empty string by COM
        // convention.
        BSTR bstrVal;
        // Holds one counted reference. Taking the pointer out for use after VariantClear needs an
        // AddRef of its own.
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        // The pointer members from here to byref go with VT_BYREF and lead to storage that the
        // variant does not own. Clearing the variant does not free it, and it must outlive the
        // variant.
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        struct tagVARIANT* pvarVal;
        PVOID byref;
        // These complete the set with the signed char, the unsigned and the INT types. They
        // overlay the members above, so lVal and ulVal are the same four bytes read with and
        // without a sign.
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        // The largest arm of the inner union: two pointers. With 64-bit pointers it takes 16
        // bytes, which makes the whole VARIANT 8 + 16 = 24 bytes.
        struct {
          PVOID pvRecord;
          IRecordInfo* pRecInfo;
        };
      };
    };
    // Covers the type code as well as the value, unlike the other members. Store the decimal first
    // and set VT_DECIMAL afterwards, since assigning decVal overwrites the type code with
    // wReserved.
    DECIMAL decVal;
  };
} VARIANT, *LPVARIANT, VARIANTARG, *LPVARIANTARG;

// These take a pointer to a VARIANT and expand to a bare member access that can also be assigned
// to. They do not check the type: V_BSTR on a VT_NULL value yields whatever bytes are there, so
// test V_VT first.
#define V_VT(v) ((v)->vt)
#define V_BSTR(v) ((v)->bstrVal)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_UNKNOWN(v) ((v)->punkVal)

// ---- IUnknown ----------------------------------------------------------------------------------

struct IUnknown {
  // Asks the object for another of its interfaces. On success the pointer written to ppvObject
  // carries a reference that the caller must release, independently of the pointer the call was
  // made through.
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  // The returned count is good for diagnostics only, because other threads may change it before
  // the caller looks.
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  // The way to give up an interface pointer, which must not be used afterwards. There is no
  // virtual destructor: declaring one would add entries to the virtual table and shift the methods
  // of the interfaces derived from this one.
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

// ---- WMI ---------------------------------------------------------------------------------------

typedef LONG CIMTYPE;

typedef enum tag_CIMTYPE_ENUMERATION {
  // Apart from CIM_ILLEGAL, the values up to 21 and the array bit equal the VT_ codes of the
  // matching types, for example CIM_STRING and VT_BSTR (8). DATETIME, REFERENCE and CHAR16 (101 to
  // 103) have no such twin, so a CIM type cannot simply be used as a variant type.
  CIM_ILLEGAL = 0xfff,
  CIM_EMPTY = 0,
  CIM_SINT8 = 16,
  CIM_UINT8 = 17,
  CIM_SINT16 = 2,
  CIM_UINT16 = 18,
  CIM_SINT32 = 3,
  CIM_UINT32 = 19,
  CIM_SINT64 = 20,
  CIM_UINT64 = 21,
  CIM_REAL32 = 4,
  CIM_REAL64 = 5,
  CIM_BOOLEAN = 11,
  CIM_STRING = 8,
  CIM_DATETIME = 101,
  CIM_REFERENCE = 102,
  CIM_CHAR16 = 103,
  CIM_OBJECT = 13,
  CIM_FLAG_ARRAY = 0x2000
} CIMTYPE_ENUMERATION;

typedef enum tag_WBEM_GENERIC_FLAG_TYPE {
  // Names with the value 0 spell out the default and cannot be tested with &. A usual choice for a
  // query is RETURN_IMMEDIATELY | FORWARD_ONLY = 0x30. WBEM_RETURN_IMMEDIATELY is a second name
  // for the same bit 0x10.
  WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
  WBEM_FLAG_RETURN_WBEM_COMPLETE = 0,
  WBEM_FLAG_BIDIRECTIONAL = 0,
  WBEM_FLAG_FORWARD_ONLY = 0x20,
  WBEM_FLAG_NO_ERROR_OBJECT = 0x40,
  WBEM_FLAG_RETURN_ERROR_OBJECT = 0,
  WBEM_FLAG_SEND_STATUS = 0x80,
  WBEM_FLAG_DONT_SEND_STATUS = 0,
  WBEM_FLAG_ENSURE_LOCATABLE = 0x100,
  WBEM_FLAG_DIRECT_READ = 0x200,
  WBEM_FLAG_SEND_ONLY_SELECTED = 0,
  WBEM_RETURN_WHEN_COMPLETE = 0,
  WBEM_RETURN_IMMEDIATELY = 0x10,
  WBEM_MASK_RESERVED_FLAGS = 0x1f000,
  WBEM_FLAG_USE_AMENDED_QUALIFIERS = 0x20000,
  WBEM_FLAG_STRONG_VALIDATION = 0x100000
} WBEM_GENERIC_FLAG_TYPE;

// The timeout parameters are LONG, so WBEM_INFINITE arrives there as -1 when LONG has 32 bits.
// Other timeouts are in milliseconds.
typedef enum tag_WBEM_TIMEOUT_TYPE { WBEM_NO_WAIT = 0, WBEM_INFINITE = 0xffffffff } WBEM_TIMEOUT_TYPE;

typedef enum tag_WBEM_CONNECT_OPTIONS {
  // These reuse bits of the generic flags: 0x80 is also WBEM_FLAG_SEND_STATUS. They are meant for
  // the lSecurityFlags argument of ConnectServer, and the compiler will not stop them from being
  // passed elsewhere.
  WBEM_FLAG_CONNECT_REPOSITORY_ONLY = 0x40,
  WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80,
  WBEM_FLAG_CONNECT_PROVIDERS = 0x100
} WBEM_CONNECT_OPTIONS;

typedef enum tag_WBEM_FLAVOR_TYPE {
  // Several fields packed into one number: propagation in bits 0 to 3, permission in bit 4, origin
  // in bits 5 and 6, amended in bit 7. Apply the mask before comparing: 0x33 & 0x60 = 0x20 says
  // propagated, and 0x33 & 0x10 = 0x10 says not overridable.
  WBEM_FLAVOR_DONT_PROPAGATE = 0,
  WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE = 0x1,
  WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS = 0x2,
  WBEM_FLAVOR_MASK_PROPAGATION = 0xf,
  WBEM_FLAVOR_OVERRIDABLE = 0,
  WBEM_FLAVOR_NOT_OVERRIDABLE = 0x10,
  WBEM_FLAVOR_MASK_PERMISSIONS = 0x10,
  WBEM_FLAVOR_ORIGIN_LOCAL = 0,
  WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20,
  WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40,
  WBEM_FLAVOR_MASK_ORIGIN = 0x60,
  WBEM_FLAVOR_NOT_AMENDED = 0,
  WBEM_FLAVOR_AMENDED = 0x80,
  WBEM_FLAVOR_MASK_AMENDED = 0x80
} WBEM_FLAVOR_TYPE;

typedef enum tag_WBEMSTATUS {
  // The WBEM_S_ codes have the top bit clear, so SUCCEEDED accepts them all, including FALSE,
  // TIMEDOUT and NO_MORE_DATA. A loop that tests only for failure would go on after the last
  // object; compare with the exact code where the difference matters.
  WBEM_NO_ERROR = 0,
  WBEM_S_NO_ERROR = 0,
  WBEM_S_SAME = 0,
  WBEM_S_FALSE = 1,
  WBEM_S_ALREADY_EXISTS = 0x40001,
  WBEM_S_RESET_TO_DEFAULT = 0x40002,
  WBEM_S_DIFFERENT = 0x40003,
  WBEM_S_TIMEDOUT = 0x40004,
  WBEM_S_NO_MORE_DATA = 0x40005,
  WBEM_S_OPERATION_CANCELLED = 0x40006,
  WBEM_S_PENDING = 0x40007,
  WBEM_S_DUPLICATE_OBJECTS = 0x40008,
  WBEM_S_ACCESS_DENIED = 0x40009,
  WBEM_S_PARTIAL_RESULTS = 0x40010,
  // From here the top bit is set and the constants exceed the range of a signed 32-bit HRESULT.
  // Comparing with == still works through conversion to unsigned, but a case label in a switch
  // over such an HRESULT needs a cast.
  WBEM_E_FAILED = 0x80041001,
  WBEM_E_NOT_FOUND = 0x80041002,
  WBEM_E_ACCESS_DENIED = 0x80041003,
  WBEM_E_PROVIDER_FAILURE = 0x80041004,
  WBEM_E_TYPE_MISMATCH = 0x80041005,
  // WMI has its own codes beside the general COM ones: this is 0x80041006, while E_OUTOFMEMORY is
  // 0x8007000E. A test for one does not catch the other.
  WBEM_E_OUT_OF_MEMORY = 0x80041006,
  WBEM_E_INVALID_CONTEXT = 0x80041007,
  WBEM_E_INVALID_PARAMETER = 0x80041008,
  WBEM_E_NOT_AVAILABLE = 0x80041009,
  WBEM_E_CRITICAL_ERROR = 0x8004100a,
  WBEM_E_INVALID_STREAM = 0x8004100b,
  WBEM_E_NOT_SUPPORTED = 0x8004100c,
  WBEM_E_INVALID_SUPERCLASS = 0x8004100d,
  WBEM_E_INVALID_NAMESPACE = 0x8004100e,
  WBEM_E_INVALID_OBJECT = 0x8004100f,
  WBEM_E_INVALID_CLASS = 0x80041010,
  WBEM_E_PROVIDER_NOT_FOUND = 0x80041011,
  WBEM_E_INVALID_PROVIDER_REGISTRATION = 0x80041012,
  WBEM_E_PROVIDER_LOAD_FAILURE = 0x80041013,
  WBEM_E_INITIALIZATION_FAILURE = 0x80041014,
  WBEM_E_TRANSPORT_FAILURE = 0x80041015,
  WBEM_E_INVALID_OPERATION = 0x80041016,
  WBEM_E_INVALID_QUERY = 0x80041017,
  WBEM_E_INVALID_QUERY_TYPE = 0x80041018,
  WBEM_E_ALREADY_EXISTS = 0x80041019,
  WBEM_E_OVERRIDE_NOT_ALLOWED = 0x8004101a,
  WBEM_E_PROPAGATED_QUALIFIER = 0x8004101b,
  WBEM_E_PROPAGATED_PROPERTY = 0x8004101c,
  WBEM_E_UNEXPECTED = 0x8004101d,
  WBEM_E_ILLEGAL_OPERATION = 0x8004101e,
  WBEM_E_CANNOT_BE_KEY = 0x8004101f,
  WBEM_E_INCOMPLETE_CLASS = 0x80041020,
  WBEM_E_INVALID_SYNTAX = 0x80041021,
  WBEM_E_NONDECORATED_OBJECT = 0x80041022,
  WBEM_E_READ_ONLY = 0x80041023,
  WBEM_E_PROVIDER_NOT_CAPABLE = 0x80041024,
  WBEM_E_CLASS_HAS_CHILDREN = 0x80041025,
  WBEM_E_CLASS_HAS_INSTANCES = 0x80041026,
  WBEM_E_QUERY_NOT_IMPLEMENTED = 0x80041027,
  WBEM_E_ILLEGAL_NULL = 0x80041028,
  WBEM_E_INVALID_QUALIFIER_TYPE = 0x80041029,
  WBEM_E_INVALID_PROPERTY_TYPE = 0x8004102a,
  WBEM_E_VALUE_OUT_OF_RANGE = 0x8004102b,
  WBEM_E_CANNOT_BE_SINGLETON = 0x8004102c,
  WBEM_E_INVALID_CIM_TYPE = 0x8004102d,
  WBEM_E_INVALID_METHOD = 0x8004102e,
  WBEM_E_INVALID_METHOD_PARAMETERS = 0x8004102f,
  // The numbering jumps from 0x2f to 0x64 here, so the error codes cannot index a contiguous
  // table. On Windows this one reports a user name or password given for a local connection.
  WBEM_E_LOCAL_CREDENTIALS = 0x80041064
} WBEMSTATUS;

// Named only so that the method signatures below compile. The context, qualifier set, call result
// and sink types stay incomplete in this header, so only pointers to them can be passed.
struct IWbemContext;
struct IWbemQualifierSet;
struct IWbemCallResult;
struct IWbemObjectSink;
struct IWbemServices;

// One instance of a class; here a Win32_Process instance with the properties CommandLine,
// ExecutablePath, Name, ProcessId, ParentProcessId and __CLASS.
struct IWbemClassObject : public IUnknown {
  // Follows the three IUnknown methods and so takes slot 3 of the virtual table, counted from 0,
  // with Get in slot 4. Removing or reordering a method here, even an unused one, would send
  // callers of the later slots to the wrong function.
  virtual HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** ppQualSet) = 0;
  // On success pVal owns its value, so the caller clears it with VariantClear before using it
  // again. A property may have no value, so check for VT_NULL before reading bstrVal.
  virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                                        LONG* plFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) = 0;
  // Delivers the names as a SAFEARRAY, for which this header declares neither the layout nor any
  // access functions.
  virtual HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                                             SAFEARRAY** pNames) = 0;
  // Opens a walk over the properties, which continues with Next and closes with EndEnumeration.
  // The position is kept in the object, so two walks over one object at a time would disturb each
  // other.
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lEnumFlags) = 0;
  // Hands out one property for each call; the name and the value then belong to the caller, who
  // frees them with SysFreeString and VariantClear. By the WMI convention the end is
  // WBEM_S_NO_MORE_DATA, a success code, and not the WBEM_S_FALSE of the query enumerator.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                                         LONG* plFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectText(LONG lFlags, BSTR* pstrObjectText) = 0;
  virtual HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG lFlags, IWbemClassObject** ppNewClass) = 0;
  virtual HRESULT STDMETHODCALLTYPE SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
  // Both answers are success codes, WBEM_S_SAME (0) and WBEM_S_DIFFERENT (0x40003), so SUCCEEDED
  // does not tell whether the objects match.
  virtual HRESULT STDMETHODCALLTYPE CompareTo(LONG lFlags, IWbemClassObject* pCompareTo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) = 0;
  virtual HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR strAncestor) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                                              IWbemClassObject** ppOutSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject* pInSignature,
                                              IWbemClassObject* pOutSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR wszName) = 0;
  // The same begin, next, end protocol as for properties, but over methods.
  virtual HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG lEnumFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE NextMethod(LONG lFlags, BSTR* pstrName, IWbemClassObject** ppInSignature,
                                               IWbemClassObject** ppOutSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndMethodEnumeration() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR wszMethod, IWbemQualifierSet** ppQualSet) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR wszMethodName, BSTR* pstrClassName) = 0;
};

// The result of a query. Next delivers the matching process as it is at the time of the call;
// WBEM_S_FALSE with fewer objects than asked for marks the end.
struct IEnumWbemClassObject : public IUnknown {
  // Goes back to the first object. On Windows an enumerator created with WBEM_FLAG_FORWARD_ONLY
  // cannot be rewound, so such a query has to be run again.
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  // apObjects must have room for uCount pointers, and puReturned tells how many were filled; each
  // of those must be released. Asking for 2 when one process matches gives WBEM_S_FALSE with a
  // count of 1, and that object is still valid, so go by the count and not by the code alone.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                         ULONG* puReturned) = 0;
  virtual HRESULT STDMETHODCALLTYPE NextAsync(ULONG uCount, IWbemObjectSink* pSink) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(LONG lTimeout, ULONG nCount) = 0;
};

// A connection to a namespace. ExecQuery runs one query only: WQL
// "SELECT * FROM Win32_Process WHERE ProcessId = <decimal>" (keywords and names in any case);
// any other text fails with WBEM_E_INVALID_QUERY, another language with WBEM_E_INVALID_QUERY_TYPE.
struct IWbemServices : public IUnknown {
  // const BSTR makes the pointer constant, not the characters, because BSTR is a typedef of a
  // pointer. A wide string literal therefore does not fit; pass a string from SysAllocString,
  // which also has the length prefix.
  virtual HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                                                  IWbemServices** ppWorkingNamespace,
                                                  IWbemCallResult** ppResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                              IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
  // The Async forms take a sink in place of the pointer through which the plain forms return their
  // result. The sink type is incomplete in this header, so it cannot be implemented from here.
  virtual HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                   IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                             IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                                  IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                                IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                                    IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                                         IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                                IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                   IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                        IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                                       IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                                            IWbemObjectSink* pResponseHandler) = 0;
  // The language comes before the query text; both are BSTRs, so swapping them compiles. Success
  // means only that the query was accepted: when no process matches, that shows in Next, which
  // then delivers no object. The enumerator returned must be released.
  virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                              IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                                   IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery,
                                                          LONG lFlags, IWbemContext* pCtx,
                                                          IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                                               LONG lFlags, IWbemContext* pCtx,
                                                               IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                               IWbemContext* pCtx, IWbemClassObject* pInParams,
                                               IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                                    IWbemContext* pCtx, IWbemClassObject* pInParams,
                                                    IWbemObjectSink* pResponseHandler) = 0;
};

// The entry to WMI. ConnectServer knows the local namespace ROOT\CIMV2 (any case, '\' or '/',
// optionally after "\\.\"); others fail with WBEM_E_INVALID_NAMESPACE.
struct IWbemLocator : public IUnknown {
  // Usually the step between CoCreateInstance, which supplies the locator, and ExecQuery on the
  // services pointer returned here. On Windows a null user and password stand for the caller's own
  // identity, the form a local connection needs. The services pointer carries its own reference,
  // so the locator may be released first.
  virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                                  const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags,
                                                  const BSTR strAuthority, IWbemContext* pCtx,
                                                  IWbemServices** ppNamespace) = 0;
};

// Declarations only: the values live in the library, so a program using them must link to it. They
// are passed by reference and told apart by their contents.
WINPLAT_API const IID IID_IUnknown;
WINPLAT_API const IID IID_IWbemLocator;
WINPLAT_API const IID IID_IWbemServices;
WINPLAT_API const IID IID_IEnumWbemClassObject;
WINPLAT_API const IID IID_IWbemClassObject;
// Names the class to create, while IID_IWbemLocator names the interface wanted from it.
// CoCreateInstance takes both, and since they have the same type, exchanging them is not caught by
// the compiler.
WINPLAT_API const CLSID CLSID_WbemLocator;

// ---- Functions ---------------------------------------------------------------------------------

// Joins the calling thread to an apartment. A repeated call in the same mode gives S_FALSE and
// must be balanced by CoUninitialize like the first; a call in the other mode fails with
// RPC_E_CHANGED_MODE and leaves the thread as it was.
WINPLAT_API HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// The older form, which joins a single-threaded apartment. On a thread that is already
// multithreaded it therefore fails with RPC_E_CHANGED_MODE, just as CoInitializeEx does with
// COINIT_APARTMENTTHREADED.
WINPLAT_API HRESULT WINAPI CoInitialize(LPVOID pvReserved);
// Call once for each successful initialisation on the same thread, S_FALSE included, but not for
// one that failed. Two successes and one RPC_E_CHANGED_MODE need two calls. Release interface
// pointers before the last one.
WINPLAT_API void WINAPI CoUninitialize(void);
// The calling thread's apartment; CO_E_NOTINITIALIZED when it has joined none.
WINPLAT_API HRESULT WINAPI CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier);
// Once per process, from a thread that has joined an apartment; a second call gives
// RPC_E_TOO_LATE. The setting outlives the apartment of the thread that made it.
WINPLAT_API HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                                SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1,
                                                DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                                                DWORD dwCapabilities, void* pReserved3);
// The one class here is CLSID_WbemLocator, in process; any other gives REGDB_E_CLASSNOTREG.
WINPLAT_API HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                            LPVOID* ppv);
// Sets the security of a WMI proxy (services or enumerator); E_NOINTERFACE for objects that are
// no proxies.
WINPLAT_API HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                                             OLECHAR* pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                             RPC_AUTH_IDENTITY_HANDLE pAuthInfo, DWORD dwCapabilities);

// Copies the text up to its terminator into a new BSTR, which the caller frees with SysFreeString
// unless a VARIANT takes it over. A null result for a non-null argument means that memory ran out.
WINPLAT_API BSTR WINAPI SysAllocString(const OLECHAR* psz);
// The length counts characters, not bytes, and excludes the terminator, which is added. The text
// may contain NUL characters, which SysAllocString would take as its end.
WINPLAT_API BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// The allocation begins before the address a BSTR holds, so a pointer from another allocator or
// into the middle of a string must not be passed. Do not free a string that a VARIANT still holds,
// or VariantClear will free it again.
WINPLAT_API void WINAPI SysFreeString(BSTR bstrString);
// Taken from the length prefix, so embedded NULs count and the argument must be a real BSTR. With
// two-byte characters "abc" gives 3 here and 6 from SysStringByteLen.
WINPLAT_API UINT WINAPI SysStringLen(BSTR pbstr);
WINPLAT_API UINT WINAPI SysStringByteLen(BSTR bstr);
// Marks raw memory as VT_EMPTY without looking at what was there. Use it before the first
// VariantClear or Get; on a variant that already owns a value it would leak that value.
WINPLAT_API void WINAPI VariantInit(VARIANTARG* pvarg);
// Frees what the value owns (a BSTR, an interface reference) and leaves it VT_EMPTY.
WINPLAT_API HRESULT WINAPI VariantClear(VARIANTARG* pvarg);
