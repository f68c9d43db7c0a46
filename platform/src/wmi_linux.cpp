// The WMI client over /proc: the locator, the ROOT\CIMV2 connection, the one Win32_Process query
// by process identifier, its enumerator and the process instances it delivers.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "paths.h"
#include "proc_files.h"
#include "process.h"
#include "winplat/com.h"
#include "winplat/handles.h"
#include "winplat/text.h"

namespace winplat {
namespace {

// ---- Reference counting ------------------------------------------------------------------------

// Base of every object handed out here: IUnknown for the one interface `I` it implements.
template <typename I>
class ComObject : public I {
 public:
  // Each object answers for exactly two identifiers, IUnknown and the one its class names through
  // OwnIid. Both yield the same pointer, so a caller may compare IUnknown pointers to tell whether
  // two interfaces belong to one object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, OwnIid())) {
      // The pointer handed out carries its own reference, which the caller gives back with
      // Release.
      AddRef();
      *ppvObject = static_cast<I*>(this);
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because Destroy ends the object's life: after it, neither
    // references_ nor another member may be touched. The atomic decrement lets just one of several
    // releasing threads see 0, so Destroy runs once.
    ULONG left = --references_;
    if (left == 0) Destroy();
    return left;
  }
 protected:
  // Protected, so that code holding a ComObject pointer cannot delete it directly and has to go
  // through Release.
  virtual ~ComObject() = default;
  virtual const IID& OwnIid() const = 0;
  // Called by Release when the last reference goes. The derived classes here are created with new
  // and answer with delete this, so none of them may live on the stack or as a member.
  virtual void Destroy() = 0;

 private:
  // Starts at 1: the reference of whoever called new. Next, ExecQuery and ConnectServer pass that
  // one on to their caller without an AddRef, while CoCreateInstance drops it after QueryInterface
  // has added another.
  std::atomic<ULONG> references_{1};
};

// Marks the objects that on Windows stand for the WMI service across a process boundary (the
// services and the enumerator), whose security CoSetProxyBlanket may set. Here nothing crosses a
// process boundary, so the levels are checked but not kept.
class ProxyMark {
 public:
  // The mark carries no data; being a base of the object is all it says. A new class whose
  // security callers should be able to set has to inherit it, or CoSetProxyBlanket answers
  // E_NOINTERFACE.
  virtual ~ProxyMark() = default;
};

// Narrow-free comparison helpers for the wide texts of queries and names.
bool EqualsNoCase(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

// Caller-given texts may be real BSTRs or plain wide literals cast to BSTR: read up to the
// terminator, never through the length prefix.
std::wstring TextOf(const BSTR text) { return text ? std::wstring(text) : std::wstring(); }

// ---- Process instances -------------------------------------------------------------------------

// Quotes one argument the way the Windows argument rules read it back: inside quotes when it
// holds a blank or is empty, with backslashes before a quote doubled and quotes escaped.
std::string QuoteArgument(const std::string& arg) {
  // An empty argument needs the quotes, or it would vanish between two blanks of the joined line.
  // A quote character alone does not call for surrounding quotes, only for escaping.
  bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  bool escapes = arg.find('"') != std::string::npos;
  if (!quote && !escapes) return arg;
  std::string out;
  if (quote) out += '"';
  // Backslashes are held back until the next character is known, since they are doubled only in
  // front of a quote. C:\dir\file therefore passes through unchanged.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // The held backslashes are doubled and one more escapes the quote itself: one backslash before
    // a quote becomes three, and a quote with none before it gets one.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

// /proc/PID/cmdline: the arguments joined by single blanks; nullopt when there are none (kernel
// threads, zombies) or the file cannot be read.
std::optional<std::wstring> ReadCommandLine(pid_t pid) {
  std::vector<std::string> arguments;
  if (!ReadCmdline(pid, &arguments)) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += QuoteArgument(arguments[i]);
  }
  return text::Widen(joined);
}

// What a Win32_Process instance holds, read from /proc when the enumerator delivers it.
struct ProcessSnapshot {
  DWORD pid = 0;
  DWORD parentPid = 0;
  std::wstring name;
  // Absent differs from empty here: a missing value reaches the caller as VT_NULL, an empty one as
  // an empty string.
  std::optional<std::wstring> commandLine;
  std::optional<std::wstring> executablePath;
};

// Gathers the instance from several separate reads, framed by two looks at the start time: the one
// in the stat line at the beginning and a fresh one at the end. Yields nullopt when the process is
// gone or the two differ.
std::optional<ProcessSnapshot> SnapshotProcess(DWORD pid) {
  ProcessSnapshot s;
  s.pid = pid;
  if (pid == 0) {  // the idle pseudo-process, as the process walk reports it
    // Nothing is read from /proc for identifier 0, so the parent stays 0 and the command line and
    // path stay absent.
    s.name = L"System Idle Process";
    return s;
  }
  ProcStat stat;
  // The stat line comes first because its start time is the reference for the check at the end,
  // and its state decides which of the other reads are tried.
  if (!ReadProcStat(static_cast<pid_t>(pid), &stat)) return std::nullopt;
  s.parentPid = static_cast<DWORD>(stat.ppid);
  std::string exe;
  DWORD error = 0;
  // A zombie no longer has an executable or a command line, so neither is asked for. The link can
  // be missing for a living process too, as with kernel threads; the name then comes from the stat
  // line, which Linux cuts to 15 characters, and the path stays absent.
  if (stat.state != 'Z' && ReadExeLink(static_cast<pid_t>(pid), &exe, &error)) {
    s.executablePath = text::Widen(exe);
    size_t slash = exe.rfind('/');
    s.name = text::Widen(slash == std::string::npos ? exe : exe.substr(slash + 1));
  } else {
    s.name = text::Widen(stat.comm);
  }
  if (stat.state != 'Z') s.commandLine = ReadCommandLine(static_cast<pid_t>(pid));
  // A process may have ended between the reads; an instance taken from a recycled identifier
  // would describe another process.
  auto again = ProcessStartTime(static_cast<pid_t>(pid));
  // This has to remain the last read, since anything read after it would not be covered. If the
  // stat line said 8841 and the second look says 9120, the identifier has passed to a newer
  // process and the whole instance is discarded.
  if (!again || *again != stat.startTime) return std::nullopt;
  return s;
}

// Puts a fresh BSTR copy or VT_NULL into the value. A failed allocation leaves VT_BSTR with a null
// pointer, which the caller has to check for; Get does so once for all its string properties.
void SetString(VARIANT* value, const std::optional<std::wstring>& text) {
  if (text) {
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
  } else {
    value->vt = VT_NULL;
  }
}

// One process as it was when the enumerator delivered it. Get answers from the stored snapshot and
// never goes back to /proc, so the values stay consistent with each other even after the process
// has ended.
class ProcessInstance final : public ComObject<IWbemClassObject> {
 public:
  explicit ProcessInstance(ProcessSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

  // Builds the answer in a local value and writes the caller's outputs only once nothing can fail
  // any more, so a failed call leaves them untouched. Property names match in any case.
  HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                                LONG* plFlavor) override {
    WINPLAT_INJECT("IWbemClassObject::Get", static_cast<HRESULT>(GetLastError()));
    if (!wszName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    std::wstring name(wszName);
    VARIANT value;
    VariantInit(&value);
    CIMTYPE type = CIM_STRING;
    LONG flavor = WBEM_FLAVOR_ORIGIN_PROPAGATED;
    if (EqualsNoCase(name, L"CommandLine")) {
      // Success does not mean there is text: an absent command line gives VT_NULL with
      // WBEM_S_NO_ERROR and type CIM_STRING, so callers must look at vt before using bstrVal.
      SetString(&value, snapshot_.commandLine);
    } else if (EqualsNoCase(name, L"ExecutablePath")) {
      SetString(&value, snapshot_.executablePath);
    } else if (EqualsNoCase(name, L"Name") || EqualsNoCase(name, L"Caption")) {
      SetString(&value, snapshot_.name);
    } else if (EqualsNoCase(name, L"ProcessId") || EqualsNoCase(name, L"ParentProcessId")) {
      // WMI hands uint32 properties out as VT_I4.
      value.vt = VT_I4;
      // The bits are kept, not the sign: an identifier above 0x7FFFFFFF would show as a negative
      // lVal, and a caller gets it back by casting to an unsigned type.
      value.lVal = static_cast<LONG>(EqualsNoCase(name, L"ProcessId") ? snapshot_.pid : snapshot_.parentPid);
      type = CIM_UINT32;
    } else if (EqualsNoCase(name, L"Handle")) {
      // The key property is the identifier as decimal text: process 4242 has ProcessId as the
      // number 4242 and Handle as the string "4242".
      SetString(&value, std::to_wstring(snapshot_.pid));
    } else if (EqualsNoCase(name, L"__CLASS")) {
      SetString(&value, std::wstring(L"Win32_Process"));
      flavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
    } else {
      // No branch has stored anything in the value at this point, so there is nothing to free.
      return WBEM_E_NOT_FOUND;
    }
    // An empty text still gets a BSTR of its own, so a null pointer here can only mean that the
    // allocation failed.
    if (value.vt == VT_BSTR && !value.bstrVal) return WBEM_E_OUT_OF_MEMORY;
    if (pType) *pType = type;
    if (plFlavor) *plFlavor = flavor;
    // Each of the three outputs is optional. With pVal given, the string passes to the caller, who
    // frees it with VariantClear; the former content of *pVal is overwritten, not released.
    // Without pVal the string is freed here.
    if (pVal)
      *pVal = value;
    else
      VariantClear(&value);
    return WBEM_S_NO_ERROR;
  }

  // Reading by name through Get is the only access offered. The remaining methods exist because
  // the interface demands them; they report E_NOTIMPL and leave their output parameters unwritten.
  HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }

 protected:
  const IID& OwnIid() const override { return IID_IWbemClassObject; }
  void Destroy() override { delete this; }

 private:
  ProcessSnapshot snapshot_;
};

// ---- The query ---------------------------------------------------------------------------------

// Tokens of the one supported query: words, a signed decimal number, '*' and '='.
struct QueryToken {
  enum Kind { Word, Number, Star, Equals } kind;
  std::wstring text;
};

// Splits by character class alone, so blanks between tokens are optional: ProcessId=12 and
// ProcessId = 12 give the same three tokens. Any other character, quotes included, fails the
// query, and tokens may then be partly filled.
bool Tokenize(const std::wstring& query, std::vector<QueryToken>* tokens) {
  size_t i = 0;
  while (i < query.size()) {
    wchar_t c = query[i];
    if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
      ++i;
    } else if (c == L'*' || c == L'=') {
      tokens->push_back({c == L'*' ? QueryToken::Star : QueryToken::Equals, std::wstring(1, c)});
      ++i;
    } else if ((c >= L'0' && c <= L'9') || c == L'-' || c == L'+') {
      size_t start = i++;
      while (i < query.size() && query[i] >= L'0' && query[i] <= L'9') ++i;
      // A sign needs at least one digit directly after it, so "- 5" is refused. ParseProcessQuery
      // relies on this when it reads the digits without checking that there are some.
      if (i == start + 1 && (c == L'-' || c == L'+')) return false;
      tokens->push_back({QueryToken::Number, query.substr(start, i - start)});
    } else if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_') {
      size_t start = i++;
      // Digits may continue a word but not begin one: Win32_Process is one word, while 12abc
      // becomes a number and a word, which makes the query one token too long.
      while (i < query.size() && ((query[i] >= L'A' && query[i] <= L'Z') || (query[i] >= L'a' && query[i] <= L'z') ||
                                  (query[i] >= L'0' && query[i] <= L'9') || query[i] == L'_'))
        ++i;
      tokens->push_back({QueryToken::Word, query.substr(start, i - start)});
    } else {
      return false;
    }
  }
  return true;
}

// Parses "SELECT * FROM Win32_Process WHERE ProcessId = N". *pid receives the identifier, or
// nullopt for a number no process can have (negative or beyond 32 bits), which matches nothing.
bool ParseProcessQuery(const std::wstring& query, std::optional<DWORD>* pid) {
  std::vector<QueryToken> t;
  // The exact count comes first, so the fixed indexes 0 to 7 below are valid. It also refuses
  // further conditions or a trailing clause.
  if (!Tokenize(query, &t) || t.size() != 8) return false;
  auto word = [&](size_t i, const wchar_t* w) { return t[i].kind == QueryToken::Word && EqualsNoCase(t[i].text, w); };
  if (!word(0, L"SELECT") || t[1].kind != QueryToken::Star || !word(2, L"FROM") || !word(3, L"Win32_Process") ||
      !word(4, L"WHERE") || !word(5, L"ProcessId") || t[6].kind != QueryToken::Equals ||
      t[7].kind != QueryToken::Number)
    return false;
  const std::wstring& number = t[7].text;
  bool negative = number[0] == L'-';
  size_t digits = (number[0] == L'-' || number[0] == L'+') ? 1 : 0;
  uint64_t value = 0;
  bool tooLarge = false;
  // The limit is tested after each digit, so value is at most 0xFFFFFFFF before the next
  // multiplication and cannot wrap in 64 bits, however long the number is. 4294967295 is accepted,
  // 4294967296 stops the loop.
  for (size_t i = digits; i < number.size(); ++i) {
    value = value * 10 + static_cast<uint64_t>(number[i] - L'0');
    if (value > 0xFFFFFFFFull) {
      tooLarge = true;
      break;
    }
  }
  // Minus zero counts as 0 and asks for the idle pseudo-process; -1 matches nothing. Both are
  // well-formed queries, so the function still returns true and ExecQuery succeeds.
  if ((negative && value != 0) || tooLarge)
    *pid = std::nullopt;
  else
    *pid = static_cast<DWORD>(value);
  return true;
}

// A result set of at most one process. It keeps only the identifier asked for, and done_ records
// whether the pass has been used up; the process itself is looked at in Next.
class ProcessEnumerator final : public ComObject<IEnumWbemClassObject>, public ProxyMark {
 public:
  ProcessEnumerator(std::optional<DWORD> pid, bool forwardOnly) : pid_(pid), forwardOnly_(forwardOnly) {}
  HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                 ULONG* puReturned) override {
    WINPLAT_INJECT("IEnumWbemClassObject::Next", static_cast<HRESULT>(GetLastError()));
    if (!puReturned || (uCount > 0 && !apObjects)) return WBEM_E_INVALID_PARAMETER;
    // WBEM_INFINITE is the one negative timeout allowed. Beyond this check the timeout has no
    // effect, as the answer is produced within the call.
    if (lTimeout < 0 && lTimeout != static_cast<LONG>(WBEM_INFINITE)) return WBEM_E_INVALID_PARAMETER;
    *puReturned = 0;
    // Asking for no objects succeeds without using up the pass, so the process can still be
    // fetched afterwards.
    if (uCount == 0) return WBEM_S_NO_ERROR;
    if (done_ || !pid_) {
      done_ = true;
      return WBEM_S_FALSE;
    }
    // Set before the process is read, so a process found to be gone also ends the pass; a further
    // Next does not try again unless Reset is called.
    done_ = true;
    // The instance is taken now: a process that ended since the query delivers nothing.
    auto snapshot = SnapshotProcess(*pid_);
    if (!snapshot) return WBEM_S_FALSE;
    apObjects[0] = new ProcessInstance(std::move(*snapshot));
    *puReturned = 1;
    // WBEM_S_FALSE means fewer objects than requested, not none: with uCount 5 the one process
    // arrives in apObjects[0], *puReturned is 1 and the other slots are not written. Callers have
    // to go by *puReturned.
    return uCount == 1 ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE Reset() override {
    // A rewound enumerator reads the process anew, so a second pass may deliver other values than
    // the first, or nothing if the process has ended.
    if (forwardOnly_) return WBEM_E_INVALID_OPERATION;
    done_ = false;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Skip(LONG, ULONG) override { return E_NOTIMPL; }

 protected:
  const IID& OwnIid() const override { return IID_IEnumWbemClassObject; }
  void Destroy() override { delete this; }

 private:
  std::optional<DWORD> pid_;
  bool forwardOnly_;
  bool done_ = false;
};

// ---- Services and locator ----------------------------------------------------------------------

constexpr LONG kQueryFlags = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_NO_ERROR_OBJECT |
                             WBEM_FLAG_ENSURE_LOCATABLE | WBEM_FLAG_DIRECT_READ | WBEM_FLAG_USE_AMENDED_QUALIFIERS;

// The connection holds no state of its own, and the enumerators it creates keep no pointer to it,
// so it may be released while they are still in use.
class Services final : public ComObject<IWbemServices>, public ProxyMark {
 public:
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                      IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override {
    WINPLAT_INJECT("IWbemServices::ExecQuery", static_cast<HRESULT>(GetLastError()));
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    // A flag outside kQueryFlags is refused. Of those accepted, only WBEM_FLAG_FORWARD_ONLY
    // changes anything: it makes the enumerator refuse Reset.
    if (!strQueryLanguage || !strQuery || (lFlags & ~kQueryFlags)) return WBEM_E_INVALID_PARAMETER;
    if (!EqualsNoCase(TextOf(strQueryLanguage), L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    std::optional<DWORD> pid;
    // Only the text is judged here. Whether the process exists shows at the first Next, so a query
    // for an unused identifier still succeeds and gives an empty enumerator.
    if (!ParseProcessQuery(TextOf(strQuery), &pid)) return WBEM_E_INVALID_QUERY;
    *ppEnum = new ProcessEnumerator(pid, (lFlags & WBEM_FLAG_FORWARD_ONLY) != 0);
    return WBEM_S_NO_ERROR;
  }

  // ExecQuery is the only operation offered; the rest of the interface reports E_NOTIMPL without
  // touching its outputs.
  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                                          IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG, IWbemObjectSink**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                                      IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                                  IEnumWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                                       IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                       IWbemClassObject**, IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                            IWbemObjectSink*) override {
    return E_NOTIMPL;
  }

 protected:
  const IID& OwnIid() const override { return IID_IWbemServices; }
  void Destroy() override { delete this; }
};

// "ROOT\CIMV2" in any case, with '/' or '\', optionally on the local machine "\\.\" or
// "\\localhost\".
bool IsProcessNamespace(std::wstring name) {
  // The name is a copy, so it can be edited freely. Slashes are unified first so that the prefixes
  // and the final comparison need just one spelling: //./root/cimv2 becomes \\.\root\cimv2.
  for (wchar_t& c : name)
    if (c == L'/') c = L'\\';
  for (const wchar_t* prefix : {L"\\\\.\\", L"\\\\localhost\\"}) {
    size_t n = std::wcslen(prefix);
    // At most one prefix is removed, and only when something follows it. Another machine name
    // stays in place and fails the comparison below, as does a trailing backslash.
    if (name.size() > n && _wcsnicmp(name.c_str(), prefix, n) == 0) {
      name.erase(0, n);
      break;
    }
  }
  return EqualsNoCase(name, L"ROOT\\CIMV2");
}

class Locator final : public ComObject<IWbemLocator> {
 public:
  HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser, const BSTR strPassword,
                                          const BSTR strLocale, LONG lSecurityFlags, const BSTR strAuthority,
                                          IWbemContext* pCtx, IWbemServices** ppNamespace) override {
    WINPLAT_INJECT("IWbemLocator::ConnectServer", static_cast<HRESULT>(GetLastError()));
    // The output is cleared as soon as it is known to be there, so every later refusal leaves the
    // caller with a null pointer.
    if (!ppNamespace) return WBEM_E_INVALID_PARAMETER;
    *ppNamespace = nullptr;
    if (!strNetworkResource || (lSecurityFlags & ~static_cast<LONG>(WBEM_FLAG_CONNECT_USE_MAX_WAIT)))
      return WBEM_E_INVALID_PARAMETER;
    // The namespace is judged before the credentials, so a wrong namespace is what gets reported
    // when both are unacceptable. Empty user and password strings count as none given.
    if (!IsProcessNamespace(TextOf(strNetworkResource))) return WBEM_E_INVALID_NAMESPACE;
    // Credentials are refused for a local connection, as WMI does.
    if ((strUser && *strUser) || (strPassword && *strPassword)) return WBEM_E_LOCAL_CREDENTIALS;
    *ppNamespace = new Services;
    return WBEM_S_NO_ERROR;
  }

 protected:
  const IID& OwnIid() const override { return IID_IWbemLocator; }
  void Destroy() override { delete this; }
};

}  // namespace
}  // namespace winplat

using namespace winplat;

extern "C" {

// The only class that can be created is the WMI locator, from which a caller goes on to
// ConnectServer, ExecQuery and Next.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  WINPLAT_INJECT("CoCreateInstance", static_cast<HRESULT>(GetLastError()));
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  // Comes before the class check, so a thread without COM initialised gets CO_E_NOTINITIALIZED
  // whatever class it asks for. The apartment type itself is not used.
  if (CoGetApartmentType(&type, &qualifier) == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
  // The in-process bit only has to be among those given, so a combination such as CLSCTX_ALL is
  // accepted.
  if (!IsEqualGUID(rclsid, CLSID_WbemLocator) || !(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  auto* locator = new Locator;
  // If the interface is not one the locator has, ppv stays null and the Release below drops the
  // only reference, which destroys the object.
  HRESULT hr = locator->QueryInterface(riid, ppv);
  locator->Release();  // the caller's reference, if any, is the one QueryInterface added
  return hr;
}

HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                                 DWORD dwAuthnLevel, DWORD dwImpLevel, RPC_AUTH_IDENTITY_HANDLE pAuthInfo,
                                 DWORD dwCapabilities) {
  WINPLAT_INJECT("CoSetProxyBlanket", static_cast<HRESULT>(GetLastError()));
  if (!pProxy) return E_INVALIDARG;
  // A cast across the object: IUnknown and ProxyMark are unrelated bases, so only the run-time
  // type can tell whether the object has both. Services and enumerators do; the locator and
  // process instances do not.
  auto* proxy = dynamic_cast<ProxyMark*>(pProxy);
  if (!proxy) return E_NOINTERFACE;  // an in-process object has no proxy security to set
  // Only the upper bounds of the two levels are tested; the remaining arguments are ignored, and
  // success changes nothing in the object.
  if (dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE) return E_INVALIDARG;
  return S_OK;
}

}  // extern "C"
