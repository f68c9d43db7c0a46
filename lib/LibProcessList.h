// Walks of the process table over a snapshot taken when the list is opened: every process, or
// only the running instances of one program.
#pragma once

#include <string>

#include "LibWin32Object.h"

class KLibProcessList : public KLibObject {
 public:
  // With openNow the snapshot is taken at once; the outcome shows in IsValid.
  explicit KLibProcessList(bool openNow);
  ~KLibProcessList() override;

  // True while a snapshot is held.
  bool IsValid() const override;
  KLibResult Close() override;
  // Takes a new snapshot, dropping any earlier one.
  virtual KLibResult Open();
  // Positions on the first process of the snapshot; the end of the table is a failure with
  // ERROR_NO_MORE_FILES, and a failed step leaves processId at 0xFFFFFFFF.
  virtual KLibResult GetFirst(DWORD& processId);
  virtual KLibResult GetNext(DWORD& processId);

  // The image file name of the current entry, without directory, into a buffer of MAX_PATH
  // wide characters.
  KLibResult GetEntryExeName(LPWSTR buffer) const;

 private:
  KLibResult Step(bool first, DWORD& processId);

  KLibWin32Object snapshot;
  PROCESSENTRY32W entry;
};

// The processes whose executable has one full path (compared without regard to case).
class KLibMultInstProcessList : public KLibProcessList {
 public:
  KLibMultInstProcessList();
  KLibMultInstProcessList(LPCWSTR path, bool openNow);
  ~KLibMultInstProcessList() override;

  void SetImagePath(LPCWSTR path);

  // Steps that yield only matching processes; the identifier 0 and the System process are
  // never asked about.
  KLibResult GetFirst(DWORD& processId) override;
  KLibResult GetNext(DWORD& processId) override;

 private:
  // Moves on from `start` to the first matching process.
  KLibResult _CheckPid(DWORD start, DWORD& processId);
  bool IsSystemProcess(DWORD processId) const;

  std::wstring imagePath;
  DWORD osMinorVersion;
  DWORD osMajorVersion;
};
