// LeakSanitizer's suppressions for test programs that use the GDI+
// stand-in's text: fontconfig loses two blocks (288 bytes) when it loads
// its configuration, once per process, in the library itself (FcInit alone
// shows it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
