// The routing matrix of client and monitor channels (rows) to output
// channels (columns), gains in 32.32 fixed point, with a transposed copy and
// the identity-row and silent-row masks that the write path reads.
#pragma once

#include "Formats.h"

class GainMatrix {
 public:
  GainMatrix() = default;
  ~GainMatrix() { Release(); }
  GainMatrix(const GainMatrix&) = delete;
  GainMatrix& operator=(const GainMatrix&) = delete;

  // rows x columns cells, the diagonal 1.0; 0 rows or columns: an empty
  // matrix. False when a block could not be allocated (then empty).
  bool Allocate(ULONG rows, ULONG columns);
  // Cells [firstColumn, firstColumn + count) of row from values.
  LONG SetRow(ULONG row, const ULONGLONG* values, ULONG firstColumn, ULONG count);
  // Fills rows [firstRow, firstRow + rowCount) over columns [0, columns):
  // pattern 0 every cell, 1 the diagonal (row counted from firstRow),
  // 2 cells whose row + column is even, 3 odd; value in the chosen cells,
  // 0 elsewhere.
  bool Fill(ULONG firstRow, ULONG rowCount, ULONG reserved, ULONG columns, ULONG pattern, ULONGLONG value);
  void Release();

  ULONG Rows() const { return rows_; }
  ULONG Columns() const { return columns_; }
  ULONG IdentityRowMask() const { return identityMask_; }
  ULONG SilentRowMask() const { return silentMask_; }
  const ULONGLONG* const* RowPointers() const { return rowPointers_; }
  const ULONGLONG* const* ColumnPointers() const { return columnPointers_; }
  ULONGLONG Get(ULONG row, ULONG column) const {
    return row < rows_ && column < columns_ ? cells_[size_t(row) * columns_ + column] : 0;
  }

 private:
  void Refresh(ULONG firstRow, ULONG rowCount);

  ULONGLONG* cells_ = nullptr;
  ULONGLONG** rowPointers_ = nullptr;
  ULONGLONG* transposed_ = nullptr;
  ULONGLONG** columnPointers_ = nullptr;
  ULONG rows_ = 0;
  ULONG columns_ = 0;
  ULONG identityMask_ = 0;
  ULONG silentMask_ = 0;
};

// A resizable array of u32 in a tagged pool block.
class U32Array {
 public:
  U32Array() = default;
  ~U32Array() { Resize(0); }
  U32Array(const U32Array&) = delete;
  U32Array& operator=(const U32Array&) = delete;

  // Frees the old block and allocates count zeroed entries; the count is 0
  // when the allocation fails.
  void Resize(ULONG count);
  ULONG Count() const { return count_; }
  ULONG* Data() { return data_; }
  const ULONG* Data() const { return data_; }

 private:
  ULONG* data_ = nullptr;
  ULONG count_ = 0;
};
