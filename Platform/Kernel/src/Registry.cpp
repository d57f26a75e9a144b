// The Zw registry calls over the machine's one registry store.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "KernelInternal.h"
#include "SimRegistry.h"
#include "SimUtf.h"

namespace KrKernel {
namespace {

// A handle stands for a path and a view, not for an open key object, so each call looks the key up
// in the store again by path.
struct KeyHandle {
  std::string path;  // store path
  Sim::RegView view;
};

// The mutex guards all the fields below. It is not recursive, so code that holds it must not call
// Lookup or NewHandle, which lock it themselves.
struct Handles {
  std::mutex mutex;
  std::map<HANDLE, KeyHandle> keys;
  ULONG_PTR next = 0;
  // physical device -> key type -> store path
  std::map<PDEVICE_OBJECT, std::map<ULONG, std::string>> deviceKeys;
};

Handles& H() {
  static Handles* handles = new Handles;  // never destroyed
  return *handles;
}

Sim::Registry& Store() { return Sim::Registry::Instance(); }

// Returns a copy of the entry, so the caller can use the path after the mutex is released even if
// another thread closes the handle meanwhile. A null or unknown handle gives nullopt, which the Zw
// calls turn into STATUS_INVALID_HANDLE.
std::optional<KeyHandle> Lookup(HANDLE handle) {
  std::lock_guard lock(H().mutex);
  auto it = H().keys.find(handle);
  if (it == H().keys.end()) return std::nullopt;
  return it->second;
}

// The counter is raised before use and shifted left by two, so the low two bits stay clear and no
// handle is null. With a 64-bit ULONG_PTR the first handle is 0xFFFFFFFF80000004 and the second
// 0xFFFFFFFF80000008.
HANDLE NewHandle(KeyHandle key) {
  std::lock_guard lock(H().mutex);
  // Kernel handles have the top bit set.
  HANDLE handle = reinterpret_cast<HANDLE>(~ULONG_PTR(0x7FFFFFFF) | ((++H().next) << 2));
  H().keys.emplace(handle, std::move(key));
  return handle;
}

// Length counts bytes, so it is divided by the character size, and no terminator is needed in the
// buffer. A null string, a null buffer and a zero length all give the empty string, so callers
// cannot tell them apart.
std::string Utf8Of(PCUNICODE_STRING s) {
  if (!s || !s->Buffer || !s->Length) return {};
  return Sim::Utf16ToUtf8(std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR)));
}

// Folds only ASCII letters; other bytes of the UTF-8 text must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Store path for an object name: absolute ("\Registry\Machine\...") or
// relative to the root handle. NULL when the name is not a registry name.
std::optional<KeyHandle> Resolve(POBJECT_ATTRIBUTES attributes, ACCESS_MASK access) {
  if (!attributes) return std::nullopt;
  std::string name = Utf8Of(attributes->ObjectName);
  // The 32-bit view is taken only from the access mask of an absolute open. A relative open
  // ignores the flag and inherits the view of its root handle.
  Sim::RegView view = (access & KEY_WOW64_32KEY) ? Sim::RegView::Wow32 : Sim::RegView::Native;
  if (attributes->RootDirectory) {
    auto root = Lookup(attributes->RootDirectory);
    // A name relative to a root must not start with a backslash. An empty name is allowed and goes
    // to Join together with the root's path.
    if (!root || (!name.empty() && name[0] == '\\')) return std::nullopt;
    return KeyHandle{Sim::Registry::Join(root->path, name), root->view};
  }
  constexpr std::string_view kRoot = "\\Registry";
  // The length test comes first, so a name shorter than the prefix is refused before the
  // comparison. The prefix matches in any letter case.
  if (name.size() < kRoot.size() || !EqualsNoCase(std::string_view(name).substr(0, kRoot.size()), kRoot))
    return std::nullopt;
  std::string rest = name.substr(kRoot.size());
  // The prefix must end at a path separator: "\RegistryX" is refused, while "\Registry" alone
  // passes and yields an empty store path.
  if (!rest.empty() && rest[0] != '\\') return std::nullopt;
  if (!rest.empty()) rest.erase(0, 1);
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  // Store paths carry neither the prefix nor outer backslashes: "\Registry\Machine\Software\"
  // becomes "Machine\Software". Whether the key exists is not checked here; that is left to the
  // caller.
  return KeyHandle{rest, view};
}

// Translates each store result to the NTSTATUS the callers return. A value that matches no case
// falls through to STATUS_UNSUCCESSFUL.
NTSTATUS FromRegStatus(Sim::RegStatus status) {
  switch (status) {
    case Sim::RegStatus::Ok:
      return STATUS_SUCCESS;
    case Sim::RegStatus::NotFound:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case Sim::RegStatus::InvalidName:
      return STATUS_OBJECT_NAME_INVALID;
    case Sim::RegStatus::HasSubKeys:
      return STATUS_ACCESS_DENIED;
    case Sim::RegStatus::NoMoreItems:
      return STATUS_NO_MORE_ENTRIES;
  }
  return STATUS_UNSUCCESSFUL;
}

// Writes a variable-size information record: fixed is the byte count of its
// fixed part, full the whole. Too short for the fixed part: nothing written,
// STATUS_BUFFER_TOO_SMALL; too short for the rest: the fixed part only,
// STATUS_BUFFER_OVERFLOW; *ResultLength is always the full size.
NTSTATUS WriteRecord(const std::vector<UCHAR>& record, size_t fixed, PVOID buffer, ULONG length,
                     PULONG resultLength) {
  // The result length is mandatory, and this is tested before anything is written.
  if (!resultLength) return STATUS_INVALID_PARAMETER;
  // Refuses a record whose size does not fit in a ULONG, since the cast below would report a
  // truncated length.
  if (record.size() > ULONG(-1)) return STATUS_INSUFFICIENT_RESOURCES;
  *resultLength = ULONG(record.size());
  // A null buffer is accepted with length zero, which lets a caller ask for the size first. That
  // request ends at the next test with STATUS_BUFFER_TOO_SMALL and the needed size already stored.
  if (length && !buffer) return STATUS_INVALID_PARAMETER;
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  // Take a partial value record with a 12-byte fixed part and 4 data bytes. Length 0 gives
  // STATUS_BUFFER_TOO_SMALL, 12 copies the header and gives STATUS_BUFFER_OVERFLOW, and 16 copies
  // everything; all three report 16.
  if (length < record.size()) {
    std::memcpy(buffer, record.data(), fixed);
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(buffer, record.data(), record.size());
  return STATUS_SUCCESS;
}

// The record must already be large enough for offset plus sizeof(T). Copying bytes avoids any
// alignment demand on the vector's storage, and callers name T so that the field width does not
// depend on the argument's type.
template <typename T>
void Put(std::vector<UCHAR>& record, size_t offset, T value) {
  std::memcpy(record.data() + offset, &value, sizeof(T));
}

// Builds the complete record in a zero-filled vector and lets WriteRecord decide how much of it
// reaches the caller. Fields that are not set, such as the title index, and any padding therefore
// read as zero. Names are stored as UTF-16 without a terminator, and their lengths are in bytes.
NTSTATUS ValueRecord(const std::string& name, const Sim::RegValue& value, KEY_VALUE_INFORMATION_CLASS cls,
                     PVOID buffer, ULONG length, PULONG resultLength) {
  std::u16string wide = Sim::Utf8ToUtf16(name);
  size_t nameBytes = wide.size() * sizeof(WCHAR);
  std::vector<UCHAR> record;
  switch (cls) {
    case KeyValueBasicInformation: {
      size_t fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      record.assign(fixed + nameBytes, 0);
      Put<ULONG>(record, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
      Put<ULONG>(record, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), ULONG(nameBytes));
      std::memcpy(record.data() + fixed, wide.data(), nameBytes);
      return WriteRecord(record, fixed, buffer, length, resultLength);
    }
    case KeyValueFullInformation: {
      size_t fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // Data starts at the next multiple of four after the name. With a 20-byte fixed part and a
      // three-character name, 20 + 6 = 26 is rounded up to 28, leaving two zero bytes between
      // them.
      size_t dataOffset = (fixed + nameBytes + 3) & ~size_t(3);
      record.assign(dataOffset + value.data.size(), 0);
      Put<ULONG>(record, offsetof(KEY_VALUE_FULL_INFORMATION, Type), value.type);
      Put<ULONG>(record, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), ULONG(dataOffset));
      Put<ULONG>(record, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), ULONG(value.data.size()));
      Put<ULONG>(record, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), ULONG(nameBytes));
      std::memcpy(record.data() + fixed, wide.data(), nameBytes);
      // An empty vector may return a null data pointer, so the copy is skipped. DataOffset then
      // equals the size of the record.
      if (!value.data.empty()) std::memcpy(record.data() + dataOffset, value.data.data(), value.data.size());
      return WriteRecord(record, fixed, buffer, length, resultLength);
    }
    // This form leaves out the name, so the converted text is unused and the data follows the
    // fixed part directly.
    case KeyValuePartialInformation: {
      size_t fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      record.assign(fixed + value.data.size(), 0);
      Put<ULONG>(record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
      Put<ULONG>(record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), ULONG(value.data.size()));
      if (!value.data.empty()) std::memcpy(record.data() + fixed, value.data.data(), value.data.size());
      return WriteRecord(record, fixed, buffer, length, resultLength);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Works like ValueRecord, but for subkey names. The last write time is left at zero.
NTSTATUS KeyRecord(const std::string& name, KEY_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                   PULONG resultLength) {
  std::u16string wide = Sim::Utf8ToUtf16(name);
  size_t nameBytes = wide.size() * sizeof(WCHAR);
  std::vector<UCHAR> record;
  switch (cls) {
    case KeyBasicInformation: {
      size_t fixed = offsetof(KEY_BASIC_INFORMATION, Name);
      record.assign(fixed + nameBytes, 0);
      Put<ULONG>(record, offsetof(KEY_BASIC_INFORMATION, NameLength), ULONG(nameBytes));
      std::memcpy(record.data() + fixed, wide.data(), nameBytes);
      return WriteRecord(record, fixed, buffer, length, resultLength);
    }
    case KeyNodeInformation: {
      size_t fixed = offsetof(KEY_NODE_INFORMATION, Name);
      record.assign(fixed + nameBytes, 0);
      // An offset of -1 tells the caller that the record holds no class string. ZwCreateKey
      // discards the class it is given, so there is none to report.
      Put<ULONG>(record, offsetof(KEY_NODE_INFORMATION, ClassOffset), ULONG(-1));
      Put<ULONG>(record, offsetof(KEY_NODE_INFORMATION, NameLength), ULONG(nameBytes));
      std::memcpy(record.data() + fixed, wide.data(), nameBytes);
      return WriteRecord(record, fixed, buffer, length, resultLength);
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace

// Only records the path, replacing an earlier one for the same device and type; the key itself is
// created when it is opened. Pass the bottom device of the stack and a type without the hardware
// profile flag, because IoOpenDeviceRegistryKey searches with exactly those.
void SetDeviceRegistryKey(PDEVICE_OBJECT physicalDevice, ULONG keyType, const std::string& storePath) {
  std::lock_guard lock(H().mutex);
  H().deviceKeys[physicalDevice][keyType] = storePath;
}

// Counts handles not yet closed through ZwClose, including those made by the IoOpen calls, so a
// count that stays raised points to a leaked handle.
size_t OpenRegistryHandleCount() {
  std::lock_guard lock(H().mutex);
  return H().keys.size();
}

}  // namespace KrKernel

using namespace KrKernel;

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey")) return STATUS_INVALID_DEVICE_STATE;
  if (!KeyHandle) return STATUS_INVALID_PARAMETER;
  *KeyHandle = nullptr;
  auto key = Resolve(ObjectAttributes, DesiredAccess);
  // A name that cannot be resolved gives STATUS_OBJECT_PATH_NOT_FOUND, while a well-formed name
  // whose key is absent gives STATUS_OBJECT_NAME_NOT_FOUND just below.
  if (!key) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (!Store().KeyExists(key->path, key->view)) return STATUS_OBJECT_NAME_NOT_FOUND;
  *KeyHandle = NewHandle(*key);
  return STATUS_SUCCESS;
}

// Opens the key if it exists and creates it otherwise. Title index, class and create options have
// no effect.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  (void)TitleIndex;
  (void)Class;
  (void)CreateOptions;
  if (!IrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey")) return STATUS_INVALID_DEVICE_STATE;
  if (!KeyHandle) return STATUS_INVALID_PARAMETER;
  *KeyHandle = nullptr;
  auto key = Resolve(ObjectAttributes, DesiredAccess);
  if (!key) return STATUS_OBJECT_PATH_NOT_FOUND;
  bool created = false;
  NTSTATUS status = FromRegStatus(Store().CreateKey(key->path, key->view, &created));
  if (!NT_SUCCESS(status)) return status;
  // Disposition is optional and is written only on success, so after a failure the caller's
  // variable keeps its old contents.
  if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *KeyHandle = NewHandle(*key);
  return STATUS_SUCCESS;
}

// The value is fetched before the information class is examined, so a missing value is reported
// even when the class is unsupported as well.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey")) return STATUS_INVALID_DEVICE_STATE;
  auto key = Lookup(KeyHandle);
  if (!key) return STATUS_INVALID_HANDLE;
  std::string name = Utf8Of(ValueName);
  Sim::RegValue value;
  NTSTATUS status = FromRegStatus(Store().QueryValue(key->path, key->view, name, &value));
  if (!NT_SUCCESS(status)) return status;
  return ValueRecord(name, value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  (void)TitleIndex;
  if (!IrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey")) return STATUS_INVALID_DEVICE_STATE;
  auto key = Lookup(KeyHandle);
  if (!key) return STATUS_INVALID_HANDLE;
  // Null data is valid only with size zero, which stores an empty value.
  if (DataSize && !Data) return STATUS_INVALID_PARAMETER;
  return FromRegStatus(Store().SetValue(key->path, key->view, Utf8Of(ValueName), Type, Data, DataSize));
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey")) return STATUS_INVALID_DEVICE_STATE;
  auto key = Lookup(KeyHandle);
  if (!key) return STATUS_INVALID_HANDLE;
  return FromRegStatus(Store().DeleteValue(key->path, key->view, Utf8Of(ValueName)));
}

// No position is kept in the handle; the caller passes an index and raises it until
// STATUS_NO_MORE_ENTRIES comes back from the store.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateKey")) return STATUS_INVALID_DEVICE_STATE;
  auto key = Lookup(KeyHandle);
  if (!key) return STATUS_INVALID_HANDLE;
  std::string name;
  NTSTATUS status = FromRegStatus(Store().EnumSubKey(key->path, key->view, Index, &name));
  if (!NT_SUCCESS(status)) return status;
  return KeyRecord(name, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateValueKey")) return STATUS_INVALID_DEVICE_STATE;
  auto key = Lookup(KeyHandle);
  if (!key) return STATUS_INVALID_HANDLE;
  std::string name;
  Sim::RegValue value;
  NTSTATUS status = FromRegStatus(Store().EnumValue(key->path, key->view, Index, &name, &value));
  if (!NT_SUCCESS(status)) return status;
  // The same record builder serves queries by name and by index, so both give identical layouts
  // and the same short-buffer results.
  return ValueRecord(name, value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// Drops the table entry and leaves the key in the store. Closing the same handle again gives
// STATUS_INVALID_HANDLE, because the erase finds nothing.
NTSTATUS ZwClose(HANDLE Handle) {
  std::lock_guard lock(H().mutex);
  return H().keys.erase(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "RtlWriteRegistryValue")) return STATUS_INVALID_DEVICE_STATE;
  // The optional flag is masked off so that the switch below can match the plain base values.
  ULONG base = RelativeTo & ~ULONG(RTL_REGISTRY_OPTIONAL);
  HANDLE key = nullptr;
  bool close = false;
  if (base & RTL_REGISTRY_HANDLE) {
    // In this form Path carries a key handle rather than text. The handle belongs to the caller,
    // so close stays false and it is left open.
    key = const_cast<PWSTR>(Path);
  } else {
    std::u16string full;
    switch (base) {
      // No prefix is added, so Path itself must begin with "\Registry" to pass Resolve.
      case RTL_REGISTRY_ABSOLUTE:
        break;
      case RTL_REGISTRY_SERVICES:
        full = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
        break;
      case RTL_REGISTRY_CONTROL:
        full = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
        break;
      case RTL_REGISTRY_DEVICEMAP:
        full = u"\\Registry\\Machine\\Hardware\\DeviceMap\\";
        break;
      default:
        return STATUS_INVALID_PARAMETER;
    }
    if (!Path) return STATUS_INVALID_PARAMETER;
    // For the services base, a Path of "Foo\Parameters" ends up as store path
    // "Machine\System\CurrentControlSet\Services\Foo\Parameters".
    full += Path;
    UNICODE_STRING name;
    // The string borrows the buffer of full, which must stay alive and unchanged until ZwOpenKey
    // returns.
    name.Buffer = full.data();
    // Length is a 16-bit byte count: 0x7FFE characters give 0xFFFC bytes, and anything longer is
    // capped at 0xFFFE instead of wrapping round.
    name.Length = USHORT(full.size() > 0x7FFE ? 0xFFFE : full.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // The key is opened, not created, so writing below a key that does not exist fails here.
    NTSTATUS status = ZwOpenKey(&key, KEY_SET_VALUE, &attributes);
    if (!NT_SUCCESS(status)) return status;
    close = true;
  }
  UNICODE_STRING value;
  RtlInitUnicodeString(&value, ValueName);
  NTSTATUS status = ZwSetValueKey(key, &value, 0, ValueType, ValueData, ValueLength);
  // Closes only the handle opened above. The caller gets the status of the write, not that of the
  // close.
  if (close) ZwClose(key);
  return status;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey) {
  (void)DesiredAccess;
  if (!IrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
  if (!DeviceObject || !DeviceRegKey) return STATUS_INVALID_PARAMETER;
  *DeviceRegKey = nullptr;
  // Keys are registered under the physical device, so any device in the stack leads to the same
  // entry.
  PDEVICE_OBJECT physical = BottomOfStack(DeviceObject);
  std::string path;
  {
    // The lock covers only the map search, and the path is copied out. It must be released before
    // NewHandle below, which takes the same mutex.
    std::lock_guard lock(H().mutex);
    auto device = H().deviceKeys.find(physical);
    // An unregistered device gives STATUS_INVALID_DEVICE_REQUEST; a registered device without this
    // key type gives STATUS_INVALID_PARAMETER.
    if (device == H().deviceKeys.end()) return STATUS_INVALID_DEVICE_REQUEST;
    // The hardware profile flag is ignored, so a request with it opens the same key as one
    // without.
    auto key = device->second.find(DevInstKeyType & ~ULONG(PLUGPLAY_REGKEY_CURRENT_HWPROFILE));
    if (key == device->second.end()) return STATUS_INVALID_PARAMETER;
    path = key->second;
  }
  // Creates the key if it is missing, so the first open of a registered path succeeds without any
  // earlier setup in the store.
  NTSTATUS status = FromRegStatus(Store().CreateKey(path, Sim::RegView::Native));
  if (!NT_SUCCESS(status)) return status;
  *DeviceRegKey = NewHandle(KeyHandle{path, Sim::RegView::Native});
  return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey) {
  (void)DesiredAccess;
  if (!IrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceInterfaceRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
  if (!SymbolicLinkName || !DeviceInterfaceKey) return STATUS_INVALID_PARAMETER;
  *DeviceInterfaceKey = nullptr;
  std::string path;
  // The path comes from the interface's symbolic link; a link without one fails before the store
  // is touched. From here on the key is created or opened as for a device key.
  if (!InterfaceKeyOf(SymbolicLinkName, &path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS status = FromRegStatus(Store().CreateKey(path, Sim::RegView::Native));
  if (!NT_SUCCESS(status)) return status;
  *DeviceInterfaceKey = NewHandle(KeyHandle{path, Sim::RegView::Native});
  return STATUS_SUCCESS;
}
