// ZQ::LRectList: the framework's region type, a set of integer rectangles
// telling which pixels must be repainted and presented. The root window
// collects its invalidations in one, every render context carries one as
// its dirty list, controls keep their look regions in them.
//
// Rectangles are kept as edges {left, top, right, bottom} with right and
// bottom exclusive; a rectangle with left >= right or top >= bottom is
// empty. Rectangles that enter through AddRect stay pairwise disjoint;
// Normalize brings a list into a banded form with fewer rectangles.
//
// Nodes come from one process-wide pool: a block of 512 slots reused first
// in, first out, then the heap. The pool and the lists belong to the UI
// thread; nothing here locks.
//
// When a node cannot be had even from the heap, the operation throws the
// framework's allocation exception. AddRect, CutOut, AppendCopy and the
// copy leave the list exactly as it was (nodes and order); CutOutList,
// Intersect and Normalize leave it covering exactly the same pixels with
// disjoint rectangles, possibly in another order or cut differently.
#pragma once

#include <cstdint>

#include "Utilities/Geometry/PointT.h"
#include "Utilities/Geometry/RectT.h"
#include "Utilities/Storage/Allocator.h"
#include "platform_types.h"

namespace ZQ {

template <class T>
class IArray;

// An edge rectangle: right and bottom are exclusive.
struct EdgeRect {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;

  bool operator==(const EdgeRect&) const = default;
  bool IsEmpty() const { return left >= right || top >= bottom; }
};

class LRectList {
 public:
  struct Node {
    EdgeRect rect;
    Node* next;
  };

  LRectList() = default;
  // A copy holds the same rectangles in the same order.
  LRectList(const LRectList& other);
  LRectList& operator=(const LRectList& other);
  LRectList(LRectList&& other) noexcept : first(other.first) { other.first = nullptr; }
  LRectList& operator=(LRectList&& other) noexcept;
  ~LRectList() { Clear(); }

  // Adds the rectangle's area: the area is cut out of the list, then the
  // rectangle goes in front as one node. An empty rectangle changes nothing.
  void AddRect(const EdgeRect& rect);
  // Removes the rectangle's area. Every node that overlaps it leaves at most
  // four pieces outside it in front of the list (the strips above and below
  // over its full width, left and right over the overlap's height); the
  // covered part goes in front of output when one is given, else back to
  // the pool. An empty rectangle covers nothing and changes nothing.
  void CutOut(const EdgeRect& rect, LRectList* output = nullptr);
  // CutOut of every rectangle of other, in its order.
  void CutOutList(const LRectList& other, LRectList* output = nullptr);
  // Keeps only the area that other covers.
  void Intersect(const LRectList& other);
  // A copy of each node of other, in its order, put in front of this list
  // (so the copies stand reversed before the old nodes). Nothing is cut.
  void AppendCopy(const LRectList& other);
  // The banded form: same pixels, disjoint, fewer rectangles.
  void Normalize();
  void Offset(LONG dx, LONG dy);

  // False and {0, 0, 0, 0} for an empty list; else the bounding edges.
  bool GetBounds(EdgeRect* bounds) const;
  int GetCount() const;
  // Empties the array, then appends every node as {x, y, width, height},
  // in list order.
  void CopyToArray(IArray<RectT<LONG>>& array) const;
  // True when a node overlaps the rectangle (touching is no overlap).
  bool Intersects(const EdgeRect& rect) const;
  // The rectangle {x, y, width, height} moved by offset, clamped to
  // 0..2147483647 and rounded: does a node overlap it?
  bool IntersectsRect(const RectT<double>& rect, const PointT<double>& offset) const;
  // Gives every node back and empties the list.
  void Clear();
  bool IsEmpty() const { return first == nullptr; }

  const Node* GetFirst() const { return first; }

  // A zeroed node from the pool (the heap beyond 512 live nodes); throws the
  // framework's allocation exception when even the heap has none.
  static Node* AllocNode();
  // Gives a node back: into the ring when it is one of the block's, else to
  // the heap.
  static void FreeNode(Node* node);

  // Whether two rectangles that are not inverted overlap (touching does not).
  static bool Overlap(const EdgeRect& a, const EdgeRect& b);

 private:
  // Takes the nodes for a cut and any extra ones in advance, so that a
  // failing allocation throws before anything changed.
  static Node* Reserve(int count);
  static Node* TakeReserved(Node*& reserve, const EdgeRect& rect);
  static void FreeChain(Node* chain);
  // What a cut needs: its first overlapped node, the node before it, and
  // the number of new pieces.
  struct Cut {
    Node* start = nullptr;
    Node* kept = nullptr;
    int pieces = 0;
  };
  Cut PlanCut(const EdgeRect& rect) const;
  void CutOutReserved(const EdgeRect& rect, const Cut& cut, LRectList* output, Node*& reserve);
  void PushFront(Node* node) {
    node->next = first;
    first = node;
  }
  void SortByTop();
  void SplitIntoBands();
  void JoinWithinBands();
  void JoinBands();

  Node* first = nullptr;
};

// The process-wide node pool, as the tests and benchmarks see it.
struct RectNodePool {
  static constexpr int SlotCount = 512;

  // Nodes taken and not given back (block and heap alike), and the highest
  // value that count has reached.
  static int GetLiveCount();
  static int GetHighestCount();
  // Free slots of the block (0 before the block exists).
  static int GetFreeCount();
  // The node's slot in the block, or -1 for a heap node.
  static int GetSlotIndex(const LRectList::Node* node);
  // The allocator of heap nodes (the system heap unless a test replaced
  // it); returns the previous one. Null restores the system heap.
  static IAllocator* SetHeapAllocator(IAllocator* allocator);
};

}  // namespace ZQ
