// The wire contract agrees with the kernel-streaming declarations the
// driver's side uses, whichever is included first.
#include <gtest/gtest.h>

#include "DriverControlProtocol.h"
#include "ks.h"

namespace {

TEST(DriverControlProtocol, AgreesWithTheKernelStreamingHeader) {
  static_assert(sizeof(KSPROPERTY) == sizeof(DriverControl::PropertyHeader));
  static_assert(offsetof(KSPROPERTY, Id) == offsetof(DriverControl::PropertyHeader, Id));
  static_assert(offsetof(KSPROPERTY, Flags) == offsetof(DriverControl::PropertyHeader, Flags));
  EXPECT_EQ(IOCTL_KS_PROPERTY, 0x002F0003u);
  EXPECT_EQ(KSPROPERTY_TYPE_GET, 1u);
  EXPECT_EQ(KSPROPERTY_TYPE_SET, 2u);
  // The sets are distinct; the event sets share their property sets' GUIDs.
  const GUID* sets[] = {&KSPROPSETID_DriverControl, &KSPROPSETID_StreamClient, &KSPROPSETID_Extension,
                        &KSPROPSETID_MidiClient};
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = i + 1; j < 4; ++j) EXPECT_NE(*sets[i], *sets[j]);
  EXPECT_EQ(KSEVENTSETID_DriverControl, KSPROPSETID_DriverControl);
  EXPECT_EQ(KSPROPSETID_DriverControl.Data1, 0x55A8C0F3u);
  EXPECT_EQ(KSNAME_DriverControlFilter.Data4[7], 0x0F);
}

}  // namespace
