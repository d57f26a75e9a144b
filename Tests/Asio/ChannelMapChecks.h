// Checks of the ASIO driver object's channel maps shared by the discovery
// tests.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "AsioMultiDevice.h"

namespace AsioTest {

// The maps list each active slot's channels in slot order, without gaps,
// and the totals match them.
inline void ExpectContiguous(Vantor::AsioMultiDevice* o, std::vector<std::pair<int, ULONG>> slotsAndCounts,
                             bool input) {
  ASIOLong in = 0, out = 0;
  ASSERT_EQ(o->getChannels(&in, &out), ASE_OK);
  ASIOLong n = 0;
  for (auto [slot, count] : slotsAndCounts)
    for (ULONG c = 0; c < count; ++c, ++n) {
      const Vantor::ChannelMapEntry& e = input ? o->InputMap(n) : o->OutputMap(n);
      EXPECT_EQ(e.slot, slot) << "channel " << n;
      EXPECT_EQ(e.channel, c) << "channel " << n;
      EXPECT_EQ(e.handle, &o->Slot(slot).handle);
    }
  EXPECT_EQ(input ? in : out, n);
  if (n < Vantor::kMaxChannels) {
    EXPECT_EQ((input ? o->InputMap(n) : o->OutputMap(n)).slot, -1);
  }
}

}  // namespace AsioTest
