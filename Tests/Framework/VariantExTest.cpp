// ZQ::VariantEx: string-backed storage shared with 8-bit strings, the
// string readings of type-9 values and the text form of every type; the
// text form of parameter descriptors.
#include <gtest/gtest.h>

#include <string>

#include "ObjectBase/Pair.h"
#include "ObjectBase/ParamDescriptorToString.h"
#include "ObjectBase/ParamValues.h"
#include "ObjectBase/VariantEx.h"

using ZQ::AString;
using ZQ::Variant;
using ZQ::VariantEx;
using ZQ::WString;

namespace {

std::u16string Text(const WString& s) { return s.GetString(); }

}  // namespace

TEST(VariantEx, ReadsStrings) {
  struct Case {
    const char* text;
    bool b;
    int32_t i32;
    int64_t i64;
    double d;
  } const cases[] = {
      {"42", false, 42, 42, 42.0},
      {"True", true, 0, 0, 0.0},
      {"tRUE", true, 0, 0, 0.0},
      {"true ", false, 0, 0, 0.0},
      {" -7.5e1", false, -7, -7, -75.0},
      {"9876543210", false, 2147483647, 9876543210LL, 9876543210.0},
      {"", false, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    const VariantEx v{AString(c.text)};
    EXPECT_EQ(v.ToBool(), c.b) << c.text;
    EXPECT_EQ(v.ToInt32(), c.i32) << c.text;
    EXPECT_EQ(v.ToInt64(), c.i64) << c.text;
    EXPECT_DOUBLE_EQ(v.ToDouble(), c.d) << c.text;
    EXPECT_FLOAT_EQ(v.ToFloat(), static_cast<float>(c.d)) << c.text;
  }
  // The plain variant reads a string as its length.
  EXPECT_EQ(Variant("42").ToInt32(), 2);
  // Other types go to the base.
  EXPECT_EQ(VariantEx(Variant(int32_t(5))).ToInt64(), 5);
  EXPECT_TRUE(VariantEx(Variant(int32_t(5))).ToBool());
}

TEST(VariantEx, SharesTheStringBuffer) {
  AString text("value");
  VariantEx v(text);
  EXPECT_EQ(v.GetType(), Variant::kString);
  EXPECT_EQ(v.GetSize(), 6u);
  EXPECT_EQ(v.GetString(), text.GetString());  // the same characters
  // Writing the string leaves the variant's text as it was.
  text.Lock(0)[0] = 'V';
  text.Unlock();
  EXPECT_STREQ(text.GetString(), "Value");
  EXPECT_STREQ(v.GetString(), "value");

  // A locked string gives the variant a copy of its text.
  AString locked("abc");
  locked.Lock(10);
  VariantEx w(locked);
  EXPECT_STREQ(w.GetString(), "abc");
  EXPECT_EQ(w.GetSize(), 4u);
  locked.Unlock();
}

TEST(VariantEx, OwnedDataThroughItsBuffers) {
  VariantEx v;
  v.SetBytes("\x01\x02\x03", 3);
  VariantEx copy(v);
  EXPECT_TRUE(copy == v);
  EXPECT_NE(copy.GetData(nullptr), v.GetData(nullptr));
  // Packing a list that holds the variant itself, then reading an item
  // into it: the old data stays alive until the new value is built.
  const Variant list[2] = {Variant("a"), v};
  ASSERT_EQ(v.Pack(list, 2), 0);
  ASSERT_EQ(v.Pack(&v, 1), 0);
  Variant inner;
  ASSERT_EQ(v.GetPackedItem(0, inner), 0);
  ASSERT_EQ(inner.GetPackedItemCount(), 2);
  VariantEx out;
  ASSERT_EQ(inner.GetPackedItem(0, out), 0);
  EXPECT_STREQ(out.GetString(), "a");
  for (int i = 0; i < 100; ++i) out.Set(Variant::kString, "xy", 3);
  EXPECT_STREQ(out.GetString(), "xy");
  out.Clear();
  EXPECT_TRUE(out.IsEmpty());
}

TEST(VariantEx, TextForms) {
  Variant blob;
  blob.Pack(nullptr, 0);
  struct Case {
    Variant v;
    const char16_t* expected;
  } const cases[] = {
      {Variant(), u""},
      {Variant(true), u"true"},
      {Variant(false), u"false"},
      {Variant(int32_t(-12)), u"-12"},
      {Variant(int64_t(-5000000000)), u"-5000000000"},
      {Variant(0.5f), u"0.500000"},
      {Variant(2.25), u"2.250000"},
      {Variant("caf\xC3\xA9"), u"caf\u00E9"},
      {blob, u"0"},  // an empty blob holds no pointer
  };
  for (const Case& c : cases) EXPECT_EQ(Text(VariantEx(c.v).ToString()), c.expected);
  Variant ref;
  ref.SetReference(reinterpret_cast<void*>(0xABCDEF), 3);
  EXPECT_EQ(Text(VariantEx(ref).ToString()), u"ABCDEF");
}

TEST(ParamDescriptorToString, IdAsUnsignedText) {
  EXPECT_EQ(Text(ZQ::ParamDescriptorToString(ZQ::ParamDescriptor(1042))), u"1042");
  EXPECT_EQ(Text(ZQ::ParamDescriptorToString(ZQ::ParamDescriptor(-2))), u"4294967294");
  const ZQ::LPair<ZQ::ParamDescriptor, Variant, &ZQ::ParamDescriptorToString> pair(ZQ::ParamDescriptor(7),
                                                                                     Variant(true));
  EXPECT_EQ(Text(pair.ToString()), u"7");
}
