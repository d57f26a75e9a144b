// ZQ::LFontFileInfo: the font families installed in the system fonts
// folder, and the file id that names one style's file of one family.
//
// A scan lists the folder's *.ttf files, then its *.ttc files, reads each
// file's naming table (FontNames.h) and files every family/subfamily pair
// under the family's record, in the slot its subfamily names ("bold",
// "italic", "bold italic"; anything else is the regular slot), the last file
// listed winning a slot. A slot keeps the file's path and the index of the
// face inside it (a collection holds several faces; 0 for a plain file).
// A file that cannot be read, or is malformed, is skipped.
//
// File id = record index x 4 + style (bold bit 1, italic bit 2). GetFileID
// maps a font to one, falling back to the family's nearest filled slot and to
// the system's default face, and remembers the answer per font object (the
// font map keeps each mapped font alive until the next scan or Reset).
//
// The record list and the font map are process-wide; UI thread only.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/ZQResult.h"
#include "Utilities/Graphics/Font.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "Utilities/Storage/RCPtrMap.h"

namespace ZQ {

class IFontBytes;

class LFontFileInfo : public LRefCountedObject {
 public:
  using RecordList = RCPtrArray<LFontFileInfo, 1, 0>;
  using FontMap = RCPtrMap<LFont, LFontFileInfo, 8>;

  // Slots by style: 0 regular, 1 bold, 2 italic, 3 bold italic.
  static constexpr int32_t kSlots = 4;

  // Empties the map and the list, then scans the fonts folder: 0, or
  // E_FAIL (the list left empty) when the shell names no fonts folder.
  static ZQRESULT ScanSystemFonts();
  // Registers the names of one file (the path its slots will hold); false
  // when the file cannot be read or is malformed, nothing registered then.
  static bool ScanFile(const WString& path);
  static bool ScanBytes(const WString& path, IFontBytes& bytes);
  // The file id of a font: its family's record (else the default face's)
  // and its bold and italic bits. Throws a runtime error when neither face
  // is installed.
  static int32_t GetFileID(const ConstRCPtr<LFont>& font);
  // The path of a file id's slot; the shared empty string for an id that
  // names no record.
  static const WString& GetPathForFileID(int32_t fileID);
  // The face index inside that file; 0 for an id that names no record.
  static int32_t GetFaceIndexForFileID(int32_t fileID);
  // A new empty record appended to the list with the next index.
  static RCPtr<LFontFileInfo> AddFontFileInfo();
  // Empties the font map and the record list (the font renderer's end).
  static void Reset();

  static RecordList& GetRecords();
  static FontMap& GetFontMap();

  const WString& GetFamilyName() const { return familyName; }
  const WString& GetPath(int32_t slot) const;
  int32_t GetFaceIndex(int32_t slot) const;
  int32_t GetIndex() const { return index; }

 private:
  explicit LFontFileInfo(int32_t index) : index(index) {}
  static RCPtr<LFontFileInfo> FindFamily(const WString& family);
  // The record a file id names, or null.
  static const LFontFileInfo* RecordOfFileID(int32_t fileID);
  void Register(const WString& family, const WString& style, const WString& path, int32_t faceIndex);

  WString familyName;
  WString paths[kSlots];
  int32_t faceIndices[kSlots] = {0, 0, 0, 0};
  int32_t index;
};

}  // namespace ZQ
