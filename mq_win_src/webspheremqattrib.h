// The attributes of one resource for one entry-point call, decoded from the framework's argument
// list: every text in wide form with a narrow copy in the ANSI code page, and four integers; and the
// end of the entry-point call they were decoded for.
#pragma once

#include <string>

#include "kivoagfw.h"
#include "winplat/win32.h"

class CWebsphereMQAttrib {
 public:
  // How an entry's text is read: kept as text in both forms, or converted like _wtoi.
  enum Kind { kText, kInteger };
  // One entry of the framework's argument list: its name as the resource type file spells it, its
  // kind, the members that receive it (the wide and narrow text, or the integer) and its value
  // before any list is read.
  struct Field {
    const char* name;
    Kind kind;
    std::wstring CWebsphereMQAttrib::*wide;
    std::string CWebsphereMQAttrib::*narrow;
    int CWebsphereMQAttrib::*integer;
    const char* initial;
  };
  // The argument list in its order, which is the order of the type file's [[attribute]] entries.
  static const Field kFields[];

  CWebsphereMQAttrib();
  ~CWebsphereMQAttrib();

  // Fills the record from the resource name and the argument list: 0 on success, 1 on failure
  // (fields set before the failure keep their values, the rest their defaults).
  int ParseAttrib(const char* resourceName, KivoAgArgList argList);
  // Traces the values, the password masked; returns 0.
  int PrintAttrib();
  // ResLogLevel back to "INFO" in both forms.
  void SetDefaultResLogLevel();

  // Narrow copies, in the ANSI code page.
  std::string ResourceNameA;
  std::string ResLogLevelA;
  std::string QueueManagerA;
  std::string MQUserA;
  std::string MQDomainA;
  std::string MQPasswordA;  // encoded, as the cluster stores it
  std::string MQVerA;
  std::string HomeA;
  std::string MonitorProgramA;

  std::wstring ResourceName;
  std::wstring ResLogLevel;
  std::wstring QueueManager;
  std::wstring MQUser;
  std::wstring MQDomain;
  std::wstring MQPassword;  // encoded, as the cluster stores it
  std::wstring MQVer;
  std::wstring Home;
  std::wstring MonitorProgram;

  int CommandServer;
  int SecondLevelMonitor;
  int State;
  int IState;

  // When the call's time runs out, on the operations' clock (GetCurrentTimeMs); 0 when the call
  // sets no end. Each operation sets it from its own timeout; the walks of the process table stop
  // there.
  ULONGLONG Deadline;

 private:
  CWebsphereMQAttrib(const CWebsphereMQAttrib&);
  CWebsphereMQAttrib& operator=(const CWebsphereMQAttrib&);
};

// Number of argument-list entries the agent reads: the entries of CWebsphereMQAttrib::kFields.
extern const int kArgListEntries;
