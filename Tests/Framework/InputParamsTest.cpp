#include "Application/InputParams.h"

#include <gtest/gtest.h>

#include <vector>

using ZQ::LMouseButtonParam;
using ZQ::LMouseWheelParam;
using ZQ::LPointWithModifiersParam;
using ZQ::PointT;

TEST(InputParams, PointerRecordsReuseTheirPoolsBlocks) {
  auto& pool = LPointWithModifiersParam::Pool();
  const int before = pool.GetBlockCount();
  // Many records made and dropped, at most four alive at once (three held
  // and the new one made before the one it replaces goes): the pool grows to
  // the peak, not to the number made.
  std::vector<ZQ::RCPtr<LPointWithModifiersParam>> alive(3);
  for (int i = 0; i < 200000; ++i) alive[i % 3] = LPointWithModifiersParam::Create(PointT<LONG>(i, -i), i);
  EXPECT_LE(pool.GetBlockCount() - before, 4);
  EXPECT_EQ(alive[199999 % 3]->x, 199999);
  EXPECT_EQ(alive[199999 % 3]->modifiers, 199999);
  alive.clear();
  EXPECT_EQ(pool.GetFreeCount(), pool.GetBlockCount());
}

TEST(InputParams, EachClassHasItsOwnPool) {
  auto& points = LPointWithModifiersParam::Pool();
  auto& buttons = LMouseButtonParam::Pool();
  auto inUse = [](auto& pool) { return pool.GetBlockCount() - pool.GetFreeCount(); };
  const int pointsInUse = inUse(points);
  const int buttonsInUse = inUse(buttons);
  auto press = LMouseButtonParam::Create(ZQ::kMouseLeft, PointT<LONG>(3, 4), 0x8, true, ZQ::kMouseLeft);
  auto wheel = LMouseWheelParam::Create(PointT<LONG>(5, 6), 0, LMouseWheelParam::kLeft);
  EXPECT_EQ(inUse(points), pointsInUse);  // the derived records take none of the base class's blocks
  EXPECT_EQ(inUse(buttons), buttonsInUse + 1);
  press = nullptr;
  EXPECT_EQ(inUse(buttons), buttonsInUse);
  EXPECT_FALSE(wheel->IsVertical());
}

TEST(InputParams, ARecordCastToAnotherClassIsEmpty) {
  ZQ::RCPtr<LPointWithModifiersParam> asBase(LMouseWheelParam::Create(PointT<LONG>(1, 2), 0, 1).Get());
  ZQ::RCPtr<LMouseButtonParam> asButton(asBase);
  ZQ::RCPtr<LMouseWheelParam> asWheel(asBase);
  EXPECT_EQ(asButton, nullptr);
  ASSERT_NE(asWheel, nullptr);
  EXPECT_EQ(asWheel->direction, 1);
  auto key = ZQ::LKeyParam::Create(ZQ::KeyCode::FromKey(0x0D, true, false, 0), true);
  ZQ::RCPtr<LMouseButtonParam> keyAsButton(ZQ::RCPtr<ZQ::LRefCountedObject>(key.Get()));
  EXPECT_EQ(keyAsButton, nullptr);
  EXPECT_EQ(key->path.GetCount(), 0);
}
