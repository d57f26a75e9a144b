// Device interfaces (registration, state, their registry keys) and the file
// objects of opens.
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "KernelInternal.h"
#include "SimUtf.h"

namespace KrKernel {
namespace {

// Keeps the table of registered device interfaces and the count of open files for each physical
// device. Registration builds a symbolic link from hardware ID, instance name and class GUID, and
// later calls find the record by that link. Enabling, disabling or forgetting an interface changes
// the record under the table's mutex and calls the hook afterwards, with a copy and without the
// lock. File objects are counted against the bottom device of their stack, and closing the last
// one calls a second hook. The device table in Io.cpp has its own mutex; neither is held while the
// other is taken.
constexpr CSHORT IO_TYPE_FILE = 5;
constexpr ULONG kStringTag = 0x6e697453;  // "Stin"

struct Interfaces {
  std::mutex mutex;
  std::list<DeviceInterfaceRecord> records;
  std::map<PDEVICE_OBJECT, std::u16string> instances;  // physical device -> instance part of its paths
  // Only goes up, so a number given to a forgotten device isn't given out again.
  int nextInstance = 1;
  DeviceInterfaceHook hook;
  // physical device -> open files
  std::map<PDEVICE_OBJECT, size_t> openFiles;
  // The physical device as found at creation, so that a close lowers the same count even if the
  // stack has changed since.
  std::map<PFILE_OBJECT, PDEVICE_OBJECT> files;
  LastFileClosedHook lastClosed;
};

Interfaces& I() {
  static Interfaces* interfaces = new Interfaces;  // never destroyed
  return *interfaces;
}

std::u16string GuidText(const GUID& g) {
  // The text takes 38 characters and the terminator: 32 hex digits, 4 dashes and 2 braces.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(g.Data1),
                unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return Sim::Utf8ToUtf16(text);
}

// Folds ASCII letters only; other characters must match exactly.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::u16string Of(PCUNICODE_STRING s) {
  // A null string or buffer reads as empty. Length is in bytes, so a Length of 6 gives 3
  // characters.
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// The record of a link, under the lock.
DeviceInterfaceRecord* FindLocked(std::u16string_view link) {
  for (auto& r : I().records)
    if (EqualNoCase(r.symbolicLink, link)) return &r;
  return nullptr;
}

// The hook is copied and called without the lock, because it may call back into functions that
// take this mutex. The record must be the caller's own copy, not a reference into the list, which
// can change meanwhile.
void Notify(const DeviceInterfaceRecord& record) {
  DeviceInterfaceHook hook;
  {
    std::lock_guard lock(I().mutex);
    hook = I().hook;
  }
  if (hook) hook(record);
}

}  // namespace

std::string InterfaceKeyPath(const GUID& classGuid, const std::string& userPath) {
  // Control\DeviceClasses\{class}\##?#<instance>#{class}\#<reference>\Device Parameters
  if (userPath.size() <= 4 || userPath.compare(0, 4, "\\\\?\\") != 0) return {};
  std::u16string link =
      u"\\??\\" + Sim::Utf8ToUtf16(std::string_view(userPath).substr(4));  // "\??\inst#{class}[\ref]"
  std::u16string head = link, reference;
  size_t slash = link.find(u'\\', 4);
  if (slash != std::u16string::npos) {
    head = link.substr(0, slash);
    reference = link.substr(slash + 1);
  }
  std::u16string name = u"##?#" + head.substr(4);
  std::u16string path = u"Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\" +
                        GuidText(classGuid) + u"\\" + name + u"\\#" + reference + u"\\Device Parameters";
  return Sim::Utf16ToUtf8(path);
}

bool InterfaceKeyOf(PCUNICODE_STRING link, std::string* storePath) {
  std::lock_guard lock(I().mutex);
  DeviceInterfaceRecord* r = FindLocked(Of(link));
  if (!r) return false;
  *storePath = InterfaceKeyPath(r->classGuid, r->userPath);
  return true;
}

// Returns copies, so the caller can use them without the lock. A null class matches every class.
std::vector<DeviceInterfaceRecord> DeviceInterfaces(const GUID* classGuid, bool enabledOnly) {
  std::lock_guard lock(I().mutex);
  std::vector<DeviceInterfaceRecord> out;
  for (auto& r : I().records)
    if ((!classGuid || r.classGuid == *classGuid) && (!enabledOnly || r.enabled)) out.push_back(r);
  return out;
}

// The swap leaves the previous hook in the parameter, so the caller gets it back and can restore
// it later.
DeviceInterfaceHook SetDeviceInterfaceHook(DeviceInterfaceHook hook) {
  std::lock_guard lock(I().mutex);
  std::swap(hook, I().hook);
  return hook;
}

void ForgetDeviceInterfaces(PDEVICE_OBJECT physicalDevice) {
  std::vector<DeviceInterfaceRecord> disabled;
  {
    std::lock_guard lock(I().mutex);
    for (auto it = I().records.begin(); it != I().records.end();) {
      if (it->physicalDevice != physicalDevice) {
        ++it;
        continue;
      }
      // Only interfaces that were enabled are reported, as copies already marked disabled.
      if (it->enabled) {
        it->enabled = false;
        disabled.push_back(*it);
      }
      it = I().records.erase(it);
    }
    // Drops the instance name as well; a later registration for this address chooses a new one.
    I().instances.erase(physicalDevice);
  }
  for (auto& r : disabled) Notify(r);
}

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName, PFILE_OBJECT related) {
  auto file = new FILE_OBJECT{};
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->RelatedFileObject = related;
  if (!fileName.empty()) {
    size_t bytes = fileName.size() * sizeof(WCHAR);
    file->FileName.Buffer = new WCHAR[fileName.size() + 1];
    std::memcpy(file->FileName.Buffer, fileName.data(), bytes);
    file->FileName.Buffer[fileName.size()] = 0;
    // Length leaves out the terminator and MaximumLength includes it: a name of 3 characters gives
    // 6 and 8.
    file->FileName.Length = USHORT(bytes);
    file->FileName.MaximumLength = USHORT(bytes + sizeof(WCHAR));
  }
  // Looked up before the lock below, since it takes the mutex of the device table.
  PDEVICE_OBJECT physical = BottomOfStack(device);
  std::lock_guard lock(I().mutex);
  I().files[file] = physical;
  ++I().openFiles[physical];
  return file;
}

void DeleteFileObject(PFILE_OBJECT file) {
  if (!file) return;
  PDEVICE_OBJECT physical = nullptr;
  LastFileClosedHook hook;
  {
    std::lock_guard lock(I().mutex);
    auto it = I().files.find(file);
    // The pointer is only compared so far; one that isn't in the table is left alone and not
    // freed.
    if (it == I().files.end()) return;
    physical = it->second;
    I().files.erase(it);
    // With two files open, the first close leaves 1 and clears physical, so no hook runs; the
    // second reaches 0, removes the entry and picks up the hook.
    if (--I().openFiles[physical] == 0) {
      I().openFiles.erase(physical);
      hook = I().lastClosed;
    } else {
      physical = nullptr;
    }
  }
  delete[] file->FileName.Buffer;
  file->Type = 0;
  delete file;
  // Called after the count is gone and the lock released, so the hook may query or open files
  // itself.
  if (hook && physical) hook(physical);
}

size_t OpenFileCount(PDEVICE_OBJECT physicalDevice) {
  std::lock_guard lock(I().mutex);
  // Uses find because operator[] would add a zero entry for each device asked about.
  auto it = I().openFiles.find(physicalDevice);
  return it == I().openFiles.end() ? 0 : it->second;
}

LastFileClosedHook SetLastFileClosedHook(LastFileClosedHook hook) {
  std::lock_guard lock(I().mutex);
  std::swap(hook, I().lastClosed);
  return hook;
}

}  // namespace KrKernel

using namespace KrKernel;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface")) return STATUS_INVALID_DEVICE_STATE;
  if (!PhysicalDeviceObject || !InterfaceClassGuid || !SymbolicLinkName) return STATUS_INVALID_PARAMETER;
  // Only the bottom device of a stack may register, as records and instance names are keyed by it.
  if (BottomOfStack(PhysicalDeviceObject) != PhysicalDeviceObject) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string reference = Of(ReferenceString);
  // A backslash separates the reference from the rest of the link, and InterfaceKeyPath splits at
  // the first one.
  if (reference.find(u'\\') != std::u16string::npos || reference.find(u'/') != std::u16string::npos)
    return STATUS_INVALID_PARAMETER;
  // The instance path: the first hardware ID and an instance number.
  std::u16string hardwareId = u"ROOT\\UNKNOWN";
  ULONG length = 0;
  if (IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyHardwareID, 0, nullptr, &length) ==
          STATUS_BUFFER_TOO_SMALL &&
      length >= 2) {
    // The extra zero element ends the text even if the stored property has no terminator.
    // Assigning from the pointer stops at the first zero, which picks the first ID of a list.
    std::vector<char16_t> ids(length / 2 + 1, 0);
    if (NT_SUCCESS(IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyHardwareID, length, ids.data(),
                                       &length)) &&
        ids[0])
      hardwareId = ids.data();
  }
  const std::u16string instanceId = DeviceInstanceId(PhysicalDeviceObject);
  DeviceInterfaceRecord record;
  {
    std::lock_guard lock(I().mutex);
    auto it = I().instances.find(PhysicalDeviceObject);
    if (it == I().instances.end()) {
      // An empty ID, or one that another device already uses in any ASCII case, is replaced by the
      // next number. The name then stays with the device, so its later interfaces share it.
      bool taken = instanceId.empty();
      for (const auto& [device, name] : I().instances)
        if (EqualNoCase(name, instanceId)) taken = true;
      std::u16string name = taken ? Sim::Utf8ToUtf16(std::to_string(I().nextInstance++)) : instanceId;
      it = I().instances.emplace(PhysicalDeviceObject, name).first;
    }
    std::u16string instance = hardwareId + u"\\" + it->second;
    // ROOT\UNKNOWN\1 becomes ROOT#UNKNOWN#1, which leaves the backslash free to introduce the
    // reference.
    for (auto& c : instance)
      if (c == u'\\') c = u'#';
    std::u16string link = u"\\??\\" + instance + u"#" + GuidText(*InterfaceClassGuid);
    if (!reference.empty()) link += u"\\" + reference;
    DeviceInterfaceRecord* existing = FindLocked(link);
    // Registering the same interface again adds nothing and returns the link as first stored.
    if (existing) {
      record = *existing;
    } else {
      record.symbolicLink = link;
      record.userPath = "\\\\?\\" + Sim::Utf16ToUtf8(std::u16string_view(link).substr(4));
      record.classGuid = *InterfaceClassGuid;
      record.referenceString = reference;
      record.physicalDevice = PhysicalDeviceObject;
      I().records.push_back(record);
    }
  }
  size_t bytes = record.symbolicLink.size() * sizeof(WCHAR);
  // The caller owns this buffer and gives it back through RtlFreeUnicodeString, which frees with
  // the same tag.
  auto buffer = static_cast<PWSTR>(AllocateSystemPool(bytes + sizeof(WCHAR), kStringTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, record.symbolicLink.data(), bytes);
  buffer[record.symbolicLink.size()] = 0;
  SymbolicLinkName->Buffer = buffer;
  SymbolicLinkName->Length = USHORT(bytes);
  SymbolicLinkName->MaximumLength = USHORT(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState")) return STATUS_INVALID_DEVICE_STATE;
  if (!SymbolicLinkName) return STATUS_INVALID_PARAMETER;
  DeviceInterfaceRecord record;
  {
    std::lock_guard lock(I().mutex);
    DeviceInterfaceRecord* r = FindLocked(Of(SymbolicLinkName));
    if (!r) return STATUS_OBJECT_NAME_NOT_FOUND;
    // No change means no hook call. Enabling twice gives STATUS_OBJECT_NAME_EXISTS; disabling
    // twice gives the same status as an unknown link.
    if (bool(Enable) == r->enabled) return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
    r->enabled = Enable != FALSE;
    record = *r;
  }
  Notify(record);
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (!UnicodeString || !UnicodeString->Buffer) return;
  FreeSystemPool(UnicodeString->Buffer, kStringTag);
  // Cleared so that a second call on the same string does nothing.
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// Returns the device itself, referenced, when nothing is attached above it. The caller has to drop
// the reference.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_OBJECT top = TopOfStack(DeviceObject);
  if (top) ObReferenceObject(top);
  return top;
}
