// The framework functions an agent calls. Messages and debug lines are turned into records
// (UTF-8, with the calling thread's resource) and handed to the sinks; the entry-point table,
// the text and argument-list conversions and the cookie store live here too.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch.h"
#include "kivoagfw.h"
#include "kivoagfw_host.h"
#include "winplat/win32.h"

namespace {

// Relaxed ordering is enough for this value, since no other data is published through it.
std::atomic<int> g_logCategory{0};

// Milliseconds since the Unix epoch on the platform's clock, which tests can freeze.
uint64_t NowMilliseconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // FILETIME splits one 64-bit count of 100 ns ticks into two 32-bit halves; a high part of 1 and
  // a low part of 0 make 4294967296.
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const uint64_t unixEpochTicks = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
  // The comparison keeps a clock before 1970 from wrapping the unsigned subtraction into a huge
  // time. Division by 10000 drops part milliseconds: 25000 ticks past the epoch give 2.
  return ticks >= unixEpochTicks ? (ticks - unixEpochTicks) / 10000 : 0;
}

// Converts in two passes, first to learn the byte count and then to fill the buffer. The length
// leaves out the terminator, so none is counted in the result. A failed conversion gives empty
// text.
std::string ToUtf8(const wchar_t* text, size_t length) {
  if (text == nullptr || length == 0) {
    return std::string();
  }
  const int wideLength = static_cast<int>(length);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, wideLength, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) {
    return std::string();
  }
  std::string utf8(static_cast<size_t>(bytes), '\0');
  bytes = WideCharToMultiByte(CP_UTF8, 0, text, wideLength, utf8.data(), bytes, nullptr, nullptr);
  utf8.resize(bytes > 0 ? static_cast<size_t>(bytes) : 0);
  return utf8;
}

std::string ToUtf8(const wchar_t* text) {
  return text != nullptr ? ToUtf8(text, wcslen(text)) : std::string();
}

// Formats with the Windows wide-printf convention into a buffer as large as the text needs.
// A format the formatter refuses is reported in the text itself rather than dropped.
std::string FormatMessageText(const wchar_t* format, va_list args) {
  if (format == nullptr) {
    return "Invalid message format: (null)";
  }
  // Counting uses up an argument list, so it works on a copy and leaves args intact for the real
  // formatting below.
  va_list counting;
  va_copy(counting, args);
  const int length = _vscwprintf(format, counting);
  va_end(counting);
  if (length < 0) {
    return "Invalid message format: " + ToUtf8(format);
  }
  // The extra place is for the terminator: "disk 7" counts 6 characters and gets a buffer of 7.
  // The formatter returns the 6, and only those are converted.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int written = _vsnwprintf(text.data(), text.size(), format, args);
  if (written < 0) {
    return "Invalid message format: " + ToUtf8(format);
  }
  return ToUtf8(text.c_str(), static_cast<size_t>(written));
}

// Must run on the thread that made the call, because the resource is read from that thread. Fields
// particular to messages or debug lines are left to the caller.
kivoagfw::LogRecord NewRecord(kivoagfw::RecordKind kind, const char* function, const char* file, int line) {
  kivoagfw::LogRecord record;
  record.timestampMs = NowMilliseconds();
  record.resource = kivoagfw::CurrentResource();
  record.kind = kind;
  record.category = g_logCategory.load(std::memory_order_relaxed);
  record.function = function != nullptr ? function : "";
  record.file = file != nullptr ? file : "";
  record.line = line;
  return record;
}

}  // namespace

namespace kivoagfw {

int LogCategory() {
  return g_logCategory.load(std::memory_order_relaxed);
}

}  // namespace kivoagfw

void KivoAgSetLogCategory(int category) {
  g_logCategory.store(category, std::memory_order_relaxed);
}

// Messages are formatted and dispatched without first asking whether a sink exists, unlike debug
// lines.
void KivoAgLogMsg2(int severity, const char* function, const char* file, int line, int messageId, int flags,
                   const wchar_t* format, ...) {
  // Nothing may escape into the agent's C code.
  try {
    kivoagfw::LogRecord record = NewRecord(kivoagfw::RecordKind::Message, function, file, line);
    record.severity = severity;
    record.messageId = messageId;
    va_list args;
    va_start(args, format);
    record.text = FormatMessageText(format, args);
    va_end(args);
    kivoagfw::detail::Dispatch(record);
  } catch (...) {
  }
}

void KivoAgResLogMsg2(int tag, const char* function, const char* file, int line, unsigned int flags,
                      const wchar_t* message) {
  // Leaves before the clock is read and the text converted, so debug lines cost little when nobody
  // listens.
  if (!kivoagfw::detail::AnySinks()) return;
  try {
    kivoagfw::LogRecord record = NewRecord(kivoagfw::RecordKind::Debug, function, file, line);
    record.tag = tag;
    record.flags = flags;
    // The message is finished text, not a format, so a percent sign in it stays as it is.
    record.text = ToUtf8(message);
    kivoagfw::detail::Dispatch(record);
  } catch (...) {
  }
}

// ---- Entry-point table, conversions, cookies ----

namespace {

// One mutex guards all three members. It is not recursive, so a function holding it must not call
// another that takes it. A positive fault count is the number of calls still to fail; a negative
// one fails them until it is cleared.
struct FrameworkState {
  std::mutex mutex;
  std::optional<KivoAgEPStruct> table;
  std::map<std::string, void*> cookies;
  std::map<std::string, int> faults;
};

// Never destroyed: an agent may still call in while the program's globals are torn down.
FrameworkState& State() {
  static FrameworkState* state = new FrameworkState;
  return *state;
}

// Takes one pending injected failure of the function.
bool Injected(const char* function) {
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.faults.find(function);
  if (found == state.faults.end() || found->second == 0) {
    return false;
  }
  // With a count of 2, the first call leaves 1, the second reaches 0 and removes the entry, and
  // the third goes through. A negative count skips the decrement and so never runs out.
  if (found->second > 0 && --found->second == 0) {
    state.faults.erase(found);
  }
  return true;
}

// UTF-8 text of the given length to a wide copy on the C heap; malformed bytes become U+FFFD.
wchar_t* NewWideCopy(const char* text, size_t length) {
  int wideLength = 0;
  // MultiByteToWideChar treats a length of zero as an error, so empty text goes around it. The
  // limit below keeps the length within the int it takes.
  if (length > 0) {
    if (length > 0x7FFFFFFF) {
      return nullptr;
    }
    wideLength = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
    if (wideLength <= 0) {
      return nullptr;
    }
  }
  wchar_t* wide = static_cast<wchar_t*>(std::malloc((static_cast<size_t>(wideLength) + 1) * sizeof(wchar_t)));
  if (wide == nullptr) {
    return nullptr;
  }
  if (wideLength > 0 &&
      MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide, wideLength) != wideLength) {
    std::free(wide);
    return nullptr;
  }
  wide[wideLength] = L'\0';
  return wide;
}

}  // namespace

namespace kivoagfw {

// Returns a copy, so the caller can run an entry point after the mutex is released. Agent code
// calls back into functions here that take the same mutex, and would deadlock if it were still
// held.
std::optional<KivoAgEPStruct> RegisteredEntryPoints() {
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.table;
}

void ForgetEntryPoints() {
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.table.reset();
}

// Null always means that no cookie has the name, because setting a null value removes the entry.
void* Cookie(const std::string& name) {
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.cookies.find(name);
  return found != state.cookies.end() ? found->second : nullptr;
}

size_t CookieCount() {
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.cookies.size();
}

// Drops the stored pointers only; whatever they point to is not freed.
void ForgetCookies() {
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.cookies.clear();
}

namespace testing {

// Replaces any earlier count for the function instead of adding to it. The name must match the
// string that function passes to Injected.
void FailCall(const std::string& function, int times) {
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (times == 0) {
    state.faults.erase(function);
  } else {
    state.faults[function] = times;
  }
}

void ClearFaults() {
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.faults.clear();
}

}  // namespace testing

}  // namespace kivoagfw

int KivoAgRegisterEPStruct(int version, const KivoAgEPStruct* table) {
  // Injected comes last so that a call with bad arguments does not use up a pending failure. It
  // takes the state's mutex itself, so it must run before the lock below.
  if (version != 1 || table == nullptr || Injected("KivoAgRegisterEPStruct")) {
    return 1;
  }
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The structure is copied, so the agent's own need not outlive this call, though the function
  // pointers in it still lead into the agent's library.
  state.table = *table;
  return 0;
}

// Returns 0 on success and 1 on failure, with the outputs cleared first so that a failed call
// leaves null and 0. For "abc" with a length of 4 the text has 3 characters; a length of 2 would
// give "ab".
int KivoAgEncodeString(int reserved, const char* text, unsigned int lengthWithTerminator, int direction,
                       wchar_t** wideOut, unsigned int* wideLength) {
  if (wideOut == nullptr) {
    return 1;
  }
  *wideOut = nullptr;
  if (wideLength != nullptr) {
    *wideLength = 0;
  }
  if (text == nullptr || lengthWithTerminator == 0 || Injected("KivoAgEncodeString")) {
    return 1;
  }
  // The given length bounds the reading; the text ends at its terminator if one comes first.
  const size_t length = strnlen(text, lengthWithTerminator);
  wchar_t* wide = NewWideCopy(text, length);
  if (wide == nullptr) {
    return 1;
  }
  *wideOut = wide;
  // Counts wide characters without the terminator, although the incoming length allows for one.
  if (wideLength != nullptr) {
    *wideLength = static_cast<unsigned int>(wcslen(wide));
  }
  return 0;
}

// Each string and the array are separate allocations that KivoAgDelEncodedArgList frees together.
// An empty argument list succeeds and gives an array holding only the closing null.
int KivoAgGetEncodedArgList(int reserved, KivoAgArgList argList, int direction, wchar_t*** listOut) {
  if (listOut == nullptr) {
    return 1;
  }
  *listOut = nullptr;
  if (argList == nullptr || Injected("KivoAgGetEncodedArgList")) {
    return 1;
  }
  const char* const* values = static_cast<const char* const*>(argList);
  size_t count = 0;
  while (values[count] != nullptr) {
    ++count;
  }
  // The zeroed slots keep the list null-terminated at every stage, so if the third string fails,
  // the cleanup below frees the first two and stops.
  wchar_t** list = static_cast<wchar_t**>(std::calloc(count + 1, sizeof(wchar_t*)));
  if (list == nullptr) {
    return 1;
  }
  for (size_t i = 0; i < count; ++i) {
    list[i] = NewWideCopy(values[i], strlen(values[i]));
    if (list[i] == nullptr) {
      KivoAgDelEncodedArgList(list);
      return 1;
    }
  }
  *listOut = list;
  return 0;
}

void KivoAgDeleteMem(wchar_t* text) {
  std::free(text);
}

// Stops at the first null, so it handles both a complete list and a partly filled one.
void KivoAgDelEncodedArgList(wchar_t** list) {
  if (list == nullptr) {
    return;
  }
  for (size_t i = 0; list[i] != nullptr; ++i) {
    std::free(list[i]);
  }
  std::free(list);
}

void* KivoAgGetCookie(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  return kivoagfw::Cookie(name);
}

// Stores the bare pointer without taking ownership: replacing or removing a cookie does not free
// the old value.
void KivoAgSetCookie(const char* name, void* value) {
  if (name == nullptr) {
    return;
  }
  FrameworkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (value == nullptr) {
    state.cookies.erase(name);
  } else {
    state.cookies[name] = value;
  }
}
