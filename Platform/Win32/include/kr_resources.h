// The machine's side of the resource calls: the table that a module's
// embedded resources enter at start-up. The source that
// kr_embed_resources (cmake/KrResources.cmake) generates calls
// RegisterModuleResources from a static initialiser of the module; code
// does not call it by hand.
#pragma once

#include <cstddef>

namespace KrWin32 {

struct EmbeddedResource {
  const char* type;  // UTF-8, as given to the CMake function ("GDIPLUS")
  const char* name;  // UTF-8 ("LOGO_PNG")
  const unsigned char* data;
  size_t size;
};

// Enters count resources of the module that holds the address anchor (a
// variable of the generated source). The array must live as long as the
// module.
void RegisterModuleResources(const void* anchor, const EmbeddedResource* resources, size_t count);

}  // namespace KrWin32
