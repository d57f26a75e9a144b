/*
 * Keeps a table of gains in two layouts, by row and by column, plus two bit masks that sum up each
 * row. Allocate builds both copies with a unit diagonal. SetRow and Fill write the row copy and
 * then call Refresh, which mirrors the touched rows into the column copy and recomputes their mask
 * bits, so every write has to end with Refresh.
 */
#include "GainMatrix.h"

#include <cstring>

#include "ntddk.h"

namespace {
template <class T>
T* AllocateZeroed(size_t count) {
  size_t bytes = count * sizeof(T);
  T* p = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, bytes ? bytes : sizeof(T), kTagGeneral));
  // A count of zero still gets a block of one zeroed element, so a null result means failure.
  if (p) std::memset(static_cast<void*>(p), 0, bytes ? bytes : sizeof(T));
  return p;
}
template <class T>
void FreeBlock(T*& p) {
  if (p) ExFreePoolWithTag(p, kTagGeneral);
  p = nullptr;
}
}  // namespace

void GainMatrix::Release() {
  FreeBlock(cells_);
  FreeBlock(rowPointers_);
  FreeBlock(transposed_);
  FreeBlock(columnPointers_);
  rows_ = columns_ = 0;
  identityMask_ = silentMask_ = 0;
}

bool GainMatrix::Allocate(ULONG rows, ULONG columns) {
  Release();
  if (rows == 0 || columns == 0) return true;
  // Masks hold one bit per row: more than 32 rows cannot be described.
  if (rows > 32 || columns > 0x10000) return false;
  size_t cells = size_t(rows) * columns;
  cells_ = AllocateZeroed<ULONGLONG>(cells);
  rowPointers_ = AllocateZeroed<ULONGLONG*>(rows);
  transposed_ = AllocateZeroed<ULONGLONG>(cells);
  columnPointers_ = AllocateZeroed<ULONGLONG*>(columns);
  if (!cells_ || !rowPointers_ || !transposed_ || !columnPointers_) {
    Release();
    return false;
  }
  rows_ = rows;
  columns_ = columns;
  for (ULONG r = 0; r < rows; ++r) rowPointers_[r] = cells_ + size_t(r) * columns;
  for (ULONG c = 0; c < columns; ++c) columnPointers_[c] = transposed_ + size_t(c) * rows;
  for (ULONG r = 0; r < rows && r < columns; ++r) rowPointers_[r][r] = kGainUnity;
  Refresh(0, rows);
  return true;
}

void GainMatrix::Refresh(ULONG firstRow, ULONG rowCount) {
  for (ULONG r = firstRow; r < firstRow + rowCount && r < rows_; ++r) {
    // A row without a diagonal cell cannot be an identity row: in a 3 x 2 matrix, row 2 keeps its
    // identity bit clear whatever it holds.
    bool identity = r < columns_, silent = true;
    for (ULONG c = 0; c < columns_; ++c) {
      ULONGLONG g = rowPointers_[r][c];
      columnPointers_[c][r] = g;
      silent &= g == 0;
      identity &= c == r ? g == kGainUnity : g == 0;
    }
    ULONG bit = 1u << r;
    identityMask_ = identity ? identityMask_ | bit : identityMask_ & ~bit;
    silentMask_ = silent ? silentMask_ | bit : silentMask_ & ~bit;
  }
}

LONG GainMatrix::SetRow(ULONG row, const ULONGLONG* values, ULONG firstColumn, ULONG count) {
  // firstColumn is checked first so that the subtraction cannot wrap: with 8 columns and
  // firstColumn 6, count may be at most 2.
  if (row >= rows_ || !values || firstColumn > columns_ || count > columns_ - firstColumn) return kStreamRefused;
  std::memcpy(rowPointers_[row] + firstColumn, values, sizeof(ULONGLONG) * count);
  Refresh(row, 1);
  return kStreamOk;
}

bool GainMatrix::Fill(ULONG firstRow, ULONG rowCount, ULONG, ULONG columns, ULONG pattern, ULONGLONG value) {
  if (firstRow > rows_ || rowCount > rows_ - firstRow || columns > columns_ || pattern > 3) return false;
  for (ULONG i = 0; i < rowCount; ++i) {
    ULONGLONG* row = rowPointers_[firstRow + i];
    for (ULONG c = 0; c < columns; ++c) {
      bool chosen = pattern == 0 || (pattern == 1 && c == i) || (pattern == 2 && (i + c) % 2 == 0) ||
                    (pattern == 3 && (i + c) % 2 == 1);
      // Cells from the columns argument up to the row's end keep their old gains.
      row[c] = chosen ? value : 0;
    }
  }
  Refresh(firstRow, rowCount);
  return true;
}

void U32Array::Resize(ULONG count) {
  FreeBlock(data_);
  count_ = 0;
  if (count == 0) return;
  data_ = AllocateZeroed<ULONG>(count);
  if (data_) count_ = count;
}
