// Internal: ending a process tree with SIGKILL through verified pidfds, as job objects end their
// sessions and groups; used where a process's descendants must go with it.
#pragma once

#include <sys/types.h>

namespace winplat {

// Kills every living descendant of process `root` (which the caller keeps from being reaped, so
// that its identifier cannot be reused) and repeats the walk until it finds none it has not
// killed yet; `root` itself is left alone. The tree holds together only while nothing is
// orphaned past `root`: make `root` a child subreaper and stop it first, so that it starts
// nothing more and every orphan of the tree comes back to it.
void KillDescendants(pid_t root);

}  // namespace winplat
