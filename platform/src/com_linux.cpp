// COM runtime basics: the interface and class identifiers, each thread's apartment, the
// process-wide security setting, BSTRs and VARIANTs.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "faults.h"
#include "winplat/com.h"
#include "winplat/handles.h"

extern "C" {

// Keeps a small record of COM state for each thread and builds BSTRs by hand. CoInitializeEx joins
// the calling thread to an apartment and counts, CoUninitialize counts back down, and
// CoGetApartmentType and CoInitializeSecurity read the same record, so a thread must initialize
// before either succeeds. The string functions share one layout, in which the pointer handed out
// lies just past a length prefix. VariantClear builds on that by freeing strings through
// SysFreeString and giving up interfaces through Release.
const IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IWbemLocator = {
    0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
const IID IID_IWbemServices = {
    0x9556dc99, 0x828c, 0x11cf, {0xa3, 0x7e, 0x00, 0xaa, 0x00, 0x32, 0x40, 0xc7}};
const IID IID_IEnumWbemClassObject = {
    0x027947e1, 0xd731, 0x11ce, {0xa3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {
    0xdc12a681, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
const CLSID CLSID_WbemLocator = {
    0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

}  // extern "C"

namespace {

// The calling thread's apartment: which kind, and how many successful initializations are
// still to be balanced by CoUninitialize.
struct Apartment {
  bool joined = false;
  DWORD mode = COINIT_MULTITHREADED;
  ULONG count = 0;
  bool main = false;  // the process's main single-threaded apartment
};
// Thread-local, so it needs no lock, and a thread that initializes as multithreaded joins no other
// thread with it.
thread_local Apartment t_apartment;

// The first thread of the process to join a single-threaded apartment makes the main one
// (APTTYPE_MAINSTA); once it has left COM, the next such thread does.
std::atomic<bool> g_mainStaTaken{false};

// CoInitializeSecurity runs once per process; the setting stays for the life of the process.
std::atomic<bool> g_securitySet{false};

// The one bit that separates the modes: masking leaves COINIT_APARTMENTTHREADED or zero, which is
// COINIT_MULTITHREADED, so the other flags cannot cause a mode conflict.
constexpr DWORD kModeMask = COINIT_APARTMENTTHREADED;
constexpr DWORD kValidInitFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

// A BSTR's block: the byte length, then the characters and a terminator.
constexpr size_t kPrefix = sizeof(uint32_t);

}  // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  WINPLAT_INJECT("CoInitializeEx", static_cast<HRESULT>(GetLastError()));
  if (pvReserved || (dwCoInit & ~kValidInitFlags)) return E_INVALIDARG;
  DWORD mode = dwCoInit & kModeMask;
  Apartment& a = t_apartment;
  if (a.joined) {
    if (a.mode != mode) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.joined = true;
  a.mode = mode;
  a.count = 1;
  bool free = false;
  a.main = mode == COINIT_APARTMENTTHREADED && g_mainStaTaken.compare_exchange_strong(free, true);
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  Apartment& a = t_apartment;
  if (!a.joined) return;  // unbalanced: nothing to undo
  if (--a.count == 0) {
    if (a.main) g_mainStaTaken = false;
    a = Apartment{};
  }
}

HRESULT WINAPI CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier) {
  if (!pAptType || !pAptQualifier) return E_INVALIDARG;
  const Apartment& a = t_apartment;
  if (!a.joined) {
    *pAptType = APTTYPE_CURRENT;
    *pAptQualifier = APTTYPEQUALIFIER_NONE;
    return CO_E_NOTINITIALIZED;
  }
  *pAptType = a.mode != COINIT_APARTMENTTHREADED ? APTTYPE_MTA : a.main ? APTTYPE_MAINSTA : APTTYPE_STA;
  *pAptQualifier = APTTYPEQUALIFIER_NONE;
  return S_OK;
}

HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                    SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1, DWORD dwAuthnLevel,
                                    DWORD dwImpLevel, void* pAuthList, DWORD dwCapabilities, void* pReserved3) {
  WINPLAT_INJECT("CoInitializeSecurity", static_cast<HRESULT>(GetLastError()));
  if (!t_apartment.joined) return CO_E_NOTINITIALIZED;
  // The arguments are checked before the flag is touched, so a rejected call does not use up the
  // one setting the process gets.
  if (pReserved1 || pReserved3 || cAuthSvc < -1 || (cAuthSvc > 0 && !asAuthSvc) ||
      dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE)
    return E_INVALIDARG;
  bool expected = false;
  // The exchange is atomic, so of several threads racing here exactly one gets S_OK.
  if (!g_securitySet.compare_exchange_strong(expected, true)) return RPC_E_TOO_LATE;
  return S_OK;
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  size_t bytes = static_cast<size_t>(ui) * sizeof(OLECHAR);
  if (bytes > 0xFFFFFFF0u) return nullptr;  // the length prefix holds 32 bits
  auto* block = static_cast<BYTE*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  uint32_t prefix = static_cast<uint32_t>(bytes);
  // The prefix counts bytes without the terminator, so text with embedded nulls keeps its full
  // length.
  std::memcpy(block, &prefix, kPrefix);
  // This is not the address malloc returned, so the string must be released through SysFreeString,
  // which steps back over the prefix.
  auto* text = reinterpret_cast<BSTR>(block + kPrefix);
  if (strIn)
    std::wmemcpy(text, strIn, ui);
  else
    std::wmemset(text, L'\0', ui);
  text[ui] = L'\0';
  return text;
}

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
  // Null stays null, while an empty string gets a real block of length zero.
  if (!psz) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(std::wcslen(psz)));
}

void WINAPI SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(reinterpret_cast<BYTE*>(bstrString) - kPrefix);
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<BYTE*>(bstr) - kPrefix, kPrefix);
  return prefix;
}

UINT WINAPI SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

void WINAPI VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  // The old value is neither read nor released, so this suits raw memory; a variant that owns
  // something needs VariantClear.
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

HRESULT WINAPI VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  VARTYPE vt = pvarg->vt;
  // A by-reference variant only points at storage owned elsewhere, so nothing is released and just
  // the type is reset.
  if (!(vt & VT_BYREF)) {
    switch (vt) {
      case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2:
      case VT_UI4: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
      case VT_BOOL: case VT_ERROR: case VT_DECIMAL: case VT_HRESULT:
        break;
      case VT_BSTR:
        SysFreeString(pvarg->bstrVal);
        break;
      case VT_UNKNOWN:
        if (pvarg->punkVal) pvarg->punkVal->Release();
        break;
      case VT_DISPATCH:
        // The cast relies on an IDispatch beginning with the methods of IUnknown, Release among
        // them.
        if (pvarg->pdispVal) reinterpret_cast<IUnknown*>(pvarg->pdispVal)->Release();
        break;
      default:
        // Returns with the type unchanged, so the variant still describes what it holds.
        return DISP_E_BADVARTYPE;  // arrays and records are never made here
    }
  }
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

}  // extern "C"
