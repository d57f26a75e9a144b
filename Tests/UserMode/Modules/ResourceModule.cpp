// A module that embeds a resource of its own (CMakeLists.txt), for the
// resource tests: found through its module handle, gone once it is unloaded.
extern "C" int KrTestResourceModuleAnswer() { return 7; }
