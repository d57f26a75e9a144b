// Module resources: the files each module embedded at build time, found by
// module, type and name (FindResource), read in place (LoadResource,
// LockResource, SizeofResource).
#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "Win32Internal.h"
#include "kr_resources.h"
#include "windows.h"

namespace KrWin32 {

namespace {

// One registered resource. The bytes stay where the module put them: data is the pointer given at
// registration, so those bytes must outlive the entry.
struct Resource {
  std::string type;  // folded case
  std::string name;  // folded case
  const unsigned char* data;
  size_t size;
};

// What one RegisterModuleResources call added. The pointers lead into Table::resources, which owns
// the entries.
struct Registration {
  const void* anchor;
  HMODULE module = nullptr;  // found on first use: the loader may not be ready at start-up
  bool resolved = false;
  std::vector<Resource*> resources;
};

// One mutex guards both lists, and the cached module fields inside each registration, because a
// lookup can write those too.
struct Table {
  std::mutex mutex;
  std::list<Resource> resources;  // stable addresses: an HRSRC is one of them
  std::list<Registration> registrations;
};

// The table is allocated once and never deleted, so code that runs during static destruction can
// still use it.
Table& GetTable() {
  static Table* table = new Table();
  return *table;
}

// Turns the anchor, an address inside the module, into its handle and caches the answer. A failed
// lookup is not cached, so the next search tries again. Call it with the table's mutex held.
HMODULE ModuleOf(Registration& r) {
  if (!r.resolved) {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(r.anchor), &module)) {
      r.module = module;
      r.resolved = true;
    }
  }
  return r.resolved ? r.module : nullptr;
}

// The registered resource a handle names, or null; the caller holds the
// mutex.
const Resource* Known(Table& t, const void* handle) {
  // Only addresses are compared and the handle is never dereferenced, so a stale or made-up value
  // matches no live entry and gives null.
  for (const Resource& r : t.resources)
    if (&r == handle) return &r;
  return nullptr;
}

HRSRC Find(HMODULE module, const std::string& name, const std::string& type) {
  // A null module means the executable of the process.
  if (!module) module = GetModuleHandleW(nullptr);
  const std::string foldedName = FoldCase(name);
  const std::string foldedType = FoldCase(type);
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  // Remembers whether the module has the type at all, which picks the error. With only "LOGO" of
  // type "PNG" registered, asking for "ICON" of type "PNG" reports the name as missing, while
  // "LOGO" of type "WAVE" reports the type.
  bool typeSeen = false;
  for (Registration& r : t.registrations) {
    if (ModuleOf(r) != module) continue;
    for (Resource* resource : r.resources) {
      if (resource->type != foldedType) continue;
      typeSeen = true;
      if (resource->name == foldedName) return reinterpret_cast<HRSRC>(resource);
    }
  }
  return Fail(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND,
              static_cast<HRSRC>(nullptr));
}

}  // namespace

void RegisterModuleResources(const void* anchor, const EmbeddedResource* resources, size_t count) {
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  Registration& r = t.registrations.emplace_back();
  r.anchor = anchor;
  for (size_t i = 0; i < count; ++i) {
    const EmbeddedResource& e = resources[i];
    t.resources.push_back({FoldCase(e.type), FoldCase(e.name), e.data, e.size});
    // The address is taken after the push, from the list's own element, since that address becomes
    // the HRSRC.
    r.resources.push_back(&t.resources.back());
  }
}

void UnregisterModuleResources(const void* anchor) {
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  for (auto r = t.registrations.begin(); r != t.registrations.end();) {
    if (r->anchor != anchor) {
      ++r;
      continue;
    }
    // The entries go before the registration, because the predicate reads the registration's
    // pointer list. Handles to them are then unknown to SizeofResource and LoadResource.
    t.resources.remove_if([&](const Resource& resource) {
      return std::find(r->resources.begin(), r->resources.end(), &resource) != r->resources.end();
    });
    r = t.registrations.erase(r);
  }
}

}  // namespace KrWin32

using namespace KrWin32;

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  // Null comes first, as it would also pass for integer identifier 0.
  if (!lpName || !lpType) return Fail(ERROR_INVALID_PARAMETER, static_cast<HRSRC>(nullptr));
  // An integer identifier is no string pointer and must not reach Narrow. Entries are keyed by
  // strings, so it is reported as not found, the type before the name.
  if (IS_INTRESOURCE(lpType)) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, static_cast<HRSRC>(nullptr));
  if (IS_INTRESOURCE(lpName)) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, static_cast<HRSRC>(nullptr));
  return Find(hModule, Narrow(lpName), Narrow(lpType));
}

HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
  if (!lpName || !lpType) return Fail(ERROR_INVALID_PARAMETER, static_cast<HRSRC>(nullptr));
  if (IS_INTRESOURCE(lpType)) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, static_cast<HRSRC>(nullptr));
  if (IS_INTRESOURCE(lpName)) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, static_cast<HRSRC>(nullptr));
  return Find(hModule, lpName, lpType);
}

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  (void)hModule;
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  const Resource* r = Known(t, hResInfo);
  if (!r) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, DWORD{0});
  return static_cast<DWORD>(r->size);
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
  (void)hModule;
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  const Resource* r = Known(t, hResInfo);
  if (!r) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, static_cast<HGLOBAL>(nullptr));
  // The HGLOBAL is the address of the embedded bytes themselves, which is why LockResource can
  // return it unchanged.
  return const_cast<unsigned char*>(r->data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

BOOL WINAPI FreeResource(HGLOBAL hResData) {
  (void)hResData;
  // FALSE is this call's success value; LoadResource allocated nothing to release.
  return FALSE;
}
