#include "Renderer/RectList.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>

#include "ObjectBase/Exception.h"
#include "Utilities/Storage/Array.h"
#include "Utilities/Geometry/PointT.h"

namespace ZQ {

namespace {

// One slot of the block: a node, then the index cell of the free ring, padded
// to 32 bytes on 32- and 64-bit builds alike.
struct alignas(32) Slot {
  LRectList::Node node;
  uint32_t index;
};

// The process-wide pool. The free slots form a ring of slot indices kept in
// the index cells of the block itself: the ring position p holds its index
// in block[p].index.
struct Pool {
  Slot* block = nullptr;
  uint32_t head = 0;
  uint32_t freeCount = 0;
  int live = 0;
  int highest = 0;
  IAllocator* heap = nullptr;

  IAllocator* Heap() { return heap ? heap : GetSystemAllocator(); }
};

constexpr uint32_t kSlots = RectNodePool::SlotCount;
static_assert(sizeof(Slot) == 32, "a slot is a node and its index cell, padded to 32 bytes");

Pool& GetPool() {
  static Pool pool;
  return pool;
}

void CreateBlock(Pool& pool) {
  // Aligned to a cache line, so that no slot straddles two.
  void* memory = std::aligned_alloc(64, sizeof(Slot) * kSlots);
  if (!memory) ZQ_THROW_AS(std::bad_alloc, "ZQ::LRectList::AllocNode");
  Slot* block = static_cast<Slot*>(memory);
  for (uint32_t i = 0; i < kSlots; ++i) {
    block[i].node = LRectList::Node{};
    block[i].index = i;
  }
  pool.block = block;
  pool.head = 0;
  pool.freeCount = kSlots;
}

// The slot of a node inside the block; kSlots or more for any other node.
uint32_t SlotOf(const Pool& pool, const LRectList::Node* node) {
  if (!pool.block) return kSlots;
  const uintptr_t offset = reinterpret_cast<uintptr_t>(node) - reinterpret_cast<uintptr_t>(pool.block);
  const uintptr_t slot = offset / sizeof(Slot);
  return slot < kSlots ? static_cast<uint32_t>(slot) : kSlots;
}

LONG Clamp32(int64_t v) {
  if (v < std::numeric_limits<LONG>::min()) return std::numeric_limits<LONG>::min();
  if (v > std::numeric_limits<LONG>::max()) return std::numeric_limits<LONG>::max();
  return static_cast<LONG>(v);
}

// The last node of the run of nodes that share n's bottom.
LRectList::Node* BandEnd(LRectList::Node* n) {
  while (n->next && n->next->rect.bottom == n->rect.bottom) n = n->next;
  return n;
}

}  // namespace

// ---- the pool

LRectList::Node* LRectList::AllocNode() {
  Pool& pool = GetPool();
  if (!pool.block) CreateBlock(pool);
  Node* node = nullptr;
  if (pool.freeCount > 0) {
    const uint32_t index = pool.block[pool.head].index;
    pool.head = (pool.head + 1) % kSlots;
    --pool.freeCount;
    node = &pool.block[index].node;
  } else {
    node = static_cast<Node*>(pool.Heap()->Allocate(sizeof(Node)));
    if (!node) ZQ_THROW(std::bad_alloc);
  }
  ++pool.live;
  pool.highest = std::max(pool.highest, pool.live);
  node->rect = EdgeRect{};
  node->next = nullptr;
  return node;
}

void LRectList::FreeNode(Node* node) {
  if (!node) return;
  Pool& pool = GetPool();
  const uint32_t slot = SlotOf(pool, node);
  if (pool.freeCount < kSlots && slot < kSlots) {
    pool.block[(pool.head + pool.freeCount) % kSlots].index = slot;
    ++pool.freeCount;
  } else {
    pool.Heap()->Free(node);
  }
  --pool.live;
}

int RectNodePool::GetLiveCount() { return GetPool().live; }
int RectNodePool::GetHighestCount() { return GetPool().highest; }
int RectNodePool::GetFreeCount() { return static_cast<int>(GetPool().freeCount); }

int RectNodePool::GetSlotIndex(const LRectList::Node* node) {
  const uint32_t slot = SlotOf(GetPool(), node);
  return slot < kSlots ? static_cast<int>(slot) : -1;
}

IAllocator* RectNodePool::SetHeapAllocator(IAllocator* allocator) {
  Pool& pool = GetPool();
  IAllocator* previous = pool.Heap();
  pool.heap = allocator;
  return previous;
}

LRectList::Node* LRectList::Reserve(int count) {
  Node* chain = nullptr;
  try {
    for (int i = 0; i < count; ++i) {
      Node* node = AllocNode();
      node->next = chain;
      chain = node;
    }
  } catch (...) {
    FreeChain(chain);
    throw;
  }
  return chain;
}

LRectList::Node* LRectList::TakeReserved(Node*& reserve, const EdgeRect& rect) {
  Node* node = reserve;
  reserve = node->next;
  node->rect = rect;
  node->next = nullptr;
  return node;
}

void LRectList::FreeChain(Node* chain) {
  while (chain) {
    Node* next = chain->next;
    FreeNode(chain);
    chain = next;
  }
}

// ---- values

LRectList::LRectList(const LRectList& other) {
  Node** tail = &first;
  try {
    for (const Node* n = other.first; n; n = n->next) {
      Node* copy = AllocNode();
      copy->rect = n->rect;
      *tail = copy;
      tail = &copy->next;
    }
  } catch (...) {
    Clear();
    throw;
  }
}

LRectList& LRectList::operator=(const LRectList& other) {
  if (&other != this) {
    LRectList copy(other);
    std::swap(first, copy.first);
  }
  return *this;
}

LRectList& LRectList::operator=(LRectList&& other) noexcept {
  if (&other != this) {
    Clear();
    first = other.first;
    other.first = nullptr;
  }
  return *this;
}

void LRectList::Clear() {
  FreeChain(first);
  first = nullptr;
}

// ---- cutting

// Horizontally: when a starts left of b, b must start before a ends, else a
// must start before b ends; vertically the same. For rectangles that are
// not inverted that is the four comparisons below, without branches.
bool LRectList::Overlap(const EdgeRect& a, const EdgeRect& b) {
  return (a.left < b.right) & (b.left < a.right) & (a.top < b.bottom) & (b.top < a.bottom);
}

LRectList::Cut LRectList::PlanCut(const EdgeRect& r) const {
  Cut cut;
  Node* before = nullptr;
  for (Node* n = first; n; before = n, n = n->next) {
    if (!Overlap(n->rect, r)) continue;
    if (!cut.start) {
      cut.start = n;
      cut.kept = before;
    }
    cut.pieces += (n->rect.top < r.top) + (r.bottom < n->rect.bottom) + (n->rect.left < r.left) +
                  (r.right < n->rect.right);
  }
  return cut;
}

void LRectList::CutOutReserved(const EdgeRect& r, const Cut& cut, LRectList* output, Node*& reserve) {
  Node* kept = cut.kept;  // the last node passed without a cut
  Node* n = cut.start;
  while (n) {
    Node* const next = n->next;
    if (!Overlap(n->rect, r)) {
      kept = n;
      n = next;
      continue;
    }
    EdgeRect& e = n->rect;
    if (e.top < r.top) {
      PushFront(TakeReserved(reserve, {e.left, e.top, e.right, r.top}));
      e.top = r.top;
    }
    if (r.bottom < e.bottom) {
      PushFront(TakeReserved(reserve, {e.left, r.bottom, e.right, e.bottom}));
      e.bottom = r.bottom;
    }
    if (e.left < r.left) {
      PushFront(TakeReserved(reserve, {e.left, e.top, r.left, e.bottom}));
      e.left = r.left;
    }
    if (r.right < e.right) {
      PushFront(TakeReserved(reserve, {r.right, e.top, e.right, e.bottom}));
      e.right = r.right;
    }
    // n is now the covered part. New pieces may stand before it.
    if (kept) {
      kept->next = next;
    } else if (first == n) {
      first = next;
    } else {
      Node* before = first;
      while (before->next != n) before = before->next;
      before->next = next;
    }
    if (output) {
      output->PushFront(n);
    } else {
      FreeNode(n);
    }
    n = next;
  }
}

void LRectList::CutOut(const EdgeRect& rect, LRectList* output) {
  if (rect.IsEmpty()) return;
  const Cut cut = PlanCut(rect);
  if (!cut.start) return;
  Node* reserve = Reserve(cut.pieces);
  CutOutReserved(rect, cut, output, reserve);
}

void LRectList::AddRect(const EdgeRect& rect) {
  if (rect.IsEmpty()) return;
  const Cut cut = PlanCut(rect);
  Node* reserve = Reserve(cut.pieces + 1);
  if (cut.start) CutOutReserved(rect, cut, nullptr, reserve);
  PushFront(TakeReserved(reserve, rect));
}

void LRectList::CutOutList(const LRectList& other, LRectList* output) {
  if (&other == this) {
    // Cutting a list out of itself removes all of it.
    while (first) {
      Node* n = first;
      first = n->next;
      if (output) {
        output->PushFront(n);
      } else {
        FreeNode(n);
      }
    }
    return;
  }
  for (const Node* n = other.first; n; n = n->next) CutOut(n->rect, output);
}

void LRectList::Intersect(const LRectList& other) {
  if (&other == this) return;
  LRectList covered;
  try {
    CutOutList(other, &covered);
  } catch (...) {
    // What was cut so far goes back: the list keeps its pixels.
    while (covered.first) {
      Node* n = covered.first;
      covered.first = n->next;
      PushFront(n);
    }
    throw;
  }
  std::swap(first, covered.first);
}

void LRectList::AppendCopy(const LRectList& other) {
  Node* copies = nullptr;  // built reversed: the last copy first
  Node* last = nullptr;
  try {
    for (const Node* n = other.first; n; n = n->next) {
      Node* copy = AllocNode();
      copy->rect = n->rect;
      copy->next = copies;
      copies = copy;
      if (!last) last = copy;
    }
  } catch (...) {
    FreeChain(copies);
    throw;
  }
  if (!copies) return;
  last->next = first;
  first = copies;
}

void LRectList::Offset(LONG dx, LONG dy) {
  if (dx == 0 && dy == 0) return;
  for (Node* n = first; n; n = n->next) {
    n->rect.left = Clamp32(int64_t{n->rect.left} + dx);
    n->rect.right = Clamp32(int64_t{n->rect.right} + dx);
    n->rect.top = Clamp32(int64_t{n->rect.top} + dy);
    n->rect.bottom = Clamp32(int64_t{n->rect.bottom} + dy);
  }
}

// ---- queries

bool LRectList::GetBounds(EdgeRect* bounds) const {
  if (!first) {
    *bounds = EdgeRect{};
    return false;
  }
  EdgeRect b = first->rect;
  for (const Node* n = first->next; n; n = n->next) {
    b.left = std::min(b.left, n->rect.left);
    b.top = std::min(b.top, n->rect.top);
    b.right = std::max(b.right, n->rect.right);
    b.bottom = std::max(b.bottom, n->rect.bottom);
  }
  *bounds = b;
  return true;
}

int LRectList::GetCount() const {
  int count = 0;
  for (const Node* n = first; n; n = n->next) ++count;
  return count;
}

bool LRectList::Intersects(const EdgeRect& rect) const {
  for (const Node* n = first; n; n = n->next) {
    if (Overlap(n->rect, rect)) return true;
  }
  return false;
}

void LRectList::CopyToArray(IArray<RectT<LONG>>& array) const {
  array.SetCount(0);
  for (const Node* n = first; n; n = n->next) {
    // Widths beyond the 32-bit range wrap instead of overflowing.
    const auto extent = [](LONG from, LONG to) {
      return static_cast<LONG>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
    };
    array.Add(RectT<LONG>(n->rect.left, n->rect.top, extent(n->rect.left, n->rect.right),
                          extent(n->rect.top, n->rect.bottom)));
  }
}

bool LRectList::IntersectsRect(const RectT<double>& rect, const PointT<double>& offset) const {
  constexpr double kLimit = 2147483647.0;
  constexpr double kEpsilon = 2.220446049250313e-16;
  const double x0 = rect.x + offset.x;
  const double y0 = rect.y + offset.y;
  const double left = x0 > 0.0 ? x0 : 0.0;
  const double top = y0 > 0.0 ? y0 : 0.0;
  const double right = x0 + rect.width < kLimit ? x0 + rect.width : kLimit;
  const double bottom = y0 + rect.height < kLimit ? y0 + rect.height : kLimit;
  if (!(right - left > kEpsilon) || !(bottom - top > kEpsilon)) return false;
  return Intersects({detail::RoundToPixel(left), detail::RoundToPixel(top), detail::RoundToPixel(right),
                     detail::RoundToPixel(bottom)});
}

// ---- Normalize

namespace {

// Stable merge of two lists sorted by top: on equal tops a's node first.
LRectList::Node* MergeByTop(LRectList::Node* a, LRectList::Node* b) {
  LRectList::Node* head = nullptr;
  LRectList::Node** tail = &head;
  while (a && b) {
    if (b->rect.top < a->rect.top) {
      *tail = b;
      b = b->next;
    } else {
      *tail = a;
      a = a->next;
    }
    tail = &(*tail)->next;
  }
  *tail = a ? a : b;
  return head;
}

LRectList::Node* SortChainByTop(LRectList::Node* chain, int count) {
  if (count < 2) return chain;
  const int half = count / 2;
  LRectList::Node* last = chain;
  for (int i = 1; i < half; ++i) last = last->next;
  LRectList::Node* second = last->next;
  last->next = nullptr;
  return MergeByTop(SortChainByTop(chain, half), SortChainByTop(second, count - half));
}

}  // namespace

void LRectList::Normalize() {
  SortByTop();
  SplitIntoBands();
  JoinWithinBands();
  JoinBands();
}

// Phase 1: a stable sort by top (the order a bubble sort that swaps only on
// a strictly smaller top would give).
void LRectList::SortByTop() { first = SortChainByTop(first, GetCount()); }

// Phase 2: cut the rectangles into bands, so that rectangles sharing a top
// share their bottom and bands do not overlap vertically. The band limit is
// the lowest of the node's bottom, the bottoms of the following nodes with
// the same top, and the top of the first node with another top.
void LRectList::SplitIntoBands() {
  LONG limit = 0;
  Node* setter = nullptr;     // the first node with another top, when its top set the limit
  Node* lastAbove = nullptr;  // the last node (from the band on) whose top is below the limit
  for (Node* n = first; n; n = n->next) {
    if (n == first || n->rect.top >= limit || limit >= n->rect.bottom) {
      limit = n->rect.bottom;
      setter = nullptr;
      lastAbove = nullptr;
      Node* f = n->next;
      for (; f && f->rect.top == n->rect.top; f = f->next) limit = std::min(limit, f->rect.bottom);
      if (f && f->rect.top < limit) {
        limit = f->rect.top;
        setter = f;
      }
      if (limit >= n->rect.bottom) continue;
    }
    Node* piece = AllocNode();  // before n changes: a failure leaves the pixels as they were
    piece->rect = {n->rect.left, limit, n->rect.right, n->rect.bottom};
    n->rect.bottom = limit;
    Node* after = setter;
    if (!after) {
      // Later splits at the same limit find the same node: the pieces in
      // between start at the limit.
      if (!lastAbove) {
        lastAbove = n;
        while (lastAbove->next && lastAbove->next->rect.top < limit) lastAbove = lastAbove->next;
      }
      after = lastAbove;
    }
    piece->next = after->next;
    after->next = piece;
  }
}

// Phase 3: within each band, join neighbours that touch. A pass carries the
// current node along the band, joining, stepping or swapping; a further
// pass is made only when the pass swapped.
void LRectList::JoinWithinBands() {
  Node** bandLink = &first;
  while (*bandLink) {
    const LONG top = (*bandLink)->rect.top;
    bool swapped = true;
    while (swapped) {
      swapped = false;
      Node** link = bandLink;  // the link that holds g
      Node* g = *link;
      while (g->next && g->next->rect.top == top) {
        Node* m = g->next;
        if (m->rect.right == g->rect.left || m->rect.left == g->rect.right) {
          g->rect.left = std::min(g->rect.left, m->rect.left);
          g->rect.right = std::max(g->rect.right, m->rect.right);
          g->next = m->next;
          FreeNode(m);
        } else if (m->rect.left >= g->rect.left) {
          link = &g->next;
          g = m;
        } else {
          *link = m;
          g->next = m->next;
          m->next = g;
          link = &m->next;
          swapped = true;
        }
      }
    }
    Node* end = *bandLink;
    while (end->next && end->next->rect.top == top) end = end->next;
    bandLink = &end->next;
  }
}

// Phase 4: join bands vertically. A band is a run of nodes with equal
// bottom; u walks the upper band, d the lower one. A lower rectangle that
// continues an upper one exactly (same columns, touching) takes over its
// top and the upper one goes; chains of equal columns grow into one.
void LRectList::JoinBands() {
  if (!first) return;
  Node* uPrev = nullptr;  // the node before u
  Node* u = first;
  Node* dFirstPrev = BandEnd(u);  // the node before the lower band
  Node* dFirst = dFirstPrev->next;
  Node* d = dFirst;
  while (u && d) {
    const bool uLast = u->next == dFirst;
    const bool dLast = !d->next || d->next->rect.bottom != d->rect.bottom;
    if (d->rect.top == u->rect.bottom && d->rect.left == u->rect.left && d->rect.right == u->rect.right) {
      d->rect.top = u->rect.top;
      Node* const uNext = u->next;
      if (uPrev) {
        uPrev->next = uNext;
      } else {
        first = uNext;
      }
      if (dFirstPrev == u) dFirstPrev = uPrev;
      FreeNode(u);
      if (uLast || dLast) {
        // The lower band becomes the upper one.
        uPrev = dFirstPrev;
        u = dFirst;
        dFirstPrev = BandEnd(d);
        dFirst = dFirstPrev->next;
        d = dFirst;
      } else {
        u = uNext;
        d = d->next;
      }
    } else if (dLast) {
      uPrev = u;
      u = u->next;
      if (u != dFirst) {
        d = dFirst;
      } else {
        uPrev = dFirstPrev;
        dFirstPrev = d;
        dFirst = d->next;
        d = dFirst;
      }
    } else {
      d = d->next;
    }
  }
}

}  // namespace ZQ
