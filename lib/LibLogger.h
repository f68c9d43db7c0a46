// The trace logger: every message is forwarded to a pluggable log implementation and kept in the
// calling thread's queue, which is dumped to the framework when a call asks for tracing or goes wrong.
#pragma once

#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <string>

// The logger's queues are guarded by a KLibMutex, whose failures the logger traces: the one
// dependency loop of the library, closed in LibMutex.cpp.
#include "LibMutex.h"
#include "winplat/win32.h"

// Default log implementation: prints each line to standard output while enabled.
// Implementations are globals that live as long as the library; none is deleted through a base pointer.
// A text argument for a trace: the empty text when there is none.
inline const wchar_t* EmptyIfNull(LPCWSTR text) {
  return text != nullptr ? text : L"";
}

class KLibLogImpl {
 public:
  KLibLogImpl();

  // Writes the line when enabled; returns 1 when a line was written, 0 otherwise.
  virtual int Write(const char* file, int line, const char* function, const wchar_t* message);
  // Writes the line whatever the enabled flag says; the dump uses it.
  virtual int WriteAlways(const char* file, int line, const char* function, const wchar_t* message);
  // Reserved for lines with two further values; writes nothing.
  virtual int WriteEx(const char* file, int line, const char* function, const wchar_t* message, int first,
                      int second);

  bool IsEnabled() const { return enabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool value) { enabled.store(value, std::memory_order_relaxed); }

 protected:
  std::atomic<bool> enabled;
};

// Writes to the framework's debug log: traces under traceTag, dumps under dumpTag with flag word 512.
class KLibLogAgfwImpl : public KLibLogImpl {
 public:
  KLibLogAgfwImpl(int dumpTagValue, int traceTagValue);

  int Write(const char* file, int line, const char* function, const wchar_t* message) override;
  int WriteAlways(const char* file, int line, const char* function, const wchar_t* message) override;
  int WriteEx(const char* file, int line, const char* function, const wchar_t* message, int first,
              int second) override;

 protected:
  int dumpTag;
  int traceTag;
};

// One queued message, laid out in its queue's storage: this header, then the message, the file
// (without its directories) and the function, each with its terminator. The queue owns the copies.
class KLibLogEntry {
 public:
  // Bytes an entry with texts of these lengths (in characters, terminators not counted) takes.
  static size_t SizeFor(size_t fileLength, size_t functionLength, size_t messageLength);

  const wchar_t* Message() const { return reinterpret_cast<const wchar_t*>(this + 1); }
  const char* File() const { return reinterpret_cast<const char*>(Message() + messageLength + 1); }
  const char* Function() const { return File() + fileLength + 1; }

  int line;
  unsigned int fileLength;
  unsigned int functionLength;
  unsigned int messageLength;
};

// A block of a queue's storage; entries are placed in it one after the other.
struct KLibLogChunk;

// One thread's messages in arrival order. The queue keeps the latest `limit` entries: a long wait
// over a large process table must not exhaust memory, so the oldest are dropped and counted.
// Recording is the hot path of every trace line, so it allocates nothing while a call traces no
// more than the one before: the entries sit in a ring of `limit` fixed slots that point into
// blocks of storage, a dropped entry's space is used again, and emptying the queue keeps as many
// blocks as the call it ends needed at most (so a thread keeps no more than its last call used);
// emptying costs one step per block, not per entry.
class KLibThreadLogQueue {
 public:
  static const size_t kDefaultLimit = 10000;

  explicit KLibThreadLogQueue(size_t entryLimit = kDefaultLimit);
  ~KLibThreadLogQueue();
  KLibThreadLogQueue(const KLibThreadLogQueue&) = delete;
  KLibThreadLogQueue& operator=(const KLibThreadLogQueue&) = delete;

  // Appends a copy of the message, dropping the oldest entry when the queue is full; the file is
  // kept after its last backslash. False when there was no memory for it (the message is lost).
  bool Add(const char* file, int line, const char* function, const wchar_t* message);
  // Writes a non-empty queue between the start and end markers through impl->WriteAlways, saying
  // how many entries were dropped, and empties it.
  void Dump(KLibLogImpl* impl);
  // Forgets every entry and the dropped count; the storage stays for the next entries.
  void Clear();

  size_t Count() const { return count; }
  size_t Dropped() const { return dropped; }
  size_t Limit() const { return limit; }

  bool enabled;

 private:
  // Space for one entry of `bytes` at the end of the storage, or null without memory.
  void* Reserve(size_t bytes);
  void DropOldest();

  KLibLogEntry** slots;  // a ring of `limit` entries, the oldest at `head`
  size_t limit;
  size_t head;
  size_t count;
  size_t dropped;
  KLibLogChunk* firstChunk;  // the blocks holding entries, oldest first
  KLibLogChunk* lastChunk;
  KLibLogChunk* spareChunks;  // emptied blocks kept for reuse
  size_t blocksInUse;          // from firstChunk to lastChunk
  size_t spareBlocks;
  size_t peakBlocks;           // most blocks in use since the queue was last emptied
};

// The log manager: one queue per thread identifier, found through a map guarded by a mutex. A
// thread remembers the queue it found, so only its first lookup on a logger takes the mutex.
class KLibLogger {
 public:
  // Longest message kept, in characters; longer ones are cut.
  static const int kMessageCharacters = 999;

  explicit KLibLogger(size_t queueLimit = KLibThreadLogQueue::kDefaultLimit);
  ~KLibLogger();
  KLibLogger(const KLibLogger&) = delete;
  KLibLogger& operator=(const KLibLogger&) = delete;

  // Makes impl the current implementation; null changes nothing.
  void SetLogImpl(KLibLogImpl* impl);
  KLibLogImpl* GetLogImpl() const;

  // Creates the calling thread's queue if it has none.
  void StartThreadLog();
  // Formats (Windows wide-printf convention), queues and forwards one message of the calling
  // thread; a thread without a queue loses it. Returns the implementation's Write result or 0.
  int Log(const char* file, int line, const char* function, const wchar_t* format, ...);
  int LogV(const char* file, int line, const char* function, const wchar_t* format, va_list args);
  // Writes the calling thread's queue out and empties it.
  void DumpThreadLog();
  // Empties the calling thread's queue; the queue itself stays.
  void EndThreadLog();

 private:
  KLibThreadLogQueue* FindThreadQueue();

  std::map<DWORD, std::unique_ptr<KLibThreadLogQueue>> queues;
  KLibLogImpl defaultImpl;
  std::atomic<KLibLogImpl*> currentImpl;
  KLibMutex queuesMutex;
  size_t queueLimit;
  // Tells this logger from an earlier one built at the same address, for the threads' memory of
  // the queue they found.
  unsigned long serial;
  // Clear until the constructor has run: a global that logs while the program's globals are
  // still being built finds no queue instead of an unbuilt map.
  std::atomic<bool> constructed;
};

// The logger through which every trace message of the library and the agent goes.
extern KLibLogger g_KLibLogger;
