// The machine's side of the resource calls: the table that a module's
// embedded resources enter at start-up. The source that
// kr_embed_resources (cmake/KrResources.cmake) generates calls
// RegisterModuleResources from a static initialiser of the module and
// UnregisterModuleResources when the module ends; code does not call them
// by hand.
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
// Takes them out again (the generated source calls it when the module is
// unloaded); handles to them name nothing from then on.
void UnregisterModuleResources(const void* anchor);

}  // namespace KrWin32
