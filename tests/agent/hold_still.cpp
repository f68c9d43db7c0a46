// Test helper: a program that does nothing but wait to be killed, whatever its arguments; copied
// under an installation's name, it plays a process that only looks like one of the queue manager's.
#include <unistd.h>

int main() {
  for (;;) pause();
}
