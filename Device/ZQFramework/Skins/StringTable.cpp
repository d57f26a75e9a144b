#include "Skins/StringTable.h"

namespace ZQ {

RCPtr<LStringTable> LStringTable::Create() { return RCPtr<LStringTable>(new LStringTable()); }

RCPtr<LStringTable> LStringTable::Create(const std::map<WString, WString>& texts) {
  RCPtr<LStringTable> table(new LStringTable());
  table->texts = texts;
  return table;
}

bool LStringTable::GetString(const wchar* key, WString& text) const {
  if (!key) return false;
  auto it = texts.find(WString(key));
  if (it == texts.end()) return false;
  text = it->second;
  return true;
}

ZQRESULT LStringTable::SetString(const wchar* key, const WString& text) {
  if (!key || !*key) return ZQ_E_INVALIDARG;
  auto [it, added] = texts.insert_or_assign(WString(key), text);
  (void)it;
  return added ? ZQ_S_OK : ZQ_S_FALSE;
}

ZQRESULT LStringTable::GetAll(std::vector<Entry>& out) const {
  out.clear();
  out.reserve(texts.size());
  for (const auto& [key, text] : texts) out.emplace_back(key, text);
  return ZQ_S_OK;
}

ZQRESULT LStringTable::GetWithPrefix(const wchar* prefix, std::vector<Entry>& out) const {
  out.clear();
  const WString start(prefix ? prefix : u"");
  const int32_t n = start.GetLength();
  for (auto it = texts.lower_bound(start); it != texts.end() && it->first.Left(n) == start; ++it)
    out.emplace_back(it->first, it->second);
  return ZQ_S_OK;
}

}  // namespace ZQ
