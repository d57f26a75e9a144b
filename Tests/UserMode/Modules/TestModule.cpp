// A module for the loader tests: two exported functions and a counter that
// tells whether a load gave a fresh copy.
extern "C" int KrTestModuleAnswer() { return 42; }

static int gCalls = 0;
extern "C" int KrTestModuleCount() { return ++gCalls; }
