/*
 * Measures and renders text with FreeType, using one library and cache manager shared by all
 * renderer objects in the process. The first renderer sets them up and the last one tears them
 * down. A font becomes a file id through LFontFileInfo, the id becomes a cache face id, and the
 * manager calls RequestFace to open a face it does not hold. RenderText then walks the characters,
 * asks the glyph processor what it still needs for each, loads only that, and hands over the
 * positioned glyph. The shared state has no locking.
 */
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H
#include FT_GLYPH_H

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Renderer/FontRenderer/FontFileInfo.h"
#include "windows.h"

namespace ZQ {

namespace {

// The process-wide FreeType objects and the number of renderers using them.
struct SFreeType {
  FT_Library library = nullptr;
  FTC_Manager manager = nullptr;
  FTC_CMapCache charMaps = nullptr;
  FTC_ImageCache images = nullptr;
  int users = 0;
};

SFreeType& FreeType() {
  static SFreeType state;
  return state;
}

// A font file read through the platform's file interface, so that its path
// is the platform's own (FreeType's own file access would take it for a
// host path). FreeType closes it when the face goes, or when opening fails.
struct SFileStream {
  // The stream record lives in the same allocation as its handle, so it stays at a fixed address
  // while the face is open. Its descriptor points back to this struct, which is how the callbacks
  // find the handle.
  FT_StreamRec stream;
  HANDLE file;
};

unsigned long ReadFileStream(FT_Stream stream, unsigned long offset, unsigned char* buffer,
                             unsigned long count) {
  HANDLE file = static_cast<SFileStream*>(stream->descriptor.pointer)->file;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  // Each read positions the file explicitly, so nothing depends on where an earlier read stopped.
  const bool moved = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != FALSE;
  // A seek (count 0) answers 0 for success.
  if (count == 0) return moved ? 0 : 1;
  // A failed seek or read reports 0 bytes, which FreeType takes as a short read.
  DWORD read = 0;
  if (!moved ||
      !ReadFile(file, buffer, static_cast<DWORD>(std::min<unsigned long>(count, 0x7FFFFFFF)), &read, nullptr))
    return 0;
  return read;
}

void CloseFileStream(FT_Stream stream) {
  SFileStream* file = static_cast<SFileStream*>(stream->descriptor.pointer);
  CloseHandle(file->file);
  delete file;
}

// File id + 1 is the face id: FreeType's cache takes a null face id for
// none, and file id 0 is a font.
FTC_FaceID FaceIDOfFile(int32_t fileID) {
  // File id 23 becomes face id 24, and RequestFace subtracts the 1 again; the two conversions must
  // change together.
  return reinterpret_cast<FTC_FaceID>(static_cast<intptr_t>(fileID) + 1);
}

// The manager calls this when it needs a face that is not in its cache. The path and face index
// come from the current font table, so the table must be filled before any lookup.
FT_Error RequestFace(FTC_FaceID faceID, FT_Library library, FT_Pointer, FT_Face* face) {
  const int32_t fileID = static_cast<int32_t>(reinterpret_cast<intptr_t>(faceID) - 1);
  const WString& path = LFontFileInfo::GetPathForFileID(fileID);
  if (path.IsEmpty()) return FT_Err_Cannot_Open_Resource;
  HANDLE file = CreateFileW(path.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FT_Err_Cannot_Open_Resource;
  LARGE_INTEGER size{};
  // An empty file is refused, and the upper limit keeps the size within a 32-bit unsigned long.
  if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart > 0x7FFFFFFF) {
    CloseHandle(file);
    return FT_Err_Cannot_Open_Resource;
  }
  // The non-throwing form is used because FreeType is C code and an exception must not pass
  // through its frames.
  SFileStream* stream = new (std::nothrow) SFileStream();
  if (!stream) {
    CloseHandle(file);
    return FT_Err_Out_Of_Memory;
  }
  stream->file = file;
  stream->stream.size = static_cast<unsigned long>(size.QuadPart);
  stream->stream.descriptor.pointer = stream;
  stream->stream.read = ReadFileStream;
  stream->stream.close = CloseFileStream;
  FT_Open_Args args{};
  args.flags = FT_OPEN_STREAM;
  args.stream = &stream->stream;
  // From here FreeType owns the stream and calls CloseFileStream even when opening fails. Closing
  // the handle here as well would release it twice.
  return FT_Open_Face(library, &args, LFontFileInfo::GetFaceIndexForFileID(fileID), face);
}

// The font's size for the cache: its points in 26.6, truncated.
FT_Size LookupSize(const ConstRCPtr<LFont>& font) {
  SFreeType& ft = FreeType();
  if (!ft.manager || !font) return nullptr;
  FTC_ScalerRec scaler{};
  scaler.face_id = FaceIDOfFile(LFontFileInfo::GetFileID(font));
  scaler.width = 0;
  // 12 points become 768 and 10.3 points become 659. The negated test below also rejects NaN, for
  // which both comparisons are false.
  const float points = font->GetSize() * 64.0f;
  // A size FreeType cannot take fails the lookup.
  if (!(points >= 1.0f && points < 2147483648.0f)) return nullptr;
  scaler.height = static_cast<FT_UInt>(points);
  // With pixel 0 the height is read as 1/64 points and scaled by the two resolutions; a width of 0
  // means the same as the height.
  scaler.pixel = 0;
  scaler.x_res = LFreetypeFontRenderer::kDotsPerInch;
  scaler.y_res = LFreetypeFontRenderer::kDotsPerInch;
  FT_Size size = nullptr;
  if (FTC_Manager_LookupSize(ft.manager, &scaler, &size) != 0) return nullptr;
  return size;
}

}  // namespace

LFreetypeFontRenderer::LFreetypeFontRenderer(const RCPtr<LGlyphProcessor>& first,
                                             const RCPtr<LGlyphProcessor>& second)
    : LFontRenderer(first, second) {
  // Scans again for each new renderer, also while others are alive. It must come before the
  // manager's reset, so that faces opened afterwards are found through the new table.
  LFontFileInfo::ScanSystemFonts();
  SFreeType& ft = FreeType();
  ++ft.users;
  if (ft.manager) {
    // The ids of the new scan may name other files: forget the open faces.
    FTC_Manager_Reset(ft.manager);
    return;
  }
  // A library left by an attempt whose manager could not be made is used again, so the next
  // renderer retries only the missing part.
  if (!ft.library && FT_Init_FreeType(&ft.library) != 0) ft.library = nullptr;
  // The request data is this object, but RequestFace ignores it. That matters because the manager
  // can outlive the renderer that created it.
  if (ft.library &&
      FTC_Manager_New(ft.library, kMaxFaces, kMaxSizes, kMaxBytes, RequestFace, this, &ft.manager) != 0)
    ft.manager = nullptr;
  if (ft.manager && FTC_CMapCache_New(ft.manager, &ft.charMaps) != 0) ft.charMaps = nullptr;
  if (ft.charMaps && FTC_ImageCache_New(ft.manager, &ft.images) != 0) ft.images = nullptr;
}

LFreetypeFontRenderer::~LFreetypeFontRenderer() {
  SFreeType& ft = FreeType();
  if (--ft.users > 0) return;
  ft.users = 0;
  // The manager goes first: it holds faces and sizes of the library, and it also destroys the
  // caches made from it.
  if (ft.manager) FTC_Manager_Done(ft.manager);
  if (ft.library) FT_Done_FreeType(ft.library);
  // Clears all the pointers, so a renderer created later starts from nothing and does not use
  // freed objects.
  ft = SFreeType();
  LFontFileInfo::Reset();
}

bool LFreetypeFontRenderer::IsReady() { return FreeType().manager != nullptr; }

RCPtr<LPixelBuffer<unsigned char>> LFreetypeFontRenderer::CoverageOf(bool oneBit, int32_t width, int32_t rows,
                                                                     int32_t pitch,
                                                                     const unsigned char* pixels) {
  width = std::max(width, 0);
  rows = std::max(rows, 0);
  // The pitch may be negative, so its size is used; INT32_MIN is handled apart because its
  // absolute value does not fit in an int.
  const int32_t step = pitch == INT32_MIN ? 0 : std::abs(pitch);
  // Only a bitmap with rows needs pixels. An empty one, such as a space may give, passes with a
  // null pointer.
  if (!pixels && rows > 0) return nullptr;
  // Rows shorter than their pixels give cleared pixels.
  if (!oneBit && step >= width)
    return RCPtr<LPixelBuffer<unsigned char>>(new LPixelBuffer<unsigned char>(width, rows, step, pixels));
  RCPtr<LPixelBuffer<unsigned char>> out(new LPixelBuffer<unsigned char>(width, rows, width, nullptr));
  // A one-bit row needs its width rounded up to whole bytes: 10 pixels take (10 + 7) / 8 = 2.
  if (!oneBit || step < (width + 7) / 8) return out;
  for (int32_t y = 0; y < rows; ++y) {
    const unsigned char* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(step);
    unsigned char* to = out->GetPixelAddress(0, y);
    if (!to) break;
    // The leftmost pixel is the highest bit. Pixel 10 is in byte 10 >> 3 = 1 under the mask 0x80
    // >> 2 = 0x20, and a set bit becomes full coverage, 255.
    for (int32_t x = 0; x < width; ++x) to[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
  }
  return out;
}

ZQRESULT LFreetypeFontRenderer::GetFontMetrics(const ConstRCPtr<LFont>& font, int* lineHeight, int* ascent,
                                               int* descent) {
  FT_Size size = LookupSize(font);
  if (!size) return ZQ_E_FAIL;
  const FT_Size_Metrics& m = size->metrics;
  // FreeType measures upwards in 1/64 pixels, so the sign is flipped. The shift rounds down: an
  // ascender of 928 gives -14, and a descender of -200 gives -4 and so 4.
  const int a = -static_cast<int>(m.ascender >> 6);
  const int d = -static_cast<int>(m.descender >> 6);
  // The line is at least the point size in pixels at 96 dots per inch, 16 for 12 points, and then
  // at least the distance from ascent to descent.
  int height = std::max(static_cast<int>(m.height >> 6), static_cast<int>(96.0f * font->GetSize() / 72.0f));
  height = std::max(height, d - a);
  if (lineHeight) *lineHeight = height;
  if (ascent) *ascent = a;
  if (descent) *descent = d;
  return ZQ_S_OK;
}

int32_t LFreetypeFontRenderer::RenderText(const WString& text, const ConstRCPtr<LFont>& font,
                                          LGlyphProcessor* processor, int32_t startIndex, float widthLimit,
                                          int flags) {
  FT_Size size = LookupSize(font);
  // Returns before BeginText, so the processor is told nothing about a text that cannot be
  // rendered.
  if (!size || !processor) return 0;
  FT_Face face = size->face;
  const bool kerning = FT_HAS_KERNING(face);
  const bool antialiased = font->GetSize() >= kAntialiasedFromPoints;

  LGlyphProcessor::SGlyph record;
  record.index = startIndex;
  float penX = 0, penY = 0;
  FT_UInt previous = 0;
  const int32_t length = text.GetLength();
  const wchar* units = text.GetString();
  int32_t consumed = length;
  processor->BeginText(font, flags);
  for (int32_t i = 0; i < length; ++i) {
    record.code = static_cast<int32_t>(static_cast<uint16_t>(units[i]));
    record.glyphIndex = 0;
    record.bitmap = nullptr;
    // The record is reused for every character, so the last glyph's box and advances are cleared
    // before the processor is asked.
    for (int32_t& edge : record.box) edge = 0;
    record.advanceX = record.advanceY = 0;

    // A result of 0 means nothing has to be loaded: the glyph index, box and advances are then
    // used as QueryGlyph left them in the record, and glyph stays null.
    const uint16_t need = processor->QueryGlyph(record);
    const FT_UInt g = need != 0 ? FT_Get_Char_Index(face, static_cast<FT_ULong>(record.code))
                                : static_cast<FT_UInt>(record.glyphIndex);
    if (g == 0) continue;  // no glyph: neither the pen nor the number moves
    FT_Glyph glyph = nullptr;
    if (need != 0) {
      // FT_Get_Glyph makes a separate copy, which each later path must release with FT_Done_Glyph.
      // The box is taken from this copy, while rendering works on the face's own slot.
      if (FT_Load_Glyph(face, g, FT_LOAD_DEFAULT) != 0 || FT_Get_Glyph(face->glyph, &glyph) != 0) {
        // The character is skipped but counted: the next glyph gets the following number, while
        // the pen stays where it was.
        record.index = startIndex + i + 1;
        continue;
      }
      record.advanceX = static_cast<int16_t>(face->glyph->advance.x);
      record.advanceY = static_cast<int16_t>(face->glyph->advance.y);
      record.glyphIndex = static_cast<int32_t>(g);
    }
    if (need & (LGlyphProcessor::kNeedBox | LGlyphProcessor::kNeedBitmap)) {
      FT_BBox box{};
      FT_Glyph_Get_CBox(glyph, FT_GLYPH_BBOX_PIXELS, &box);
      record.box[0] = static_cast<int32_t>(box.xMin);
      // Top and bottom swap sign because y grows downwards in the record: yMax 9 and yMin -2
      // become top -9 and bottom 2.
      record.box[1] = static_cast<int32_t>(-box.yMax);
      record.box[2] = static_cast<int32_t>(box.xMax);
      record.box[3] = static_cast<int32_t>(-box.yMin);
    }
    if (need & LGlyphProcessor::kNeedBitmap) {
      const FT_Render_Mode preferred = antialiased ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO;
      const FT_Render_Mode other = antialiased ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL;
      // If the preferred mode fails the other is tried, so the pixel mode is read from the bitmap
      // below and not assumed from the request.
      if (FT_Render_Glyph(face->glyph, preferred) != 0 && FT_Render_Glyph(face->glyph, other) != 0) {
        FT_Done_Glyph(glyph);
        record.index = startIndex + i + 1;
        continue;
      }
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      // Any other pixel mode leaves the bitmap null, and the glyph is still handed on with its box
      // and advance.
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY || bitmap.pixel_mode == FT_PIXEL_MODE_MONO)
        record.bitmap =
            CoverageOf(bitmap.pixel_mode == FT_PIXEL_MODE_MONO, static_cast<int32_t>(bitmap.width),
                       static_cast<int32_t>(bitmap.rows), bitmap.pitch, bitmap.buffer);
    }
    // Runs before the width test and before the pen is stored, so both see the kerned position.
    // For a font with kerning, a first glyph whose box starts at -2 moves the pen to 2.
    if (kerning) {
      if (previous != 0) {
        FT_Vector delta{};
        if (FT_Get_Kerning(face, previous, g, FT_KERNING_DEFAULT, &delta) == 0)
          penX += static_cast<float>(delta.x) / 64.0f;
      } else if (record.box[0] < 0) {
        penX -= static_cast<float>(record.box[0]);  // the first glyph's ink starts at the origin
      }
    }
    // A limit of 0 or less means none. With the pen at 40 and a right edge of 9, a limit of 48
    // stops here since 49 > 48, and consumed is this character's position in the text.
    if (widthLimit > 0 && static_cast<float>(record.box[2]) + penX > widthLimit) {
      if (glyph) FT_Done_Glyph(glyph);
      record.bitmap = nullptr;
      consumed = i;
      break;
    }
    record.penX = penX;
    record.penY = penY;
    processor->AddGlyph(record);
    if (glyph) FT_Done_Glyph(glyph);
    // The pen moves only after the glyph is handed over, since the record holds the glyph's own
    // origin. An advance of 640 is 10 pixels.
    penX += static_cast<float>(record.advanceX) / 64.0f;
    penY += static_cast<float>(record.advanceY) / 64.0f;
    record.bitmap = nullptr;
    // Set only for glyphs that were handed over, so kerning pairs a glyph with the last one drawn
    // even when characters between them were skipped.
    previous = g;
    record.index = startIndex + i + 1;
  }
  // Reached after the width limit's break as well, so it closes the BeginText above in both cases.
  processor->EndText();
  // Without a width stop this is the whole length, including characters that had no glyph.
  return consumed;
}

}  // namespace ZQ
