// winplat-resume: where a process created suspended waits. CreateProcessW execs it in the new
// process in place of the program, so that the parent need not stay a copy of itself meanwhile;
// it execs the program once ResumeThread sends its byte, and ends with 127 when every thread
// handle is closed without one (or the program cannot be run).
//   winplat-resume FD PROGRAM ARGV0 [ARG...]   (the environment is the program's)
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) return 127;
  char* end = nullptr;
  long fd = strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || fd < 0 || fd > 1024) return 127;
  char go = 0;
  ssize_t got;
  do got = read(static_cast<int>(fd), &go, 1);
  while (got < 0 && errno == EINTR);
  if (got != 1) _exit(127);
  close(static_cast<int>(fd));
  execve(argv[2], argv + 3, environ);
  _exit(127);
}
