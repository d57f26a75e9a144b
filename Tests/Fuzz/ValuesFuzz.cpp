// The values that come from the device-control library and from text: record
// blobs of variants, the parameter packets built on them, UTF-8 and UTF-16
// text and decimal numbers. The rules: a blob's records read back the same
// once packed again; UTF-16 made from UTF-8 goes through UTF-8 and back
// unchanged; the converters never report more than they were given or had
// room for.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ObjectBase/ParamValues.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/Variant.h"
#include "Utilities/Text/Utf8.h"
#include "Utilities/Text/WideText.h"

namespace {

using namespace ZQ;

constexpr int32_t kMaxItems = 64;

// The same type and the same bytes (== would not hold for a NaN).
bool Same(const Variant& a, const Variant& b) {
  if (a.GetType() != b.GetType()) return false;
  uint32_t sa = 0, sb = 0;
  const void* da = a.GetData(&sa);
  const void* db = b.GetData(&sb);
  if (sa != sb || (da == nullptr) != (db == nullptr)) return false;
  return da == nullptr || sa == 0 || std::memcmp(da, db, sa) == 0;
}

void Blob(const std::vector<uint8_t>& bytes) {
  Variant blob;
  blob.Set(Variant::kPacked, bytes.data(), uint32_t(bytes.size()));
  const int32_t count = blob.GetPackedItemCount();
  FUZZ_CHECK(count >= 0);
  std::vector<Variant> items;
  for (int32_t i = 0; i < count && i < kMaxItems; ++i) {
    Variant item;
    if (blob.GetPackedItem(i, item) != 0) break;
    uint32_t size = 0;
    const void* data = item.GetData(&size);
    if (data != nullptr && size > 0) {
      volatile uint8_t touch = static_cast<const uint8_t*>(data)[size - 1];
      (void)touch;
    }
    item.ToInt64();
    item.ToDouble();
    item.GetString();
    items.push_back(item);
  }
  Variant again;
  if (again.Pack(items.data(), int32_t(items.size())) != ZQ_S_OK) return;
  FUZZ_CHECK(again.GetPackedItemCount() == int32_t(items.size()));
  for (int32_t i = 0; i < int32_t(items.size()); ++i) {
    Variant back;
    FUZZ_CHECK(again.GetPackedItem(i, back) == 0);
    FUZZ_CHECK(Same(back, items[size_t(i)]));
  }
}

void Packets(const std::vector<uint8_t>& bytes) {
  Variant blob;
  blob.Set(Variant::kPacked, bytes.data(), uint32_t(bytes.size()));
  ParamValues values(blob);
  for (int32_t i = 0; i < values.GetCount() && i < kMaxItems; ++i) {
    ParamValue v;
    values.GetAt(i, v);
  }
  ParamDescriptors descriptors(blob);
  for (int32_t i = 0; i < descriptors.GetCount() && i < kMaxItems; ++i) {
    ParamDescriptor d;
    descriptors.GetAt(i, d);
  }
  ParamRanges ranges(blob);
  int64_t ids = 0;
  for (int32_t i = 0; i < ranges.GetCount() && i < kMaxItems; ++i) {
    int32_t first = 0, n = 0;
    if (ranges.GetAt(i, first, n) == 0 && n > 0) ids += n;
  }
  // A range may name up to 2^31 ids (a packet of up to 2 GB): expanded only
  // when small, to keep each run short.
  if (ranges.GetCount() <= kMaxItems && ids <= 4096) {
    ParamDescriptors fromRanges;
    fromRanges.FromRanges(ranges);
  }
}

void Texts(const std::vector<uint8_t>& bytes, size_t room) {
  const char* utf8 = reinterpret_cast<const char*>(bytes.data());
  std::vector<wchar> wide(room + 1);
  Text::ConversionCount count;
  Text::ConversionResult result = Text::Utf8ToUtf16(utf8, bytes.size(), wide.data(), room, &count);
  FUZZ_CHECK(count.read <= bytes.size() && count.written <= room);
  if (result == Text::ConversionResult::Ok) FUZZ_CHECK(count.read == bytes.size());
  const std::u16string u16(wide.data(), count.written);
  const std::string back = Text::Utf16ToUtf8String(u16.data(), u16.size(), &result);
  FUZZ_CHECK(result == Text::ConversionResult::Ok);
  FUZZ_CHECK(Text::Utf8ToUtf16String(back.data(), back.size()) == u16);
  // The same bytes read as UTF-16 units (lone surrogates included).
  std::u16string units(bytes.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
  std::vector<char> narrow(room + 1);
  Text::Utf16ToUtf8(units.data(), units.size(), narrow.data(), room, &count);
  FUZZ_CHECK(count.read <= units.size() && count.written <= room);
  // The framework's strings over the same text.
  WString w;
  w.AssignUtf8(utf8, int32_t(bytes.size()));
  AString a = w.ToNarrow();
  WString w2;
  w2.AssignFromNarrow(a.GetString(), -1);
  RCPtr<LIBuffer> buffer = LCharBuffer::Create(uint32_t(bytes.size()), 0, false);
  if (!bytes.empty()) std::memcpy(buffer->GetData(), bytes.data(), bytes.size());
  AString fromBuffer(buffer);
  // Numbers, from a terminated copy.
  std::string terminated(utf8, bytes.size());
  std::u16string wideTerminated(units);
  Text::ToInt32(terminated.c_str());
  Text::ToInt64(terminated.c_str());
  Text::ToDouble(terminated.c_str());
  Text::ToInt32(wideTerminated.c_str());
  Text::ToInt64(wideTerminated.c_str());
  Text::ToDouble(wideTerminated.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const size_t room = in.Byte();
  const std::vector<uint8_t> rest = in.Rest();
  switch (mode % 3) {
    case 0:
      Blob(rest);
      break;
    case 1:
      Packets(rest);
      break;
    default:
      Texts(rest, room);
      break;
  }
  return 0;
}
