// The Windows services that the agent and the class library use. On Windows these are the
// system's own headers; elsewhere they are the platform layer's, with the same names and values.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <process.h>
#include <userenv.h>
#include <aclapi.h>
#include <sddl.h>
#include <objbase.h>
#include <wbemidl.h>
#include <oleauto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#else
#include "winplat/types.h"
#include "winplat/handles.h"
#include "winplat/heap.h"
#include "winplat/text.h"
#include "winplat/clock.h"
#include "winplat/sync.h"
#include "winplat/files.h"
#include "winplat/modules.h"
#include "winplat/version.h"
#include "winplat/native.h"
#include "winplat/process.h"
#include "winplat/toolhelp.h"
#include "winplat/psapi.h"
#include "winplat/pipes.h"
#include "winplat/createprocess.h"
#include "winplat/jobs.h"
#include "winplat/logon.h"
#include "winplat/message.h"
#include "winplat/security.h"
#include "winplat/com.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#endif
