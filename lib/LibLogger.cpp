// The log implementations, the per-thread trace queues and the global logger that feeds them.
#include "LibLogger.h"

#include <cerrno>
#include <new>
#include <vector>

#include "LibSingleLock.h"
#include "kivoagfw.h"

// Keeps a bounded history of trace messages for each thread that asked for one, and forwards
// messages to a replaceable output. StartThreadLog must come first on a thread, since LogV looks
// its queue up by thread identifier and drops the message without one. The text is queued before
// it is forwarded, so DumpThreadLog can later write even lines that a disabled implementation did
// not get; EndThreadLog discards them instead. The map of queues is shared under a mutex, while a
// thread fills and empties its own queue without it.
KLibLogger g_KLibLogger;

namespace {

const char kModule[] = "LibLogger";
const char kDumpFunction[] = "KLibThreadLogQueue::Dump";
// The markers carry the logger's own place, fixed so that every dump looks the same.
const int kDumpStartLine = 206;
const int kDumpDroppedLine = 207;
const int kDumpEndLine = 217;
const wchar_t kDumpStart[] = L"*** Start of debug information dump for troubleshooting ***";
const wchar_t kDumpEnd[] = L"*** End of debug information dump for troubleshooting ***";
const wchar_t kFormatFailure[] = L"Unknown error (_vsnwprintf is not able to put the message)";

// Set while this thread is inside the logger's map access. The lock's own failure traces come
// back into Log; they are dropped there instead of recursing without end.
thread_local int t_insideLogger = 0;

// Raises the count for one scope. The methods declare it ahead of the lock, so it is destroyed
// after the lock, and a trace from a failing release still finds the count above 0 and is dropped.
class InsideLogger {
 public:
  InsideLogger() { ++t_insideLogger; }
  ~InsideLogger() { --t_insideLogger; }
  InsideLogger(const InsideLogger&) = delete;
  InsideLogger& operator=(const InsideLogger&) = delete;
};

// The length of a formatted wide text, through the runtime's counting formatter.
int FormattedLength(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int length = _vscwprintf(format, args);
  va_end(args);
  return length;
}

// Prints one line of the default implementation on standard output, in the ANSI code page.
// The wide line is formatted first because the C library's wide printf reads %s and %S otherwise.
int PrintLine(const char* file, int line, const char* function, const wchar_t* message) {
  static const wchar_t kLineFormat[] = L"\nMod: %S Line: %d Func: %S Msg: %s";
  try {
    int length = FormattedLength(kLineFormat, file, line, function, message);
    if (length <= 0) {
      return 0;
    }
    std::vector<wchar_t> wide(static_cast<size_t>(length) + 1);
    _snwprintf(wide.data(), wide.size(), kLineFormat, file, line, function, message);
    wide[static_cast<size_t>(length)] = L'\0';

    // Passing the length keeps the terminator out of the output. This first call only measures,
    // because one wide character can take several bytes in the code page.
    int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
      return 0;
    }
    std::vector<char> narrow(static_cast<size_t>(bytes));
    bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), length, narrow.data(), bytes, nullptr, nullptr);
    if (bytes <= 0) {
      return 0;
    }
    fwrite(narrow.data(), 1, static_cast<size_t>(bytes), stdout);
    fflush(stdout);
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// ---- KLibLogImpl ----

KLibLogImpl::KLibLogImpl() : enabled(false) {}

int KLibLogImpl::Write(const char* file, int line, const char* function, const wchar_t* message) {
  if (!IsEnabled()) {
    return 0;
  }
  return PrintLine(file, line, function, message);
}

int KLibLogImpl::WriteAlways(const char* file, int line, const char* function, const wchar_t* message) {
  return PrintLine(file, line, function, message);
}

int KLibLogImpl::WriteEx(const char* file, int line, const char* function, const wchar_t* message, int first,
                         int second) {
  return 0;
}

// ---- KLibLogAgfwImpl ----

KLibLogAgfwImpl::KLibLogAgfwImpl(int dumpTagValue, int traceTagValue)
    : dumpTag(dumpTagValue), traceTag(traceTagValue) {
  SetEnabled(true);
}

int KLibLogAgfwImpl::Write(const char* file, int line, const char* function, const wchar_t* message) {
  if (!IsEnabled()) {
    return 0;
  }
  KivoAgResLogMsg2(traceTag, function, file, line, 0, message);
  return 1;
}

int KLibLogAgfwImpl::WriteAlways(const char* file, int line, const char* function, const wchar_t* message) {
  KivoAgResLogMsg2(dumpTag, function, file, line, 512, message);
  return 1;
}

int KLibLogAgfwImpl::WriteEx(const char* file, int line, const char* function, const wchar_t* message, int first,
                             int second) {
  return 0;
}

// ---- KLibLogEntry ----

KLibLogEntry::KLibLogEntry(const char* fileName, int lineNumber, const char* functionName, const wchar_t* text)
    : line(lineNumber) {
  if (fileName != nullptr) {
    // Only backslashes count as separators: C:\src\A.cpp is kept as A.cpp, while src/A.cpp stays
    // whole. A null name leaves the field empty.
    const char* base = strrchr(fileName, '\\');
    file = base != nullptr ? base + 1 : fileName;
  }
  if (functionName != nullptr) {
    function = functionName;
  }
  if (text != nullptr) {
    message = text;
  }
}

// ---- KLibThreadLogQueue ----

KLibThreadLogQueue::KLibThreadLogQueue(size_t entryLimit)
    : enabled(true), limit(entryLimit > 0 ? entryLimit : 1), dropped(0) {}

void KLibThreadLogQueue::Add(std::unique_ptr<KLibLogEntry> entry) {
  entries.push_back(std::move(entry));
  // With a limit of 3, a fifth message leaves messages 3 to 5 queued and dropped at 2. The
  // constructor raises a limit of 0 to 1, so the newest entry survives the trimming.
  while (entries.size() > limit) {
    entries.pop_front();
    ++dropped;
  }
}

void KLibThreadLogQueue::Dump(KLibLogImpl* impl) {
  if (!entries.empty()) {
    impl->WriteAlways(kModule, kDumpStartLine, kDumpFunction, kDumpStart);
    if (dropped > 0) {
      wchar_t note[200];
      _snwprintf(note, 199, L"*** %u older entries were dropped; the dump holds the latest %u ***",
                 static_cast<unsigned int>(dropped), static_cast<unsigned int>(limit));
      note[199] = L'\0';
      impl->WriteAlways(kModule, kDumpDroppedLine, kDumpFunction, note);
    }
    for (const std::unique_ptr<KLibLogEntry>& entry : entries) {
      impl->WriteAlways(entry->file.c_str(), entry->line, entry->function.c_str(), entry->message.c_str());
    }
    impl->WriteAlways(kModule, kDumpEndLine, kDumpFunction, kDumpEnd);
  }
  Clear();
}

void KLibThreadLogQueue::Clear() {
  entries.clear();
  dropped = 0;
}

// ---- KLibLogger ----

KLibLogger::KLibLogger(size_t limit) : currentImpl(&defaultImpl), queueLimit(limit), constructed(false) {
  // If this fails for the global logger, the mutex traces into the same logger while constructed
  // is still false, and the message is dropped.
  queuesMutex.Create(FALSE, nullptr, nullptr, nullptr);
  constructed = true;
}

KLibLogger::~KLibLogger() {
  InsideLogger inside;
  // Cleared first, so that a message traced during the teardown no longer reaches the map being
  // emptied.
  constructed = false;
  if (queuesMutex.IsValid()) {
    KLibSingleLock lock(&queuesMutex, TRUE);
    queues.clear();
  } else {
    queues.clear();
  }
}

void KLibLogger::SetLogImpl(KLibLogImpl* impl) {
  if (impl != nullptr) {
    // The release pairs with the acquire loads: a thread that sees the new pointer also sees what
    // was written to the object before this call. The logger does not own impl, which must outlive
    // its use here.
    currentImpl.store(impl, std::memory_order_release);
  }
}

KLibLogImpl* KLibLogger::GetLogImpl() const {
  return currentImpl.load(std::memory_order_acquire);
}

KLibThreadLogQueue* KLibLogger::FindThreadQueue(DWORD threadId) {
  if (!constructed || t_insideLogger > 0 || !queuesMutex.IsValid()) {
    return nullptr;
  }
  InsideLogger inside;
  KLibSingleLock lock(&queuesMutex, FALSE);
  if (lock.Wait(INFINITE).Failed()) {
    return nullptr;
  }
  // The pointer is used after the lock is gone. That holds because callers pass their own thread's
  // identifier and queues leave the map only in the destructor.
  auto found = queues.find(threadId);
  return found != queues.end() ? found->second.get() : nullptr;
}

void KLibLogger::StartThreadLog() {
  DWORD threadId = GetCurrentThreadId();
  if (FindThreadQueue(threadId) != nullptr) {
    return;
  }
  if (!constructed || t_insideLogger > 0 || !queuesMutex.IsValid()) {
    return;
  }
  InsideLogger inside;
  KLibSingleLock lock(&queuesMutex, FALSE);
  if (lock.Wait(INFINITE).Failed()) {
    return;
  }
  try {
    // Only the thread itself adds its identifier, so none can slip in between the two locks. If
    // the lookup returned null because its wait failed, emplace leaves an existing queue as it is.
    queues.emplace(threadId, std::make_unique<KLibThreadLogQueue>(queueLimit));
  } catch (...) {
    // Without memory for a queue the thread's messages are lost, as for a thread without one.
  }
}

int KLibLogger::Log(const char* file, int line, const char* function, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int result = LogV(file, line, function, format, args);
  va_end(args);
  return result;
}

int KLibLogger::LogV(const char* file, int line, const char* function, const wchar_t* format, va_list args) {
  KLibThreadLogQueue* queue = FindThreadQueue(GetCurrentThreadId());
  if (queue == nullptr || !queue->enabled) {
    return 0;
  }

  wchar_t text[kMessageCharacters + 1];
  bool failed = false;
  try {
    // A successful call need not reset errno, so a leftover EINVAL would make a good message look
    // like a bad format.
    errno = 0;
    _vsnwprintf(text, kMessageCharacters, format, args);
    // A message that is too long also gives -1, but only a bad format sets EINVAL.
    failed = errno == EINVAL;
  } catch (...) {
    failed = true;
  }
  // A text of 999 characters or more is written without a terminator; index 999 is the spare
  // element that closes it.
  text[kMessageCharacters] = L'\0';
  const wchar_t* message = failed ? kFormatFailure : text;

  try {
    queue->Add(std::make_unique<KLibLogEntry>(file, line, function, message));
  } catch (...) {
    return 0;
  }

  KLibLogImpl* impl = currentImpl.load(std::memory_order_acquire);
  if (impl->IsEnabled()) {
    return impl->Write(file, line, function, message);
  }
  return 0;
}

void KLibLogger::DumpThreadLog() {
  KLibThreadLogQueue* queue = FindThreadQueue(GetCurrentThreadId());
  if (queue == nullptr) {
    return;
  }
  // The queue's own enabled flag is not consulted: it stops new messages in LogV, but those
  // already held are still written.
  queue->Dump(currentImpl.load(std::memory_order_acquire));
}

void KLibLogger::EndThreadLog() {
  KLibThreadLogQueue* queue = FindThreadQueue(GetCurrentThreadId());
  if (queue == nullptr) {
    return;
  }
  queue->Clear();
}
