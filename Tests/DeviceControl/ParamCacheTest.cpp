// The parameter cache: plain and qualified entries, and the order of
// qualifiers.
#include "ParamCache.h"

#include <gtest/gtest.h>

using ZQ::ParamDescriptor;
using ZQ::Variant;

namespace {

Variant Packed(std::initializer_list<Variant> items) {
  std::vector<Variant> v(items);
  Variant out;
  out.Pack(v.data(), static_cast<int32_t>(v.size()));
  return out;
}

// The qualifiers of a qualified entry, in list order.
std::vector<int32_t> Qualifiers(const Variant& entry) {
  std::vector<int32_t> out;
  const ZQ::ParamValues list(entry);
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    ZQ::ParamValue v;
    EXPECT_EQ(list.GetAt(i, v), 0);
    out.push_back(v.descriptor.ToInt32());
  }
  return out;
}

}  // namespace

TEST(ParamCache, Cases) {
  LParamCache cache(11);
  const ParamDescriptor p2(2), p11(11), pMinus(-1);
  struct Step {
    const char* what;
    ParamDescriptor d;
    Variant value;
    int32_t result;
  } steps[] = {
      {"a value is stored", p2, Variant(int32_t{512}), 0},
      {"the same value again is unchanged", p2, Variant(int32_t{512}), 1},
      {"same number, other type, is a change", p2, Variant(int64_t{512}), 0},
      {"empty over an empty entry is unchanged", ParamDescriptor(3), Variant(), 1},
      {"index 11 of 11 is refused", p11, Variant(true), -1},
      {"a negative index is refused", pMinus, Variant(true), -1},
      {"a qualified value on an empty entry starts a list", ParamDescriptor(5, Variant(int32_t{2})),
       Variant(1.0), 0},
      {"a second qualifier sorts before it", ParamDescriptor(5, Variant(int32_t{1})), Variant(2.0), 0},
      {"qualifier 2 unchanged", ParamDescriptor(5, Variant(int32_t{2})), Variant(1.0), 1},
      {"qualifier 2 changed in place", ParamDescriptor(5, Variant(int32_t{2})), Variant(3.0), 0},
      {"a qualified set on a plain entry is refused", ParamDescriptor(2, Variant(int32_t{1})), Variant(1.0),
       -1},
  };
  for (const Step& s : steps) EXPECT_EQ(cache.SetValue(s.d, s.value, true), s.result) << s.what;

  Variant out;
  EXPECT_EQ(cache.GetValue(p2, out), 0);
  EXPECT_EQ(out, Variant(int64_t{512}));
  EXPECT_EQ(cache.GetValue(p11, out), -1);
  EXPECT_TRUE(out.IsEmpty());
  // The plain read of a qualified entry is the whole list, sorted.
  EXPECT_EQ(cache.GetValue(ParamDescriptor(5), out), 0);
  EXPECT_EQ(Qualifiers(out), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(cache.GetValue(ParamDescriptor(5, Variant(int32_t{2})), out), 0);
  EXPECT_EQ(out, Variant(3.0));
  EXPECT_EQ(cache.GetValue(ParamDescriptor(5, Variant(int32_t{7})), out), 1);  // never stored
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(cache.GetValue(ParamDescriptor(4, Variant(int32_t{7})), out), 1);   // empty entry: empty list
  EXPECT_EQ(cache.GetValue(ParamDescriptor(2, Variant(int32_t{1})), out), -7);  // a plain value is no list
  EXPECT_EQ(cache.OnValueChanged(0, Variant()), ZQ::ZQ_E_NOTIMPL);
}

TEST(ParamCache, QualifiersKeepVariantOrder) {
  LParamCache cache(1);
  // (An empty qualifier is no qualifier: it stands for the plain entry.)
  const Variant qualifiers[] = {Variant("b"), Variant(int32_t{3}), Variant("ab"), Variant(1.5),
                                Variant(true)};
  for (const Variant& q : qualifiers)
    ASSERT_EQ(cache.SetValue(ParamDescriptor(0, q), Variant(int32_t{1}), false), 0);
  Variant list;
  cache.GetValue(ParamDescriptor(0), list);
  const ZQ::ParamValues values(list);
  ASSERT_EQ(values.GetCount(), 5);
  // Each qualifier sorts before the next: the short strings (3 and 2 bytes
  // with their zeros) before the numbers (8 raw bytes).
  std::vector<Variant> order;
  for (int32_t i = 0; i < values.GetCount(); ++i) {
    ZQ::ParamValue v;
    values.GetAt(i, v);
    order.push_back(v.descriptor);
  }
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(CompareVariants(order[i - 1], order[i]), 0) << i;
  EXPECT_EQ(order[0], Variant("ab"));
  EXPECT_EQ(order[4], Variant(int32_t{3}));
}

TEST(ParamCache, VariantOrder) {
  struct Case {
    const char* what;
    Variant a, b;
    int order;
  } cases[] = {
      {"empty equals empty", Variant(), Variant(), 0},
      {"empty before anything", Variant(), Variant(false), -1},
      {"anything after empty", Variant(int32_t{-5}), Variant(), 1},
      {"int32 by value", Variant(int32_t{-2}), Variant(int32_t{1}), -1},
      {"double by value", Variant(2.5), Variant(1.5), 1},
      {"bool and int32 as doubles", Variant(true), Variant(int32_t{1}), 0},
      {"int32 and double as doubles", Variant(int32_t{1}), Variant(1.5), -1},
      {"int64 and float as doubles", Variant(int64_t{3}), Variant(2.5f), 1},
      {"strings byte by byte", Variant("ab"), Variant("b"), -1},
      {"a string's prefix first", Variant("ab"), Variant("abc"), -1},
      {"equal strings", Variant("ab"), Variant("ab"), 0},
      {"blobs record by record", Packed({Variant(int32_t{1}), Variant(int32_t{9})}),
       Packed({Variant(int32_t{2}), Variant(int32_t{0})}), -1},
      {"a blob's prefix first", Packed({Variant(int32_t{1})}),
       Packed({Variant(int32_t{1}), Variant(int32_t{0})}), -1},
      {"a short string before a number (raw 3 bytes against 8)", Variant("ab"), Variant(int32_t{0}), -1},
      {"a long string after a number", Variant("abcdefghij"), Variant(int32_t{0}), 1},
  };
  for (const Case& c : cases) {
    const int r = CompareVariants(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.order) << c.what;
    const int back = CompareVariants(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.what << " (reversed)";
  }
}
