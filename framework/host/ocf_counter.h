// The counter behind SecondLevelMonitor, kept between the monitor actions of a resource, which are
// separate processes, in a file per resource instance under HA_RSCTMP.
#pragma once

#include <cstdio>
#include <string>

namespace kivoagent::ocf {

// Hands the stored count to the agent's cookie store, where its monitor keeps the counter. A
// counter that cannot be trusted (a FIFO, another user's file) is said and not used: the count
// starts again.
void RestoreCounter(const std::string& instance, FILE* err);

// Keeps the agent's counter for the next monitor, which is another process; no counter, no file.
// The directory is made private when missing and must be root's; the file is replaced under a
// fresh name, so nothing planted at the counter's name or beside it is ever opened.
void SaveCounter(const std::string& instance, FILE* err);

}  // namespace kivoagent::ocf
