// Editing a configuration descriptor chain in a test: walking it, finding a
// descriptor by type (and class-specific subtype) inside an interface's
// alternate, inserting one with wTotalLength kept right.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "usbspec.h"

namespace DescriptorEdit {

using Bytes = std::vector<uint8_t>;

// Where a descriptor sits: its offset and the interface it follows.
struct Place {
  size_t offset;
  int interfaceNumber;
  int alternate;
};

inline std::vector<Place> Walk(const Bytes& c) {
  std::vector<Place> places;
  int number = -1, alternate = -1;
  for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
    if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
      number = c[at + 2];
      alternate = c[at + 3];
    }
    places.push_back({at, number, alternate});
  }
  return places;
}

// Offset of the first descriptor of the type (and class-specific subtype,
// -1 for any) inside interface/alternate (-1 for any).
inline size_t Find(const Bytes& c, uint8_t type, int subtype = -1, int number = -1, int alternate = -1) {
  for (const Place& p : Walk(c)) {
    if (c[p.offset + 1] != type) continue;
    if (subtype >= 0 && c[p.offset + 2] != subtype) continue;
    if (number >= 0 && p.interfaceNumber != number) continue;
    if (alternate >= 0 && p.alternate != alternate) continue;
    return p.offset;
  }
  ADD_FAILURE() << "descriptor not found";
  return 0;
}

inline void SetTotal(Bytes& c, size_t total) {
  c[2] = static_cast<uint8_t>(total);
  c[3] = static_cast<uint8_t>(total >> 8);
}

// Inserts a descriptor at the offset and keeps wTotalLength right.
inline void Insert(Bytes& c, size_t at, const Bytes& d) {
  c.insert(c.begin() + static_cast<std::ptrdiff_t>(at), d.begin(), d.end());
  SetTotal(c, c.size());
}

inline size_t EndpointOf(const Bytes& c, uint8_t address) {
  for (const Place& p : Walk(c)) {
    if (c[p.offset + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && c[p.offset + 2] == address) return p.offset;
  }
  ADD_FAILURE() << "endpoint not found";
  return 0;
}

inline void SetMaxPacketSize(Bytes& c, uint8_t address, uint16_t size) {
  const size_t e = EndpointOf(c, address);
  c[e + 4] = static_cast<uint8_t>(size);
  c[e + 5] = static_cast<uint8_t>(size >> 8);
}

}  // namespace DescriptorEdit
