// Checks of a resource's attributes before an entry point acts on the queue manager.
#pragma once

#include "webspheremqattrib.h"

// 0 when the attributes suit the entry point ("online", "offline", "monitor" or "clean"), else 1
// after reporting every problem found. For online a ResLogLevel other than INFO or TRACE is also
// set back to INFO.
int ArgsValid(CWebsphereMQAttrib& attrib, const char* entryPoint);
// 0 when the command interpreter that the second-level monitor runs can be found below Home.
int ArgsValidSecondLevelMonitor(CWebsphereMQAttrib& attrib);
