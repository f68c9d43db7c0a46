// COM apartments and security, BSTRs and VARIANTs, and WMI command-line queries of real
// processes: children with arguments, a zombie, a reaped child and a kernel thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "winplat/com.h"
#include "winplat/testing.h"
#include "winplat/win32.h"

namespace {

// A child running /bin/sleep under the given argv (argv[0] may be anything), killed and reaped
// on destruction unless the test reaped it.
class Child {
 public:
  // The program to run and argv[0] are separate, so a test can show an invented name or path on
  // the command line while /bin/sleep does the running. The constructor returns once /proc shows
  // the new program, because a query made sooner would still describe the forked copy of the test
  // binary.
  explicit Child(std::vector<std::string> argv, const char* program = "/bin/sleep") {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      // The pointers refer into the strings of argv, which must stay unchanged until execv; the
      // null entry after them ends the list, as execv requires.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(program, args.data());
      // Reached only when execv failed. _exit skips the exit handlers and the stdio buffers copied
      // from the parent, so the child neither runs test cleanup nor prints the parent's buffered
      // output a second time.
      _exit(127);
    }
    // A constructor cannot use ASSERT_GT, which returns from a function, so the failure is
    // recorded here and the next line leaves by hand.
    EXPECT_GT(pid_, 0) << "fork failed";
    if (pid_ < 0) return;
    // Until the exec has replaced the forked copy and set up the new arguments (the exe link
    // changes a moment before /proc shows the arguments).
    std::string proc = "/proc/" + std::to_string(pid_);
    // At most 1000 rounds with 1 ms of sleep each, so roughly a second; after that the constructor
    // returns without reporting anything and the test's own checks decide.
    for (int i = 0; i < 1000; ++i) {
      char buffer[256];
      ssize_t n = readlink((proc + "/exe").c_str(), buffer, sizeof buffer);
      if (n < 0) break;  // ended already (a zombie has no exe link)
      // readlink writes no terminator, so the string is built from the returned length.
      std::string target(buffer, static_cast<size_t>(n));
      FILE* cmdline = std::fopen((proc + "/cmdline").c_str(), "r");
      // An empty /proc cmdline gives EOF at the first read. An empty argv[0] would still give its
      // terminating zero byte and count as present.
      bool hasArguments = cmdline && std::fgetc(cmdline) != EOF;
      if (cmdline) std::fclose(cmdline);
      // A substring match is enough and is needed where /bin is a link to /usr/bin: the link then
      // reads /usr/bin/sleep, which contains /bin/sleep.
      if (target.find(program) != std::string::npos && hasArguments) break;
      usleep(1000);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {  // never kill(-1): that would signal every process
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  DWORD pid() const { return static_cast<DWORD>(pid_); }
  // WNOWAIT reports the exit but leaves the child unreaped, so it stays a zombie, its identifier
  // stays taken, and a later waitpid can still collect it.
  void AwaitZombie() {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  // Works on a running child and on a zombie: the signal does nothing to a process that has
  // already ended, and waitpid then removes it from the process table.
  void KillAndReap() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // From here on the identifier may belong to another process, so the destructor must not signal
    // or wait for it again.
    reaped_ = true;
  }

 private:
  // Holds -1 after a failed fork, which is why the destructor and KillAndReap test for a positive
  // value.
  pid_t pid_;
  bool reaped_ = false;
};

// The WMI calls return HRESULT while the WBEM_ names are enumerators; the cast lets both sides of
// an EXPECT_EQ have the same type.
HRESULT Hr(WBEMSTATUS status) { return static_cast<HRESULT>(status); }

// Owns a BSTR for the length of a call.
struct Bstr {
  explicit Bstr(const wchar_t* text) : value(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(value); }
  BSTR value;
};

std::wstring QueryFor(DWORD pid) {
  return L"SELECT * from Win32_Process Where ProcessId = " + std::to_wstring(pid);
}

// The WMI steps of a command-line query on the calling thread, with every interface released.
class Wmi {
 public:
  // The steps depend on each other: the thread must be in an apartment before the locator can be
  // created, and the connection comes from the locator. SUCCEEDED also accepts S_FALSE, the answer
  // when the thread had already joined.
  Wmi() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<LPVOID*>(&locator)),
              S_OK);
    Bstr ns(L"ROOT\\CIMV2");
    EXPECT_EQ(locator->ConnectServer(ns.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), S_OK);
    // The security settings go on the services pointer; the locator refuses the same call with
    // E_NOINTERFACE, as LocatorConnectsOnlyToTheProcessNamespace checks.
    EXPECT_EQ(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
  }
  // The interfaces are released before the thread leaves its apartment. A test must likewise
  // release its enumerators and objects before its Wmi goes out of scope.
  ~Wmi() {
    if (services) services->Release();
    if (locator) locator->Release();
    CoUninitialize();
  }
  // Both BSTRs live until ExecQuery has returned. The caller owns the enumerator it receives.
  HRESULT Query(const std::wstring& text, IEnumWbemClassObject** enumerator, const wchar_t* language = L"WQL") {
    Bstr lang(language), query(text.c_str());
    return services->ExecQuery(lang.value, query.value, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                               nullptr, enumerator);
  }

  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
};

// The defaults stand for a query that gave no enumerator: E_FAIL matches none of the results the
// tests expect, so such a failure cannot pass for an empty answer.
struct Outcome {
  HRESULT next = E_FAIL;
  ULONG returned = 0;
  VARTYPE vt = VT_EMPTY;
  std::wstring text;
};

// The agent's sequence for one process: query, one Next, Get of `property`.
Outcome Fetch(DWORD pid, const wchar_t* property = L"CommandLine") {
  // Each call joins and leaves COM on its own, so Fetch can be repeated within a test without
  // leaving an initialization behind.
  Wmi wmi;
  Outcome out;
  IEnumWbemClassObject* enumerator = nullptr;
  EXPECT_EQ(wmi.Query(QueryFor(pid), &enumerator), S_OK);
  if (!enumerator) return out;
  IWbemClassObject* object = nullptr;
  // With no matching process this gives WBEM_S_FALSE, returned is 0 and object stays null, so the
  // property is not read.
  out.next = enumerator->Next(WBEM_INFINITE, 1, &object, &out.returned);
  if (object) {
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(object->Get(property, 0, &value, nullptr, nullptr), S_OK);
    out.vt = value.vt;
    // The length comes from the BSTR and not from a terminator, so a zero character inside the
    // text would be kept. The copy must be made before VariantClear frees the string.
    if (value.vt == VT_BSTR) out.text.assign(value.bstrVal, SysStringLen(value.bstrVal));
    // Numbers become decimal text so that tests compare one field for both kinds. For VT_NULL the
    // text stays empty and vt alone tells it from an empty string.
    if (value.vt == VT_I4) out.text = std::to_wstring(value.lVal);
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    object->Release();
  }
  enumerator->Release();
  return out;
}

// Each byte becomes one wide character, which is right for ASCII paths. An unreadable link gives
// an empty string.
std::wstring ExeOf(DWORD pid) {
  char buffer[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
  std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return std::wstring(path.begin(), path.end());
}

TEST(WmiTest, CommandLineJoinsArgumentsAndQuotesThoseWithBlanks) {
  struct Case {
    std::vector<std::string> argv;
    std::wstring expected;
  };
  const Case cases[] = {
      {{"/bin/sleep", "30"}, L"/bin/sleep 30"},
      {{"sleep", "30", "30"}, L"sleep 30 30"},
      {{"/opt/my mqm/bin/amqzxma0.exe", "30"}, L"\"/opt/my mqm/bin/amqzxma0.exe\" 30"},
      {{"say \"hi\"", "30"}, L"\"say \\\"hi\\\"\" 30"},
      {{"a\\b c\\", "30"}, L"\"a\\b c\\\\\" 30"},
  };
  for (const Case& c : cases) {
    Child child(c.argv);
    Outcome out = Fetch(child.pid());
    EXPECT_EQ(out.next, Hr(WBEM_S_NO_ERROR));
    EXPECT_EQ(out.returned, 1u);
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(out.text, c.expected);
  }

  // The remaining properties: numbers arrive as VT_I4, property names ignore case, and the parent
  // is this test process because Child forks directly from it.
  Child child({"/bin/sleep", "30"});
  EXPECT_EQ(Fetch(child.pid(), L"ProcessId").text, std::to_wstring(child.pid()));
  EXPECT_EQ(Fetch(child.pid(), L"processid").vt, VT_I4);
  EXPECT_EQ(Fetch(child.pid(), L"ExecutablePath").text, ExeOf(child.pid()));
  EXPECT_EQ(Fetch(child.pid(), L"Name").text, L"sleep");
  EXPECT_EQ(Fetch(child.pid(), L"ParentProcessId").text, std::to_wstring(getpid()));
}

TEST(WmiTest, ZombieHasNoCommandLineAndAReapedProcessNoInstance) {
  // Linux may hand a reaped child's identifier to a new process at once: a round whose query
  // finds a process that is not this one's child proves nothing and is run again.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 20) << "in every round the identifier had gone to another process at once";
    // /bin/true ends at once, so the constructor may already find a zombie without an exe link;
    // its loop stops there and does not use up its full wait.
    Child child({"/bin/true"}, "/bin/true");
    child.AwaitZombie();
    // An ended but unreaped process is still delivered as an instance; its command line and
    // executable path are null, not empty strings.
    Outcome zombie = Fetch(child.pid());
    EXPECT_EQ(zombie.next, Hr(WBEM_S_NO_ERROR));
    EXPECT_EQ(zombie.returned, 1u);
    EXPECT_EQ(zombie.vt, VT_NULL);
    EXPECT_EQ(Fetch(child.pid(), L"ExecutablePath").vt, VT_NULL);

    child.KillAndReap();
    // The parent identifier is asked for because it tells a newcomer from the old child: a process
    // that took over the number normally has another parent.
    Outcome gone = Fetch(child.pid(), L"ParentProcessId");
    // An instance whose parent is this process does not start a new round; it goes on to the
    // checks below and fails them.
    if (gone.returned == 1 && gone.text != std::to_wstring(getpid())) continue;
    EXPECT_EQ(gone.next, Hr(WBEM_S_FALSE));
    EXPECT_EQ(gone.returned, 0u);
    break;
  }
}

TEST(WmiTest, KernelThreadHasNoCommandLine) {
  // If the file cannot be opened, line stays all zero, the search for the name fails and the test
  // is skipped.
  FILE* stat = std::fopen("/proc/2/stat", "r");
  char line[256] = {};
  if (stat) {
    std::fgets(line, sizeof line, stat);
    std::fclose(stat);
  }
  if (!std::strstr(line, "(kthreadd)")) GTEST_SKIP() << "pid 2 is not kthreadd in this pid namespace";
  // A kernel thread has no argument list, so the instance comes with a null command line, while
  // its name can still be read.
  Outcome out = Fetch(2);
  EXPECT_EQ(out.returned, 1u);
  EXPECT_EQ(out.vt, VT_NULL);
  EXPECT_EQ(Fetch(2, L"Name").text, L"kthreadd");
}

TEST(WmiTest, ProcessThatEndsAfterTheQueryIsNotDelivered) {
  Child child({"/bin/sleep", "30"});
  Wmi wmi;
  IEnumWbemClassObject* enumerator = nullptr;
  ASSERT_EQ(wmi.Query(QueryFor(child.pid()), &enumerator), S_OK);
  // The process was alive when the query was accepted and is gone before the first Next, so the
  // instance must depend on the state at Next, not at ExecQuery.
  child.KillAndReap();
  IWbemClassObject* object = nullptr;
  // Starting from 7 shows that Next itself writes the zero.
  ULONG returned = 7;
  EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 1, &object, &returned), Hr(WBEM_S_FALSE));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(object, nullptr);
  enumerator->Release();
}

TEST(WmiTest, OnlyTheProcessQueryIsAccepted) {
  Child child({"/bin/sleep", "30"});
  const std::wstring pid = std::to_wstring(child.pid());
  Wmi wmi;
  struct Case {
    std::wstring query;
    HRESULT result;
    ULONG delivered;
  };
  // Keywords, class and property names ignore case, and blanks, tabs and line ends may surround or
  // be missing around the equals sign. A decimal number that names no process, even one too large
  // for a DWORD, is a valid query with no result; any other shape of the query is refused.
  const Case cases[] = {
      {L"select * from win32_process where processid = " + pid, S_OK, 1},
      {L"  SELECT\t*\nFROM Win32_Process WHERE ProcessId=" + pid + L"  ", S_OK, 1},
      {L"SELECT * from Win32_Process Where ProcessId = -1", S_OK, 0},
      {L"SELECT * from Win32_Process Where ProcessId = 99999999999999999999", S_OK, 0},
      {L"SELECT * from Win32_Process Where ProcessId = 4294967295", S_OK, 0},
      {L"SELECT Name from Win32_Process Where ProcessId = " + pid, Hr(WBEM_E_INVALID_QUERY), 0},
      {L"SELECT * from Win32_Service Where ProcessId = " + pid, Hr(WBEM_E_INVALID_QUERY), 0},
      {L"SELECT * from Win32_Process", Hr(WBEM_E_INVALID_QUERY), 0},
      {L"SELECT * from Win32_Process Where ProcessId = " + pid + L" OR 1 = 1", Hr(WBEM_E_INVALID_QUERY), 0},
      {L"SELECT * from Win32_Process Where ProcessId = '" + pid + L"'", Hr(WBEM_E_INVALID_QUERY), 0},
      {L"SELECT * from Win32_Process Where ProcessId = 0x10", Hr(WBEM_E_INVALID_QUERY), 0},
      {L"SELECT * from Win32_Process Where ProcessId = " + pid + L";", Hr(WBEM_E_INVALID_QUERY), 0},
      {L"SELECT * from Win32_Process Where Handle = " + pid, Hr(WBEM_E_INVALID_QUERY), 0},
      {L"", Hr(WBEM_E_INVALID_QUERY), 0},
  };
  for (const Case& c : cases) {
    // The invalid non-null start value makes the null check below prove that a refused query
    // clears the pointer.
    IEnumWbemClassObject* enumerator = reinterpret_cast<IEnumWbemClassObject*>(1);
    EXPECT_EQ(wmi.Query(c.query, &enumerator), c.result) << c.query;
    if (FAILED(c.result)) {
      EXPECT_EQ(enumerator, nullptr);
      continue;
    }
    ASSERT_NE(enumerator, nullptr);
    IWbemClassObject* objects[2] = {};
    ULONG returned = 0;
    // Two objects are requested but one process at most can match, so Next reports WBEM_S_FALSE
    // even when it delivers one; the count tells the two cases apart.
    EXPECT_EQ(enumerator->Next(0, 2, objects, &returned), Hr(WBEM_S_FALSE)) << c.query;
    EXPECT_EQ(returned, c.delivered) << c.query;
    if (objects[0]) objects[0]->Release();
    enumerator->Release();
  }
  IEnumWbemClassObject* enumerator = nullptr;
  EXPECT_EQ(wmi.Query(QueryFor(child.pid()), &enumerator, L"SQL"), Hr(WBEM_E_INVALID_QUERY_TYPE));
  EXPECT_EQ(wmi.services->ExecQuery(nullptr, nullptr, 0, nullptr, &enumerator), Hr(WBEM_E_INVALID_PARAMETER));
  Bstr lang(L"WQL"), query(QueryFor(child.pid()).c_str());
  EXPECT_EQ(wmi.services->ExecQuery(lang.value, query.value, 0, nullptr, nullptr), Hr(WBEM_E_INVALID_PARAMETER));
  // Texts that are no BSTRs, as callers sometimes pass literals, are read to their terminator.
  std::wstring plain = QueryFor(child.pid());
  ASSERT_EQ(wmi.services->ExecQuery(const_cast<BSTR>(L"WQL"), plain.data(), WBEM_FLAG_FORWARD_ONLY, nullptr,
                                    &enumerator),
            S_OK);

  // Bad arguments of Next and Get are errors.
  IWbemClassObject* object = nullptr;
  ULONG returned = 0;
  EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 1, &object, nullptr), Hr(WBEM_E_INVALID_PARAMETER));
  // WBEM_INFINITE is itself negative (-1), so this shows that other negative timeouts are refused.
  // Neither bad call may use up the instance, which the next line still receives.
  EXPECT_EQ(enumerator->Next(-5, 1, &object, &returned), Hr(WBEM_E_INVALID_PARAMETER));
  ASSERT_EQ(enumerator->Next(WBEM_INFINITE, 1, &object, &returned), S_OK);
  // The enumerator is now exhausted. The lines below go on using object, so a Next that delivers
  // nothing must leave that pointer as it was.
  EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 1, &object, &returned), Hr(WBEM_S_FALSE));
  EXPECT_EQ(enumerator->Reset(), Hr(WBEM_E_INVALID_OPERATION)) << "the enumerator is forward-only";
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(object->Get(L"NoSuchProperty", 0, &value, nullptr, nullptr), Hr(WBEM_E_NOT_FOUND));
  EXPECT_EQ(object->Get(nullptr, 0, &value, nullptr, nullptr), Hr(WBEM_E_INVALID_PARAMETER));
  CIMTYPE type = 0;
  // The value may be left out when just the type is wanted.
  EXPECT_EQ(object->Get(L"CommandLine", 0, nullptr, &type, nullptr), S_OK);
  EXPECT_EQ(type, CIM_STRING);
  EXPECT_EQ(object->Put(L"CommandLine", 0, &value, CIM_STRING), E_NOTIMPL);
  object->Release();
  enumerator->Release();
}

TEST(WmiTest, LocatorConnectsOnlyToTheProcessNamespace) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  IWbemLocator* locator = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_ALL, IID_IWbemLocator,
                             reinterpret_cast<LPVOID*>(&locator)),
            S_OK);
  struct Case {
    const wchar_t* name;
    HRESULT result;
  };
  // The namespace ignores case, takes slashes in either direction and may be preceded by the local
  // machine written as a dot; other namespaces are refused, even the parent ROOT.
  const Case cases[] = {{L"ROOT\\CIMV2", S_OK},
                        {L"root\\cimv2", S_OK},
                        {L"//./root/cimv2", S_OK},
                        {L"\\\\.\\ROOT\\CIMV2", S_OK},
                        {L"ROOT\\DEFAULT", Hr(WBEM_E_INVALID_NAMESPACE)},
                        {L"ROOT", Hr(WBEM_E_INVALID_NAMESPACE)},
                        {L"", Hr(WBEM_E_INVALID_NAMESPACE)}};
  for (const Case& c : cases) {
    Bstr ns(c.name);
    IWbemServices* services = reinterpret_cast<IWbemServices*>(1);
    EXPECT_EQ(locator->ConnectServer(ns.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), c.result)
        << c.name;
    if (SUCCEEDED(c.result)) {
      ASSERT_NE(services, nullptr);
      services->Release();
    } else {
      EXPECT_EQ(services, nullptr);
    }
  }
  Bstr ns(L"ROOT\\CIMV2"), user(L"someone");
  IWbemServices* services = nullptr;
  // A user name is refused for a connection to the local machine, even with a namespace that is
  // otherwise accepted.
  EXPECT_EQ(locator->ConnectServer(ns.value, user.value, nullptr, nullptr, 0, nullptr, nullptr, &services),
            Hr(WBEM_E_LOCAL_CREDENTIALS));
  EXPECT_EQ(locator->ConnectServer(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
            Hr(WBEM_E_INVALID_PARAMETER));
  EXPECT_EQ(locator->ConnectServer(ns.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
            Hr(WBEM_E_INVALID_PARAMETER));
  // Proxy security applies to the service connection, not to the in-process locator.
  EXPECT_EQ(CoSetProxyBlanket(locator, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
            E_NOINTERFACE);
  EXPECT_EQ(CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
            E_INVALIDARG);
  locator->Release();
  CoUninitialize();
}

TEST(ComTest, CreateInstanceKnowsOnlyTheInProcessLocator) {
  // The thread has not joined an apartment yet, so creation must fail and still clear the output
  // pointer. This relies on earlier tests having balanced their initializations on this thread.
  LPVOID object = reinterpret_cast<LPVOID>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  struct Case {
    const CLSID* clsid;
    DWORD context;
    const IID* iid;
    bool outer;
    HRESULT result;
  };
  // The rows after the two successes each change one thing: an interface identifier in place of
  // the class, a context other than in-process, an interface the locator lacks, and an outer
  // object for aggregation.
  const Case cases[] = {
      {&CLSID_WbemLocator, CLSCTX_INPROC_SERVER, &IID_IWbemLocator, false, S_OK},
      {&CLSID_WbemLocator, CLSCTX_INPROC_SERVER, &IID_IUnknown, false, S_OK},
      {&IID_IWbemLocator, CLSCTX_INPROC_SERVER, &IID_IWbemLocator, false, REGDB_E_CLASSNOTREG},
      {&CLSID_WbemLocator, CLSCTX_LOCAL_SERVER, &IID_IWbemLocator, false, REGDB_E_CLASSNOTREG},
      {&CLSID_WbemLocator, CLSCTX_INPROC_SERVER, &IID_IWbemServices, false, E_NOINTERFACE},
      {&CLSID_WbemLocator, CLSCTX_INPROC_SERVER, &IID_IWbemLocator, true, CLASS_E_NOAGGREGATION},
  };
  for (const Case& c : cases) {
    IUnknown* outer = nullptr;
    // A second locator serves as the outer object, so the refusal is tested with a real interface
    // pointer.
    if (c.outer) {
      ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                 reinterpret_cast<LPVOID*>(&outer)),
                S_OK);
    }
    object = reinterpret_cast<LPVOID>(1);
    EXPECT_EQ(CoCreateInstance(*c.clsid, outer, c.context, *c.iid, &object), c.result);
    if (SUCCEEDED(c.result)) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 0u) << "the caller holds the only reference";
    } else {
      EXPECT_EQ(object, nullptr);
    }
    if (outer) outer->Release();
  }
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, nullptr),
            E_INVALIDARG);
  CoUninitialize();
}

TEST(ComTest, EveryInterfaceCountsItsReferences) {
  Child child({"/bin/sleep", "30"});
  Wmi wmi;
  IEnumWbemClassObject* enumerator = nullptr;
  ASSERT_EQ(wmi.Query(QueryFor(child.pid()), &enumerator), S_OK);
  IWbemClassObject* object = nullptr;
  ULONG returned = 0;
  ASSERT_EQ(enumerator->Next(WBEM_INFINITE, 1, &object, &returned), S_OK);

  struct Case {
    IUnknown* object;
    const IID* own;
  };
  const Case cases[] = {{wmi.locator, &IID_IWbemLocator},
                        {wmi.services, &IID_IWbemServices},
                        {enumerator, &IID_IEnumWbemClassObject},
                        {object, &IID_IWbemClassObject}};
  // Each object starts with one reference. AddRef makes it 2 and the two successful QueryInterface
  // calls make it 4; the failed ones add nothing, so the three releases return 3, 2 and 1 and
  // leave the original reference.
  for (const Case& c : cases) {
    EXPECT_EQ(c.object->AddRef(), 2u);
    void* same = nullptr;
    ASSERT_EQ(c.object->QueryInterface(*c.own, &same), S_OK);
    EXPECT_EQ(same, c.object);
    void* unknown = nullptr;
    ASSERT_EQ(c.object->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, c.object);
    void* other = reinterpret_cast<void*>(1);
    // Picks an interface the object does not have: the services interface for the locator, the
    // locator interface for the others.
    const IID& foreign = c.own == &IID_IWbemLocator ? IID_IWbemServices : IID_IWbemLocator;
    EXPECT_EQ(c.object->QueryInterface(foreign, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(c.object->QueryInterface(*c.own, nullptr), E_POINTER);
    EXPECT_EQ(c.object->Release(), 3u);
    EXPECT_EQ(c.object->Release(), 2u);
    EXPECT_EQ(c.object->Release(), 1u);
  }

  // A VARIANT holding an interface releases it when cleared.
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = object;
  // Storing the pointer in the VARIANT does not count it, so the VARIANT's own reference is added
  // here. The count goes 2, then 1 after VariantClear, and the final Release returns 0.
  object->AddRef();
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(enumerator->Release(), 0u);
}

TEST(ComTest, ApartmentModeIsPerThreadAndCounted) {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // S_FALSE still counts as an initialization and needs its own CoUninitialize. The refused call
  // on the next line does not count, so two must be balanced at the end.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
  EXPECT_EQ(type, APTTYPE_MTA);

  // Another thread joins its own apartment; a single-threaded one refuses the other mode and
  // stays as it was, still able to create the locator.
  std::thread([] {
    APTTYPE t;
    APTTYPEQUALIFIER q;
    // A new thread starts outside any apartment, even though the thread that started it is in the
    // multithreaded one.
    EXPECT_EQ(CoGetApartmentType(&t, &q), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // The first single-threaded apartment of the process is its main one; one that another
    // thread joins beside it is a plain one (CoGetApartmentType: APTTYPE_MAINSTA, APTTYPE_STA).
    ASSERT_EQ(CoGetApartmentType(&t, &q), S_OK);
    EXPECT_EQ(t, APTTYPE_MAINSTA);
    // Runs while the outer thread is still in its apartment; otherwise this one would be the first
    // single-threaded apartment and not the plain one expected.
    std::thread([] {
      APTTYPE other;
      APTTYPEQUALIFIER otherQualifier;
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
      ASSERT_EQ(CoGetApartmentType(&other, &otherQualifier), S_OK);
      EXPECT_EQ(other, APTTYPE_STA);
      CoUninitialize();
    }).join();
    IWbemLocator* locator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<LPVOID*>(&locator)),
              S_OK);
    if (locator) locator->Release();
    // Balances the single successful call of this thread, so it may afterwards choose the other
    // mode.
    CoUninitialize();
    EXPECT_EQ(CoGetApartmentType(&t, &q), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "after the last uninitialize any mode";
    CoUninitialize();
  }).join();

  CoUninitialize();
  ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK) << "one initialization is still to be balanced";
  CoUninitialize();
  EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
  CoUninitialize();  // unbalanced: harmless
  // A flag value that is not accepted and a non-null reserved pointer are both refused, and the
  // last check shows that neither call joined an apartment.
  EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
  int reserved = 0;
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
  EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
}

TEST(ComTest, SecurityIsSetOncePerProcess) {
  // The only test that sets it: the setting lasts for the process.
  std::thread([] {
    // Refused attempts do not use up the one setting: this call comes before the thread joins COM
    // and the next has an impersonation level out of range, yet the third still succeeds.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, 9, nullptr, EOAC_NONE,
                                   nullptr),
              E_INVALIDARG);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
    CoUninitialize();
  }).join();
  // The setting outlives both the thread that made it and that thread's apartment, and it holds
  // for the other apartment mode too.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            RPC_E_TOO_LATE)
      << "another thread, after the first one uninitialized";
  CoUninitialize();
}

TEST(ComTest, BstrsCarryTheirLengthBeforeTheText) {
  BSTR text = SysAllocString(L"abc");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(SysStringByteLen(text), 3 * sizeof(OLECHAR));
  uint32_t prefix = 0;
  // The four bytes before the text hold its length in bytes without the terminator: with a 4-byte
  // OLECHAR, three characters give 12. SysStringLen returns characters, SysStringByteLen bytes.
  std::memcpy(&prefix, reinterpret_cast<BYTE*>(text) - 4, 4);
  EXPECT_EQ(prefix, 3 * sizeof(OLECHAR));
  EXPECT_EQ(text[3], L'\0');
  EXPECT_STREQ(text, L"abc");
  SysFreeString(text);

  const OLECHAR withNul[] = {L'a', L'\0', L'b', L'c'};
  // Three of the four characters are copied, the zero among them, so index 3 must be the added
  // terminator and not the c of the source.
  BSTR counted = SysAllocStringLen(withNul, 3);
  EXPECT_EQ(SysStringLen(counted), 3u);
  EXPECT_EQ(std::wstring(counted, 3), std::wstring(withNul, 3));
  EXPECT_EQ(counted[3], L'\0');
  SysFreeString(counted);
  // Without a source the characters are left for the caller to fill, so the length and the
  // terminator are all that is checked.
  BSTR blank = SysAllocStringLen(nullptr, 2);
  EXPECT_EQ(SysStringLen(blank), 2u);
  EXPECT_EQ(blank[2], L'\0');
  SysFreeString(blank);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  value.vt = VT_BSTR;
  // The VARIANT owns this string from here on; VariantClear frees it, so there is no
  // SysFreeString.
  value.bstrVal = SysAllocString(L"owned");
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  // The type is set without any array behind it; the call must refuse the type and not touch the
  // value.
  value.vt = VT_ARRAY | VT_I4;
  EXPECT_EQ(VariantClear(&value), DISP_E_BADVARTYPE);
}

TEST(ComTest, InjectedFailuresReachTheCaller) {
  Child child({"/bin/sleep", "30"});
  // An injected failure hits one call: the Wmi below initializes COM normally without the faults
  // being cleared first.
  winplat::testing::FailCall("CoInitializeEx", static_cast<DWORD>(E_OUTOFMEMORY));
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED) << "the failed call joined nothing";

  Wmi wmi;
  winplat::testing::FailCall("IWbemServices::ExecQuery", static_cast<DWORD>(WBEM_E_ACCESS_DENIED));
  IEnumWbemClassObject* enumerator = nullptr;
  EXPECT_EQ(wmi.Query(QueryFor(child.pid()), &enumerator), Hr(WBEM_E_ACCESS_DENIED));
  // The same query succeeds the second time, which shows that the failure was used up and the
  // connection still works.
  ASSERT_EQ(wmi.Query(QueryFor(child.pid()), &enumerator), S_OK);
  winplat::testing::FailCall("IEnumWbemClassObject::Next", static_cast<DWORD>(WBEM_E_TRANSPORT_FAILURE));
  IWbemClassObject* object = nullptr;
  ULONG returned = 0;
  EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 1, &object, &returned), Hr(WBEM_E_TRANSPORT_FAILURE));
  EXPECT_EQ(object, nullptr);
  enumerator->Release();
  // Removes any failure not yet used, so that none reaches a later test in this process.
  winplat::testing::ClearFaults();
}

}  // namespace
