// For test programs that draw through the WGL stand-in: Mesa's software
// rasteriser draws on the thread that calls OpenGL. LeakSanitizer's check at
// exit stops every thread of the process, and its tracer now and then
// crashes on llvmpipe's idle rasteriser threads. Set before any OpenGL
// library starts (the stand-ins open EGL and GLX at their first use); an
// environment that sets LP_NUM_THREADS keeps its value. The pictures are the
// same with any number of rasteriser threads.
#include <cstdlib>

namespace {

const int kSingleThreaded = setenv("LP_NUM_THREADS", "0", 0);

}  // namespace
