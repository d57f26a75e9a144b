/*
 * Checks a linked list of rectangles whose pieces must not overlap, and the pool that supplies its
 * nodes. Random edits are applied both to a list and to a bitmap, and Cover turns the list into a
 * bitmap for comparison while failing on overlaps. Tables of fixed cases pin down list order, edge
 * contact and rounding. The pool tests use up the block of slots to reach heap nodes, then make
 * the heap refuse, to see what a list looks like after an exception. Node counts are shared by all
 * lists in the process, so lists and raw nodes must be given back for the counts to come out
 * right.
 */
#include "Renderer/RectList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ObjectBase/Exception.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Storage/Array.h"

namespace {

using ZQ::EdgeRect;
using ZQ::LRectList;
using ZQ::RectNodePool;

// Copies the rectangles out in list order, so an equality check also covers the order and not just
// the area.
std::vector<EdgeRect> Rects(const LRectList& list) {
  std::vector<EdgeRect> out;
  for (const LRectList::Node* n = list.GetFirst(); n; n = n->next) out.push_back(n->rect);
  return out;
}

std::string Text(const std::vector<EdgeRect>& rects) {
  std::string s;
  for (const EdgeRect& r : rects) {
    s += "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + "} ";
  }
  return s;
}

// A list from rectangles in list order (AddRect puts each in front, so they
// are added last first).
LRectList ListOf(const std::vector<EdgeRect>& rects) {
  // The input should be disjoint, since AddRect cuts the new rectangle out of those already
  // present and the list would then differ from the argument.
  LRectList list;
  for (auto it = rects.rbegin(); it != rects.rend(); ++it) list.AddRect(*it);
  return list;
}

// ---- the pixel oracle

constexpr int kMin = -8;
// Exclusive: pixels run from -8 to 55, 64 to a side. The negative part lets the random edits cross
// zero.
constexpr int kMax = 56;
constexpr int kSide = kMax - kMin;

// A square bitmap with one byte, 0 or 1, for a pixel. Keeping to these two values matters because
// bitmaps are compared byte by byte.
struct Pixels {
  std::vector<unsigned char> on = std::vector<unsigned char>(kSide * kSide, 0);

  // Rows are stored one after another, so (0, 1) is at (1 + 8) * 64 + (0 + 8) = 584. Coordinates
  // must lie in the range from kMin to kMax - 1.
  unsigned char& At(int x, int y) { return on[(y - kMin) * kSide + (x - kMin)]; }
  // Right and bottom are exclusive, so {0, 0, 2, 1} sets two pixels and an inverted rectangle sets
  // none.
  void Set(const EdgeRect& r, unsigned char value) {
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) At(x, y) = value;
  }
  bool operator==(const Pixels&) const = default;
};

// The pixels a list covers; fails when two of its rectangles overlap or one
// is empty.
Pixels Cover(const LRectList& list) {
  Pixels p;
  for (const EdgeRect& r : Rects(list)) {
    EXPECT_FALSE(r.IsEmpty()) << Text({r});
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        // A pixel that is already set belongs to an earlier rectangle of the same list, so the two
        // overlap.
        EXPECT_EQ(p.At(x, y), 0) << "pieces overlap at " << x << "," << y << ": " << Text(Rects(list));
        p.At(x, y) = 1;
      }
  }
  return p;
}

// Takes the first bitmap by value and edits that copy; the caller's bitmap stays as it is.
Pixels Minus(Pixels a, const Pixels& b) {
  for (size_t i = 0; i < a.on.size(); ++i) a.on[i] = a.on[i] && !b.on[i];
  return a;
}

Pixels And(Pixels a, const Pixels& b) {
  for (size_t i = 0; i < a.on.size(); ++i) a.on[i] = a.on[i] && b.on[i];
  return a;
}

// A random rectangle inside the oracle's area; now and then an empty or an
// inverted one.
EdgeRect RandomRect(std::mt19937& rng) {
  std::uniform_int_distribution<int> coord(kMin, kMax - 1);
  std::uniform_int_distribution<int> size(0, 20);
  std::uniform_int_distribution<int> kind(0, 19);
  // One draw in twenty gives the inverted form. A size of 0 gives an empty rectangle in either
  // branch.
  const int k = kind(rng);
  EdgeRect r;
  r.left = coord(rng);
  r.top = coord(rng);
  if (k == 0) {  // inverted
    // Right may fall below kMin, as in -8 - 20 = -28, which does no harm because callers paint
    // only rectangles that are not empty.
    r.right = r.left - size(rng);
    r.bottom = r.top + size(rng);
  } else {
    // Clamping keeps the painted pixels inside the bitmap.
    r.right = std::min(kMax, r.left + size(rng));
    r.bottom = std::min(kMax, r.top + size(rng));
  }
  return r;
}

TEST(LRectList, RandomEditsCoverExactlyTheOraclesPixelsWithDisjointPieces) {
  // Compared at the end instead of with 0, so nodes held elsewhere do not matter.
  const int liveBefore = RectNodePool::GetLiveCount();
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> op(0, 9);
    LRectList list;
    Pixels oracle;
    for (int step = 0; step < 40; ++step) {
      // Half of the draws add, a fifth cut, a tenth intersect and a fifth normalise, so the list
      // tends to hold enough pieces to work on.
      const int o = op(rng);
      if (o <= 4) {
        const EdgeRect r = RandomRect(rng);
        list.AddRect(r);
        if (!r.IsEmpty()) oracle.Set(r, 1);
      } else if (o <= 6) {
        const EdgeRect r = RandomRect(rng);
        const bool withOutput = o == 6;
        LRectList removed;
        list.CutOut(r, withOutput ? &removed : nullptr);
        Pixels cut;
        if (!r.IsEmpty()) cut.Set(r, 1);
        if (withOutput) {
          // The removed pieces must be exactly the covered part of the cut. This has to run before
          // the oracle is reduced, as afterwards the two would share no pixel.
          ASSERT_EQ(Cover(removed), And(oracle, cut)) << Text(Rects(removed));
        }
        oracle = Minus(oracle, cut);
      } else if (o == 7) {
        // The other list may overlap itself (AppendCopy does not cut).
        LRectList other;
        Pixels covered;
        // With 0 the other list is empty, and intersecting with it must empty this one.
        const int n = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int i = 0; i < n; ++i) {
          const EdgeRect r = RandomRect(rng);
          // Going through a list of one rectangle avoids the cutting that a direct AddRect on
          // other would do.
          LRectList one;
          one.AddRect(r);
          other.AppendCopy(one);
          if (!r.IsEmpty()) covered.Set(r, 1);
        }
        list.Intersect(other);
        oracle = And(oracle, covered);
      } else {
        // The oracle stays as it is: joining rectangles must not change the covered pixels.
        list.Normalize();
      }
      ASSERT_EQ(Cover(list), oracle) << "step " << step << " op " << o << ": " << Text(Rects(list));
    }
    list.Normalize();
    ASSERT_EQ(Cover(list), oracle);
  }
  EXPECT_EQ(RectNodePool::GetLiveCount(), liveBefore);
}

TEST(LRectList, OrdersAndShapesThatCallersRelyOn) {
  struct Case {
    const char* name;
    std::vector<EdgeRect> added;  // through AddRect, in this order
    bool normalize;
    std::vector<EdgeRect> expected;  // in list order
  };
  // In the first case the new rectangle goes in front whole, and the old one is cut around it: {0,
  // 0, 10, 5} is the band above, {0, 5, 5, 10} what is left beside it. The piece made later stands
  // nearer the front.
  const Case cases[] = {
      {"overlap leaves three pieces",
       {{0, 0, 10, 10}, {5, 5, 15, 15}},
       false,
       {{5, 5, 15, 15}, {0, 5, 5, 10}, {0, 0, 10, 5}}},
      {"touching rectangle cuts nothing",
       {{0, 0, 10, 10}, {10, 0, 20, 10}},
       false,
       {{10, 0, 20, 10}, {0, 0, 10, 10}}},
      {"empty rectangle changes nothing",
       {{0, 0, 10, 10}, {3, 3, 3, 8}, {6, 9, 2, 12}},
       false,
       {{0, 0, 10, 10}}},
      {"inner rectangle normalises to the outer one", {{0, 0, 10, 10}, {3, 3, 6, 6}}, true, {{0, 0, 10, 10}}},
      {"three rectangles join into one",
       {{10, 0, 20, 10}, {0, 5, 10, 10}, {0, 0, 10, 5}},
       true,
       {{0, 0, 20, 10}}},
      // List order {1,2} {2,3} {7,8} {3,7}: the neighbours that only become
      // adjacent in a pass without swaps stay two.
      {"band joins into two",
       {{3, 10, 7, 11}, {7, 10, 8, 11}, {2, 10, 3, 11}, {1, 10, 2, 11}},
       true,
       {{1, 10, 3, 11}, {3, 10, 8, 11}}},
      {"column chain grows into one", {{0, 20, 4, 30}, {0, 10, 4, 20}, {0, 0, 4, 10}}, true, {{0, 0, 4, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LRectList list;
    for (const EdgeRect& r : c.added) list.AddRect(r);
    if (c.normalize) list.Normalize();
    EXPECT_EQ(Rects(list), c.expected) << Text(Rects(list));
  }

  // A touching cut leaves the very node whole.
  LRectList one;
  one.AddRect({0, 0, 10, 10});
  const LRectList::Node* node = one.GetFirst();
  one.CutOut({10, 0, 20, 10});
  one.CutOut({-5, 10, 20, 12});
  // Comparing addresses shows that the node was neither split nor replaced. The cuts meet it at x
  // = 10 and y = 10, which are exclusive edges.
  EXPECT_EQ(one.GetFirst(), node);
  EXPECT_EQ(Rects(one), (std::vector<EdgeRect>{{0, 0, 10, 10}}));

  // Bounds and the array form.
  EdgeRect bounds{1, 2, 3, 4};
  LRectList empty;
  // The result is false and the values put into bounds beforehand are overwritten with zeros.
  EXPECT_FALSE(empty.GetBounds(&bounds));
  EXPECT_EQ(bounds, (EdgeRect{0, 0, 0, 0}));
  LRectList two = ListOf({{2, 3, 7, 9}, {-4, 5, 1, 20}});
  EXPECT_TRUE(two.GetBounds(&bounds));
  EXPECT_EQ(bounds, (EdgeRect{-4, 3, 7, 20}));
  ZQ::ArrayBuffer<ZQ::RectT<LONG>> array;
  array.Add({9, 9, 9, 9});
  two.CopyToArray(array);
  // The element added beforehand is gone, so CopyToArray replaces the contents.
  ASSERT_EQ(array.GetCount(), 2);
  // RectT holds a position and a size where EdgeRect holds edges: 2 to 7 becomes width 5 and 3 to
  // 9 becomes height 6.
  EXPECT_EQ(*array.GetAtPtr(0), ZQ::RectT<LONG>(2, 3, 5, 6));
  EXPECT_EQ(*array.GetAtPtr(1), ZQ::RectT<LONG>(-4, 5, 5, 15));

  // AppendCopy puts the copies reversed in front; a copy keeps the order.
  LRectList front = ListOf({{0, 0, 1, 1}});
  front.AppendCopy(two);
  EXPECT_EQ(Rects(front), (std::vector<EdgeRect>{{-4, 5, 1, 20}, {2, 3, 7, 9}, {0, 0, 1, 1}}));
  LRectList copy(front);
  EXPECT_EQ(Rects(copy), Rects(front));
  // Appending a list to itself must stop after the three nodes it had at the start, even though
  // the copies join the same list.
  front.AppendCopy(front);
  EXPECT_EQ(front.GetCount(), 6);

  // Offset moves every node; touching is no intersection.
  copy.Offset(10, -3);
  EXPECT_EQ(Rects(copy), (std::vector<EdgeRect>{{6, 2, 11, 17}, {12, 0, 17, 6}, {10, -3, 11, -2}}));
  // Overlaps {12, 0, 17, 6} in the single pixel (16, 5); the next check starts at that node's
  // exclusive right edge, 17.
  EXPECT_TRUE(copy.Intersects({16, 5, 20, 9}));
  EXPECT_FALSE(copy.Intersects({17, 0, 20, 6}));
  EXPECT_FALSE(LRectList().Intersects({0, 0, 10, 10}));

  // A list with itself: intersecting keeps it, cutting it out empties it.
  const std::vector<EdgeRect> before = Rects(copy);
  // Source and target are the same nodes here, so the call must not lose them while it is still
  // reading them.
  copy.Intersect(copy);
  EXPECT_EQ(Rects(copy), before);
  LRectList removed;
  copy.CutOutList(copy, &removed);
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(removed.GetCount(), 3);
}

TEST(LRectList, IntersectsRectClampsToTheNonNegativeRangeBeforeRounding) {
  // The second node ends at the largest 32-bit integer, which lets the cases near the limit meet
  // something.
  const LRectList list = ListOf({{0, 0, 4, 4}, {2147483600, 0, 2147483647, 10}});
  struct Case {
    // A position and size followed by an offset that is added to the position: 10 with an offset
    // of -8 starts at 2, inside the first node.
    double x, y, width, height, dx, dy;
    bool expected;
  };
  const Case cases[] = {
      {-20, -20, 10, 10, 0, 0, false},         // wholly negative
      {-30, -30, 29, 29, 0, 0, false},         // ends at -1
      {-5, -5, 5.6, 5.6, 0, 0, true},          // clamped to 0..0.6, rounds to 0..1
      {-5, -5, 5.4, 5.4, 0, 0, false},         // 0..0.4 rounds to an empty rectangle
      {4, 0, 3, 3, 0, 0, false},               // touching
      {3.5, 0, 3, 3, 0, 0, false},             // 3.5 rounds to 4: touching
      {3.4, 0, 3, 3, 0, 0, true},              // 3.4 rounds to 3
      {10, 10, 5, 5, -8, -8, true},            // the offset moves it onto the first node
      {2147483000.0, 2, 1e12, 3, 0, 0, true},  // ends past the limit: clamped there
      {2147483647.0, 2, 10, 3, 0, 0, false},   // starts at the limit: nothing left
      {1, 1, 0, 5, 0, 0, false},               // no width
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.width));
    EXPECT_EQ(
        list.IntersectsRect(ZQ::RectT<double>(c.x, c.y, c.width, c.height), ZQ::PointT<double>(c.dx, c.dy)),
        c.expected);
  }
  EXPECT_FALSE(LRectList().IntersectsRect(ZQ::RectT<double>(0, 0, 10, 10), ZQ::PointT<double>(0, 0)));
}

// ---- the pool

TEST(RectNodePool, FiveHundredTwelveBlockNodesThenHeapNodesAndFirstInFirstOutReuse) {
  const int live0 = RectNodePool::GetLiveCount();
  {
    LRectList warm;
    warm.AddRect({0, 0, 1, 1});  // the block exists from the first node on
  }
  // Holds because the nodes alive at this point sit in the block; heap nodes would count as live
  // without using a slot.
  ASSERT_EQ(RectNodePool::GetFreeCount(), RectNodePool::SlotCount - live0);

  std::vector<LRectList::Node*> block;
  while (RectNodePool::GetFreeCount() > 0) {
    LRectList::Node* n = LRectList::AllocNode();
    ASSERT_GE(RectNodePool::GetSlotIndex(n), 0);
    // A node is handed out with an empty rectangle and no successor, whatever it held before.
    EXPECT_EQ(n->rect, EdgeRect{});
    EXPECT_EQ(n->next, nullptr);
    block.push_back(n);
  }
  EXPECT_EQ(RectNodePool::GetLiveCount(), RectNodePool::SlotCount);

  // Beyond the block: heap nodes, which go back to the heap.
  LRectList heapList;
  // The rectangles lie 10 apart and are 5 wide, so nothing is cut and exactly three nodes are
  // taken.
  for (int i = 0; i < 3; ++i) heapList.AddRect({i * 10, 0, i * 10 + 5, 5});
  for (const LRectList::Node* n = heapList.GetFirst(); n; n = n->next)
    EXPECT_EQ(RectNodePool::GetSlotIndex(n), -1);
  EXPECT_EQ(RectNodePool::GetLiveCount(), RectNodePool::SlotCount + 3);
  // A lower bound, since the highest count may have been set by an earlier test.
  EXPECT_GE(RectNodePool::GetHighestCount(), RectNodePool::SlotCount + 3);
  heapList.Clear();
  // The freed heap nodes did not join the free slots, so the block is still used up.
  EXPECT_EQ(RectNodePool::GetFreeCount(), 0);
  EXPECT_EQ(RectNodePool::GetLiveCount(), RectNodePool::SlotCount);

  // Block nodes come back first in, first out.
  LRectList::Node* a = block[100];
  LRectList::Node* b = block[7];
  LRectList::Node* c = block[300];
  // Slots 100, 7 and 300 follow neither rising nor falling order, so getting them back in this
  // sequence rules out a stack or a search by address.
  for (LRectList::Node* n : {a, b, c}) LRectList::FreeNode(n);
  EXPECT_EQ(RectNodePool::GetFreeCount(), 3);
  EXPECT_EQ(LRectList::AllocNode(), a);
  EXPECT_EQ(LRectList::AllocNode(), b);
  EXPECT_EQ(LRectList::AllocNode(), c);

  // Slots a, b and c were taken again just above, so the pointers in block are all in use and are
  // freed once.
  for (LRectList::Node* n : block) LRectList::FreeNode(n);
  EXPECT_EQ(RectNodePool::GetLiveCount(), 0);
  EXPECT_EQ(RectNodePool::GetFreeCount(), RectNodePool::SlotCount);
  // Taken again in the order they were given back.
  for (size_t i = 0; i < 5; ++i) {
    LRectList::Node* n = LRectList::AllocNode();
    // The slots were given back in the order of block, so its first entries come out first.
    EXPECT_EQ(n, block[i]);
    block[i] = n;
  }
  for (size_t i = 0; i < 5; ++i) LRectList::FreeNode(block[i]);
  EXPECT_EQ(RectNodePool::GetLiveCount(), live0);
}

// The system heap that refuses while switched off.
class FailingHeap : public ZQ::IAllocator {
 public:
  // Refuses by returning null, as malloc does; turning that into an exception is left to the
  // caller. Free works even while fail is set, so memory obtained earlier can still be given back.
  void* Allocate(size_t size) override { return fail ? nullptr : std::malloc(size); }
  void* AllocateZeroed(size_t count, size_t size) override {
    return fail ? nullptr : std::calloc(count, size);
  }
  void* Reallocate(void* block, size_t size) override { return fail ? nullptr : std::realloc(block, size); }
  void Free(void* block) override { std::free(block); }
  bool fail = false;
};

TEST(RectNodePool, AFailingHeapThrowsAndLeavesTheListAsItWas) {
  FailingHeap heap;
  // The allocator is shared by the whole process, so the former one is kept and put back at the
  // end. The lists below take their nodes while the block still has free slots.
  ZQ::IAllocator* previous = RectNodePool::SetHeapAllocator(&heap);
  LRectList list = ListOf({{0, 0, 10, 10}, {20, 0, 30, 10}, {0, 10, 30, 20}});
  std::vector<const LRectList::Node*> nodes;
  for (const LRectList::Node* n = list.GetFirst(); n; n = n->next) nodes.push_back(n);
  const std::vector<EdgeRect> before = Rects(list);
  const Pixels pixels = Cover(list);
  LRectList other = ListOf({{5, 5, 25, 15}});
  LRectList banded = ListOf({{0, 0, 10, 10}, {10, 5, 20, 15}});
  const Pixels bandedPixels = Cover(banded);

  std::vector<LRectList::Node*> block;
  while (RectNodePool::GetFreeCount() > 0) block.push_back(LRectList::AllocNode());
  // With no slot left in the block, a further node has to come from this heap.
  heap.fail = true;
  const int live = RectNodePool::GetLiveCount();

  auto unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    std::vector<const LRectList::Node*> now;
    for (const LRectList::Node* n = list.GetFirst(); n; n = n->next) now.push_back(n);
    // Node addresses are compared too, so a list rebuilt with equal rectangles would not pass. The
    // live count shows that nodes taken before the failure were given back.
    EXPECT_EQ(now, nodes);
    EXPECT_EQ(Rects(list), before);
    EXPECT_EQ(RectNodePool::GetLiveCount(), live);
  };
  // Overlaps all three nodes, so pieces are needed as well as the new node.
  EXPECT_THROW(list.AddRect({5, 5, 25, 15}), ZQ::Exception<std::bad_alloc>);
  unchanged("AddRect");
  // Nothing to cut here; the one node for the new rectangle is what fails.
  EXPECT_THROW(list.AddRect({40, 40, 41, 41}), ZQ::Exception<std::bad_alloc>);
  unchanged("AddRect of a disjoint rectangle");
  // The hole lies inside the first rectangle, which would have to be split around it.
  EXPECT_THROW(list.CutOut({2, 2, 4, 4}), ZQ::Exception<std::bad_alloc>);
  unchanged("CutOut");
  EXPECT_THROW(list.AppendCopy(other), ZQ::Exception<std::bad_alloc>);
  unchanged("AppendCopy");
  EXPECT_THROW(LRectList copy(list), ZQ::Exception<std::bad_alloc>);
  unchanged("copy");

  // Operations that may rearrange keep the pixels, disjoint.
  EXPECT_THROW(list.Intersect(other), ZQ::Exception<std::bad_alloc>);
  // The list may be divided differently now, so the covered pixels are compared and not the nodes.
  EXPECT_EQ(Cover(list), pixels);
  // The two rectangles share part of an edge, from y = 5 to 10, so joining them needs new nodes.
  EXPECT_THROW(banded.Normalize(), ZQ::Exception<std::bad_alloc>);
  EXPECT_EQ(Cover(banded), bandedPixels);
  EXPECT_EQ(RectNodePool::GetLiveCount(), live);

  // A cut that makes no pieces needs no node.
  list.CutOut({-1, -1, 31, 21});
  // The cut contains the whole list, which spans 0 to 30 by 0 to 20, so nodes are only released
  // and the refusing heap is not asked.
  EXPECT_TRUE(list.IsEmpty());

  heap.fail = false;
  for (LRectList::Node* n : block) LRectList::FreeNode(n);
  // Restores the former allocator; the returned pointer confirms that the test's heap was in place
  // until now.
  EXPECT_EQ(RectNodePool::SetHeapAllocator(previous), &heap);
}

}  // namespace
