// The entry of the process tests: either the test run, or one of the child modes that the
// tests start as real processes of their own.
#include "child_modes.h"

int main(int argc, char** argv) { return RunTestsOrChild(argc, argv); }
