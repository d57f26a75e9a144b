// The configuration-descriptor parser and the select-configuration request
// builder of the USB client library.
#include <ntddk.h>
#include <usbdlib.h>

namespace {

// Walks USB configuration descriptors and builds the URB that selects a configuration.
// DescriptorAt checks the bounds of each step, USBD_ParseDescriptors walks with it, and the
// interface search runs on top of that walk. A driver typically finds its interfaces with the
// search, lists them, and passes the list to the request builder, which returns one pool block.
constexpr ULONG kUsbdTag = 0x44425355;  // "USBD" as it reads in memory

// Bounds of a configuration descriptor as it states them; 0 when the header
// itself is unusable.
ULONG ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR config) {
  // The stated total is taken as the buffer's size, so the caller must have read that many bytes,
  // not just the 9-byte header.
  if (config == nullptr || config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    return 0;
  }
  return config->wTotalLength;
}

// The descriptor at offset, or null when it is shorter than 2 bytes or does
// not fit in total.
PUSB_COMMON_DESCRIPTOR DescriptorAt(PUCHAR base, ULONG offset, ULONG total) {
  // Makes sure both header bytes lie inside the buffer before bLength is read.
  if (offset + sizeof(USB_COMMON_DESCRIPTOR) > total) return nullptr;
  auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(base + offset);
  // The minimum of 2 also keeps the walk moving: a bLength of 0 would leave the offset unchanged
  // for ever.
  if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || offset + d->bLength > total) return nullptr;
  return d;
}

}  // namespace

extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                        PVOID StartPosition, LONG DescriptorType) {
  if (DescriptorBuffer == nullptr || StartPosition == nullptr) return nullptr;
  auto* base = static_cast<PUCHAR>(DescriptorBuffer);
  auto* start = static_cast<PUCHAR>(StartPosition);
  // A start exactly at the end is refused, which is how a search resumed after the last descriptor
  // finishes with null.
  if (start < base || start >= base + TotalLength) return nullptr;
  ULONG offset = static_cast<ULONG>(start - base);
  while (PUSB_COMMON_DESCRIPTOR d = DescriptorAt(base, offset, TotalLength)) {
    if (DescriptorType == -1 || d->bDescriptorType == DescriptorType) return d;
    // With lengths 9, 9 and 7, the offsets visited are 0, 9 and 18, and the walk ends at 25.
    offset += d->bLength;
  }
  return nullptr;
}

extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
  ULONG total = ConfigurationEnd(ConfigurationDescriptor);
  if (total == 0) return nullptr;
  auto* base = reinterpret_cast<PUCHAR>(ConfigurationDescriptor);
  PVOID position = StartPosition;
  while (PUSB_COMMON_DESCRIPTOR d =
             USBD_ParseDescriptors(base, total, position, USB_INTERFACE_DESCRIPTOR_TYPE)) {
    // Advanced before the tests, so a rejected descriptor is not found again. A caller looking for
    // the next match must likewise start past the one returned, as the start itself is searched.
    position = reinterpret_cast<PUCHAR>(d) + d->bLength;
    // Too short to hold the interface fields read below, so it is skipped without ending the walk.
    if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;
    auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
    if ((InterfaceNumber == -1 || i->bInterfaceNumber == InterfaceNumber) &&
        (AlternateSetting == -1 || i->bAlternateSetting == AlternateSetting) &&
        (InterfaceClass == -1 || i->bInterfaceClass == InterfaceClass) &&
        (InterfaceSubClass == -1 || i->bInterfaceSubClass == InterfaceSubClass) &&
        (InterfaceProtocol == -1 || i->bInterfaceProtocol == InterfaceProtocol)) {
      return i;
    }
  }
  return nullptr;
}

extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (ConfigurationEnd(ConfigurationDescriptor) == 0 || InterfaceList == nullptr) return nullptr;
  ULONG interfaces = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    ++interfaces;
  }
  if (interfaces == 0) return nullptr;
  // Each interface record carries at least one pipe slot.
  size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
  }
  // The URB header stores its length in 16 bits, so a larger request could not state its size.
  if (size > 0xFFFF) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
  if (urb == nullptr) return nullptr;
  // Fields not set below, such as the pipe handles, start as zero.
  std::memset(urb, 0, size);
  // Records are laid end to end from the embedded first one, whose size was taken out of the base
  // size above.
  auto* record = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
    PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
    info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
    info->InterfaceNumber = d->bInterfaceNumber;
    info->AlternateSetting = d->bAlternateSetting;
    info->NumberOfPipes = d->bNumEndpoints;
    for (ULONG p = 0; p < d->bNumEndpoints; ++p) {
      info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
    // Points into the URB, so the entry is valid just until the URB is freed.
    e->Interface = info;
    // Length is also the stride to the next record, so it must match the size summed earlier.
    record += info->Length;
  }
  // Keeps the descriptor by pointer, so it must outlive the use of the URB.
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
  return urb;
}
