// ZQ::LStringTable: one ordered map from key to text, both wide strings,
// ordered by ordinal comparison of their UTF-16 units. It holds the texts of
// one language and a control's create parameters (its properties). The
// control factory keeps every table of the loaded documents by ID and hands
// out copies of them.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"

namespace ZQ {

class LStringTable : public virtual LRefCountedObject {
 public:
  using Entry = std::pair<WString, WString>;

  static RCPtr<LStringTable> Create();
  // A table holding a copy of texts.
  static RCPtr<LStringTable> Create(const std::map<WString, WString>& texts);

  // True and the text when the key is present; false and text unchanged when
  // it is not (or the key is null).
  bool GetString(const wchar* key, WString& text) const;
  // E_INVALIDARG for an empty key; 0 when added, 1 when an existing key's text
  // was replaced.
  ZQRESULT SetString(const wchar* key, const WString& text);
  // Empties out and appends every pair in key order; 0.
  ZQRESULT GetAll(std::vector<Entry>& out) const;
  // Empties out and appends every pair whose key begins with prefix, in key
  // order; 0.
  ZQRESULT GetWithPrefix(const wchar* prefix, std::vector<Entry>& out) const;
  int GetCount() const { return static_cast<int>(texts.size()); }

 private:
  std::map<WString, WString> texts;
};

}  // namespace ZQ
