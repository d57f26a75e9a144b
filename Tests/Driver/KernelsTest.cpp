// The conversion kernels against a plain scalar model of the sample formats.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Kernels.h"

namespace {

// The model: a format is a width in bits, a byte order and an optional
// leading tag byte. Values are the sample's own signed integer.
struct Model {
  int bits;
  bool bigEndian;
  bool tagged;
  int bytes() const { return tagged ? 4 : bits / 8; }
};

Model ModelOf(ULONG format) {
  switch (format) {
    case kFormatInt16LE: return {16, false, false};
    case kFormatInt24LE: return {24, false, false};
    case kFormatInt32LE: return {32, false, false};
    case kFormatInt16BE: return {16, true, false};
    case kFormatInt24BE: return {24, true, false};
    default: return {24, true, true};
  }
}

int64_t Decode(const Model& m, const BYTE* p) {
  const BYTE* s = m.tagged ? p + 1 : p;
  int n = m.bits / 8;
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    int b = m.bigEndian ? i : n - 1 - i;
    v = v << 8 | s[b];
  }
  if (v >> (m.bits - 1) & 1) return int64_t(v) - (int64_t(1) << m.bits);
  return int64_t(v);
}

void Encode(const Model& m, BYTE* p, int64_t value, BYTE tag) {
  BYTE* s = p;
  if (m.tagged) {
    p[0] = tag;
    s = p + 1;
  }
  int n = m.bits / 8;
  uint64_t v = uint64_t(value);
  for (int i = 0; i < n; ++i) {
    int b = m.bigEndian ? n - 1 - i : i;
    s[b] = BYTE(v >> (8 * i));
  }
}

// Canonical 32-bit value of a sample and the destination's share of one.
int64_t ToCanonical(const Model& m, int64_t v) { return v * (int64_t(1) << (32 - m.bits)); }
int64_t FromCanonical(const Model& m, int64_t c) {
  // c is a signed 32-bit value; an arithmetic shift takes its top bits.
  return c >> (32 - m.bits);
}
int64_t Wrap(int64_t v, int bits) {
  uint64_t mask = bits == 64 ? ~0ull : (uint64_t(1) << bits) - 1;
  uint64_t u = uint64_t(v) & mask;
  if (u >> (bits - 1) & 1) return int64_t(u) - (int64_t(1) << bits);
  return int64_t(u);
}
int64_t Gained(int64_t canonical, ULONGLONG gain) {
  // 128-bit product reduced to its low 64 bits: the signed 64-bit product.
  __int128 p = __int128(canonical) * __int128(gain);
  int64_t product = int64_t(uint64_t(static_cast<unsigned __int128>(p)));
  int64_t rounded = (product >> 32) + ((product >> 31) & 1);
  return Wrap(rounded, 32);
}

enum class Kind { Copy, Mix, GainCopy, GainMix };

// Expected destination bytes after one kernel call, sample by sample.
std::vector<BYTE> Expected(ULONG srcFormat, ULONG dstFormat, Kind kind, ULONGLONG gain, const std::vector<BYTE>& src,
                           ULONG srcStride, std::vector<BYTE> dst, ULONG dstStride, ULONG count) {
  Model sm = ModelOf(srcFormat), dm = ModelOf(dstFormat);
  for (ULONG i = 0; i < count; ++i) {
    int64_t c = ToCanonical(sm, Decode(sm, &src[i * srcStride]));
    if (kind == Kind::GainCopy || kind == Kind::GainMix) c = Gained(c, gain);
    int64_t v = FromCanonical(dm, c);
    BYTE* d = &dst[i * dstStride];
    bool mix = kind == Kind::Mix || kind == Kind::GainMix;
    BYTE tag = kSampleTag;
    if (mix) {
      v = Wrap(Decode(dm, d) + v, dm.bits);
      tag = d[0];  // a mix keeps the tag byte
    }
    Encode(dm, d, v, tag);
  }
  return dst;
}

std::vector<BYTE> SampleBytes(ULONG format, ULONG stride, ULONG count, std::mt19937& rng) {
  Model m = ModelOf(format);
  std::vector<BYTE> bytes(size_t(stride) * count);
  for (auto& b : bytes) b = BYTE(rng());
  // The extremes and their neighbours come first: sign extension shows there.
  const int64_t lo = -(int64_t(1) << (m.bits - 1)), hi = (int64_t(1) << (m.bits - 1)) - 1;
  const int64_t special[] = {lo, hi, -1, 0, 1, lo + 1, hi - 1, 0x55, -0x100};
  for (ULONG i = 0; i < count && i < std::size(special); ++i) {
    Encode(m, &bytes[i * stride], special[i], BYTE(rng()));  // the tag is ignored when read
  }
  return bytes;
}

std::string Hex(ULONG v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Runs body once with the fastest kernel forms of this processor and once
// with the SSE2 baseline forms: both must give the model's results.
template <class Body>
void ForEachKernelForm(Body body) {
  for (bool baseline : {false, true}) {
    SCOPED_TRACE(baseline ? "baseline forms" : "fastest forms");
    UseBaselineKernels(baseline);
    body();
    UseBaselineKernels(false);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Kernels, EveryPairAndKernelMatchesTheScalarModel) { ForEachKernelForm([] {
  std::mt19937 rng(1234);
  const ULONGLONG gains[] = {0, 0x80000000ull, kGainUnity, 0x180000000ull, 0x0000000123456789ull,
                             0x3FFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
  const ULONG count = 37;
  // Two layouts: interleaved on both sides (three source channels, two
  // destination channels, the second channel of each used; the bytes between
  // samples must stay as they are), and mono buffers of exactly the samples'
  // size, so that a read or write past the last sample is caught.
  // Also a mono source into an interleaved destination and back (one
  // strided side only), and stereo and four-channel frames (the strides of
  // two and four samples).
  struct Layout {
    ULONG srcChannels, dstChannels, srcChannel, dstChannel;
  } layouts[] = {{3, 2, 1, 1}, {1, 1, 0, 0}, {1, 2, 0, 1}, {2, 1, 1, 0}, {2, 2, 0, 0}, {4, 2, 2, 1}};
  for (const Layout& lay : layouts) {
    for (ULONG sf : kAllSampleFormats) {
      for (ULONG df : kAllSampleFormats) {
        for (Kind kind : {Kind::Copy, Kind::Mix, Kind::GainCopy, Kind::GainMix}) {
          bool gainKind = kind == Kind::GainCopy || kind == Kind::GainMix;
          bool mix = kind == Kind::Mix || kind == Kind::GainMix;
          for (ULONGLONG gain : gains) {
            if (!gainKind && gain != gains[0]) continue;
            ULONG srcStride = BytesPerSample(sf) * lay.srcChannels, dstStride = BytesPerSample(df) * lay.dstChannels;
            ULONG srcOffset = BytesPerSample(sf) * lay.srcChannel, dstOffset = BytesPerSample(df) * lay.dstChannel;
            std::vector<BYTE> src = SampleBytes(sf, srcStride, count, rng);
            std::vector<BYTE> dst = SampleBytes(df, dstStride, count, rng);
            src.resize(src.size() - (srcStride - srcOffset - BytesPerSample(sf)));
            dst.resize(dst.size() - (dstStride - dstOffset - BytesPerSample(df)));
            std::vector<BYTE> srcView(src.begin() + srcOffset, src.end());
            std::vector<BYTE> dstView(dst.begin() + dstOffset, dst.end());
            std::vector<BYTE> want = Expected(sf, df, kind, gain, srcView, srcStride, dstView, dstStride, count);
            if (gainKind) {
              GainKernel k = SelectGainKernel(sf, df, mix);
              ASSERT_NE(k, nullptr);
              EXPECT_EQ(k(src.data() + srcOffset, srcStride, dst.data() + dstOffset, dstStride, count, gain), 0);
            } else {
              SampleKernel k = SelectCopyKernel(sf, df, mix);
              ASSERT_NE(k, nullptr);
              EXPECT_EQ(k(src.data() + srcOffset, srcStride, dst.data() + dstOffset, dstStride, count), 0);
            }
            std::vector<BYTE> got(dst.begin() + dstOffset, dst.end());
            ASSERT_EQ(got, want) << Hex(sf) << " -> " << Hex(df) << " kind " << int(kind) << " gain " << std::hex
                                 << gain << " channels " << lay.srcChannels << "/" << lay.dstChannels;
          }
        }
      }
    }
  }
}); }

// The gain-matrix mix over every pair: each source channel of the span into
// each destination channel with its cell's gain (unity: the plain mix, 0:
// nothing, other: the gain mix), on interleaved groups of three channels.
TEST(Kernels, MatrixMixOfEveryPairMatchesTheScalarModel) { ForEachKernelForm([] {
  std::mt19937 rng(99);
  const ULONG frames = 29;
  const ULONGLONG cells[2][4] = {{99, kGainUnity, 0x80000000ull, 0}, {99, 0, 0x180000000ull, kGainUnity}};
  const ULONGLONG* rows[] = {nullptr, cells[0], cells[1]};
  for (ULONG sf : kAllSampleFormats) {
    for (ULONG df : kAllSampleFormats) {
      ULONG sw = BytesPerSample(sf), dw = BytesPerSample(df);
      std::vector<BYTE> src = SampleBytes(sf, sw * 3, frames, rng);
      std::vector<BYTE> dst = SampleBytes(df, dw * 3, frames, rng);
      // Reference: source channels 1 and 2 (rows 1, 2) into destination
      // channels 0 and 1 (columns 1, 2).
      std::vector<BYTE> want = dst;
      for (ULONG i = 0; i < 2; ++i) {
        for (ULONG j = 0; j < 2; ++j) {
          ULONGLONG g = rows[1 + i][1 + j];
          if (g == 0) continue;
          std::vector<BYTE> view(want.begin() + j * dw, want.end());
          std::vector<BYTE> srcView(src.begin() + (1 + i) * sw, src.end());
          view = Expected(sf, df, g == kGainUnity ? Kind::Mix : Kind::GainMix, g, srcView, sw * 3, view, dw * 3, frames);
          std::copy(view.begin(), view.end(), want.begin() + j * dw);
        }
      }
      SampleSpan s{sf, 3, 1, 2}, d{df, 3, 0, 2};
      ASSERT_EQ(MixSpanWithMatrix(frames, s, rows, 1, src.data(), d, dst.data(), 1), 0);
      ASSERT_EQ(dst, want) << Hex(sf) << " -> " << Hex(df);
    }
  }
}); }

TEST(Kernels, InvalidFormatsSelectNothing) {
  for (ULONG bad : {0u, 0x80000000u, 0x80000004u, 0xC1000001u, 0x12345678u}) {
    EXPECT_EQ(SelectCopyKernel(bad, kFormatInt16LE, false), nullptr);
    EXPECT_EQ(SelectCopyKernel(kFormatInt16LE, bad, true), nullptr);
    EXPECT_EQ(SelectGainKernel(bad, kFormatInt16LE, false), nullptr);
    EXPECT_EQ(SelectPeakKernel(bad), nullptr);
  }
}

// Known values: conversion, the tag byte, wrap-around and gain rounding.
TEST(Kernels, KnownValues) {
  BYTE src[4], dst[4];
  auto copy = [&](ULONG sf, ULONG df, std::initializer_list<BYTE> in, bool mix = false) {
    std::memcpy(src, in.begin(), in.size());
    SelectCopyKernel(sf, df, mix)(src, 4, dst, 4, 1);
  };
  copy(kFormatInt16LE, kFormatInt32LE, {0x00, 0x80});
  EXPECT_EQ(std::vector<BYTE>(dst, dst + 4), (std::vector<BYTE>{0, 0, 0x00, 0x80}));
  copy(kFormatInt32LE, kFormatInt16LE, {0x78, 0x56, 0x34, 0x12});
  EXPECT_EQ(std::vector<BYTE>(dst, dst + 2), (std::vector<BYTE>{0x34, 0x12}));
  copy(kFormatInt32LE, kFormatInt24BE, {0x78, 0x56, 0x34, 0x12});
  EXPECT_EQ(std::vector<BYTE>(dst, dst + 3), (std::vector<BYTE>{0x12, 0x34, 0x56}));
  copy(kFormatInt32LE, kFormatTagged24BE, {0x78, 0x56, 0x34, 0x12});
  EXPECT_EQ(std::vector<BYTE>(dst, dst + 4), (std::vector<BYTE>{0x40, 0x12, 0x34, 0x56}));
  // 24-bit negative to 32-bit: sign carried into the top byte.
  copy(kFormatInt24LE, kFormatInt32LE, {0x01, 0x00, 0xFF});
  EXPECT_EQ(std::vector<BYTE>(dst, dst + 4), (std::vector<BYTE>{0x00, 0x01, 0x00, 0xFF}));

  // Mixing wraps without saturation.
  dst[0] = 0x01;
  dst[1] = 0x00;
  copy(kFormatInt16LE, kFormatInt16LE, {0xFF, 0x7F}, true);
  EXPECT_EQ(dst[0], 0x00);
  EXPECT_EQ(dst[1], 0x80);

  // Gain 0.5 on 16-bit: 3 -> 1, 0x4000 -> 0x2000.
  int16_t in[2] = {3, 0x4000}, out[2] = {0, 0};
  SelectGainKernel(kFormatInt16LE, kFormatInt16LE, false)(reinterpret_cast<BYTE*>(in), 2,
                                                          reinterpret_cast<BYTE*>(out), 2, 2, 0x80000000ull);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0x2000);
  // Gain mix with gain 0 leaves the destination alone; gain copy writes zero.
  int16_t keep[2] = {123, -5};
  SelectGainKernel(kFormatInt16LE, kFormatInt16LE, true)(reinterpret_cast<BYTE*>(in), 2,
                                                         reinterpret_cast<BYTE*>(keep), 2, 2, 0);
  EXPECT_EQ(keep[0], 123);
  EXPECT_EQ(keep[1], -5);
  SelectGainKernel(kFormatInt16LE, kFormatInt16LE, false)(reinterpret_cast<BYTE*>(in), 2,
                                                          reinterpret_cast<BYTE*>(keep), 2, 2, 0);
  EXPECT_EQ(keep[0], 0);
  EXPECT_EQ(keep[1], 0);
}

TEST(Kernels, PeakLevels) {
  struct Case {
    ULONG format;
    std::vector<BYTE> bytes;
    ULONG peak;
  } cases[] = {
      {kFormatInt16LE, {0x00, 0x80, 100, 0}, 0x7FFFFFFF},  // -32768 and 100
      // -1 and 0: the complement of the canonical 0xFFFF0000 (only a 32-bit
      // -1 reads as 0).
      {kFormatInt16LE, {0xFF, 0xFF, 0, 0}, 0x0000FFFF},
      {kFormatInt32LE, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0},
      {kFormatInt16BE, {0x01, 0x00}, 0x01000000},
      {kFormatInt24LE, {0x00, 0x00, 0x80}, 0x7FFFFFFF},
      {kFormatInt24BE, {0x00, 0x10, 0x00}, 0x00100000},
      {kFormatTagged24BE, {0xFF, 0x7F, 0xFF, 0xFF}, 0x7FFFFF00},
      {kFormatTagged24BEFrame, {0x40, 0xFF, 0xFF, 0xFF}, 0xFF},
      {kFormatInt32LE, {0x00, 0x00, 0x00, 0x80, 5, 0, 0, 0}, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    ULONG width = BytesPerSample(c.format);
    ULONG peak = 0;
    SelectPeakKernel(c.format)(c.bytes.data(), width, ULONG(c.bytes.size() / width), &peak);
    EXPECT_EQ(peak, c.peak) << Hex(c.format);
    // A stored peak above the level stays.
    ULONG high = 0xFFFFFFFF;
    SelectPeakKernel(c.format)(c.bytes.data(), width, ULONG(c.bytes.size() / width), &high);
    EXPECT_EQ(high, 0xFFFFFFFFu);
  }
}

// Peaks over runs long enough for the vector forms, contiguous and at a
// stride, against the model: the complement of a negative canonical value,
// the unsigned maximum, a larger stored peak kept.
TEST(Kernels, PeaksOfEveryFormatMatchTheScalarModel) { ForEachKernelForm([] {
  std::mt19937 rng(77);
  for (ULONG format : kAllSampleFormats) {
    Model m = ModelOf(format);
    ULONG width = BytesPerSample(format);
    for (ULONG channels : {1u, 2u, 3u, 4u}) {
      for (ULONG count : {1u, 7u, 8u, 9u, 37u}) {
        for (ULONG loud = 0; loud < count; loud += 5) {  // where the loudest sample sits
          ULONG stride = width * channels;
          std::vector<BYTE> bytes(size_t(stride) * count);
          for (auto& b : bytes) b = BYTE(rng() & 0x3F);  // quiet samples (any tag byte)
          // The other channels hold the loudest value there is, so that a
          // level taken from them shows.
          for (size_t f = 0; f + 1 < count; ++f) {
            for (ULONG c = 1; c < channels; ++c) {
              Encode(m, &bytes[f * stride + c * width], -(int64_t(1) << (m.bits - 1)), BYTE(rng()));
            }
          }
          Encode(m, &bytes[size_t(loud) * stride], -(int64_t(1) << (m.bits - 1)) + 3, BYTE(rng()));
          bytes.resize(bytes.size() - (stride - width));  // nothing after the last sample
          uint32_t want = 0x100;
          for (ULONG i = 0; i < count; ++i) {
            int64_t c = ToCanonical(m, Decode(m, &bytes[size_t(i) * stride]));
            uint32_t level = uint32_t(c < 0 ? ~c : c);
            want = level > want ? level : want;
          }
          // An exactly sized block, so that a read past the last sample is caught.
          std::unique_ptr<BYTE[]> block(new BYTE[bytes.size()]);
          std::memcpy(block.get(), bytes.data(), bytes.size());
          ULONG peak = 0x100, high = 0x80000000u;
          SelectPeakKernel(format)(block.get(), stride, count, &peak);
          SelectPeakKernel(format)(block.get(), stride, count, &high);
          ASSERT_EQ(peak, want) << Hex(format) << " channels " << channels << " count " << count << " at " << loud;
          ASSERT_EQ(high, 0x80000000u) << Hex(format);
        }
      }
    }
  }
}); }

// Metering a span of a group: each span channel's peak is the model's,
// whether the span is metered channel by channel or in one pass over whole
// frames; channels outside the span and a larger stored peak are left alone.
TEST(Kernels, MeterSpanMatchesTheModelForEverySpanShape) { ForEachKernelForm([] {
  std::mt19937 rng(5);
  const struct {
    ULONG groupChannels, firstChannel, channels;
  } spans[] = {{2, 0, 2}, {3, 0, 3}, {4, 1, 3}, {6, 0, 5}, {6, 2, 2}, {14, 0, 14}, {14, 2, 10}, {5, 0, 3}};
  for (ULONG format : kAllSampleFormats) {
    Model m = ModelOf(format);
    ULONG width = BytesPerSample(format);
    for (const auto& sp : spans) {
      for (ULONG frames : {0u, 1u, 3u, 9u, 37u}) {
        ULONG stride = width * sp.groupChannels;
        // The block ends with the span's last sample of the last frame.
        size_t size = frames == 0 ? 1 : size_t(frames - 1) * stride + (sp.firstChannel + sp.channels) * width;
        std::unique_ptr<BYTE[]> block(new BYTE[size]);
        for (size_t i = 0; i < size; ++i) block[i] = BYTE(rng());
        std::vector<ULONG> want(sp.channels + 1, 0x1000), got = want;
        want[0] = got[0] = 0xFFFFFFFF;  // a stored peak above every level stays
        for (ULONG f = 0; f < frames; ++f) {
          for (ULONG i = 0; i < sp.channels; ++i) {
            int64_t c = ToCanonical(m, Decode(m, &block[size_t(f) * stride + (sp.firstChannel + i) * width]));
            uint32_t level = uint32_t(c < 0 ? ~c : c);
            want[i] = level > want[i] ? level : want[i];
          }
        }
        SampleSpan s{format, sp.groupChannels, sp.firstChannel, sp.channels};
        ASSERT_EQ(MeterSpan(frames, s, block.get(), got.data()), 0);
        ASSERT_EQ(got, want) << Hex(format) << " group " << sp.groupChannels << " span " << sp.firstChannel << "+"
                             << sp.channels << " frames " << frames;
      }
    }
  }
}); }

TEST(Kernels, ChannelRunsFollowTheDisabledMask) {
  struct Case {
    ChannelGroup group;
    ULONG start;
    bool found;
    ULONG first, length;
  } cases[] = {
      {{kFormatInt16LE, 6, 0, 0}, 0, true, 0, 6},
      {{kFormatInt16LE, 6, 0, 0}, 4, true, 4, 2},
      {{kFormatInt16LE, 6, 0, 0b000110}, 0, true, 0, 1},
      {{kFormatInt16LE, 6, 0, 0b000110}, 1, true, 3, 3},
      {{kFormatInt16LE, 6, 0, 0b111111}, 0, false, 0, 0},
      {{kFormatInt16LE, 6, 0, 0}, 6, false, 0, 0},
      {{kFormatInt16LE, 4, 0, 0b110000}, 2, true, 2, 2},  // mask bits beyond the count do not matter
  };
  for (const Case& c : cases) {
    ULONG first = 99, length = 99;
    EXPECT_EQ(FindChannelRun(c.group, c.start, &first, &length), c.found);
    if (c.found) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(length, c.length);
    }
  }
}

// Two layouts with masks: the pairing skips disabled channels on either side.
TEST(Kernels, LayoutCopyPairsRunsAcrossGroups) {
  // Source: one 16-bit group of 4 channels, channel 1 disabled.
  ChannelGroup srcGroups[] = {{kFormatInt16LE, 4, 0, 0b0010}};
  // Destination: a 32-bit group of 2 and a 24-bit BE group of 3 with its
  // channel 0 disabled.
  ChannelGroup dstGroups[] = {{kFormatInt32LE, 2, 0, 0}, {kFormatInt24BE, 3, 0, 0b001}};
  const ULONG frames = 3;
  int16_t src[frames][4];
  for (ULONG f = 0; f < frames; ++f)
    for (int c = 0; c < 4; ++c) src[f][c] = int16_t((c + 1) * 0x100 + f);
  int32_t d0[frames][2] = {};
  BYTE d1[frames][9];
  std::memset(d1, 0xEE, sizeof d1);
  const BYTE* sb[] = {reinterpret_cast<const BYTE*>(src)};
  BYTE* db[] = {reinterpret_cast<BYTE*>(d0), &d1[0][0]};
  ASSERT_EQ(CopyLayouts(frames, false, srcGroups, 1, sb, 0, 0, dstGroups, 2, db, 0, 0, kAllChannels), 0);
  for (ULONG f = 0; f < frames; ++f) {
    // source channels 0, 2, 3 -> destination 0, 1 (group 0), 1 (group 1)
    EXPECT_EQ(d0[f][0], int32_t(uint32_t(uint16_t(src[f][0])) << 16));
    EXPECT_EQ(d0[f][1], int32_t(uint32_t(uint16_t(src[f][2])) << 16));
    EXPECT_EQ(d1[f][0], 0xEE);  // disabled channel untouched
    EXPECT_EQ(d1[f][3], BYTE(uint16_t(src[f][3]) >> 8));
    EXPECT_EQ(d1[f][4], BYTE(src[f][3]));
    EXPECT_EQ(d1[f][5], 0);
    EXPECT_EQ(d1[f][6], 0xEE);  // the source ran out: channel 2 untouched
  }
  // A first channel beyond the layout is refused.
  EXPECT_EQ(CopyLayouts(frames, false, srcGroups, 1, sb, 0, 4, dstGroups, 2, db, 0, 0, 1), kStreamBadArgument);
}

// A plan made once for two layouts moves what CopyLayouts moves and answers
// what it answers, for every buffer set: random layouts with disabled
// channels, first channels, channel counts, mixes, groups without a buffer,
// a pairing of more runs than a plan holds, and layouts CopyLayouts refuses.
TEST(Kernels, CopyPlanMovesWhatTheLayoutWalkMoves) {
  std::mt19937 rng(77);
  auto layout = [&](std::vector<ChannelGroup>& groups, ULONG maxGroups, ULONG maxChannels, bool sparse) {
    groups.resize(1 + rng() % maxGroups);
    for (ChannelGroup& g : groups) {
      g.format = kAllSampleFormats[rng() % std::size(kAllSampleFormats)];
      g.channelCount = 1 + rng() % maxChannels;
      g.reservedCount = 0;
      g.disabledMask = sparse ? 0x55555555u : rng() % 3 == 0 ? ULONG(rng()) : 0;
    }
  };
  auto blocks = [&](const std::vector<ChannelGroup>& groups, ULONG frames, std::vector<std::vector<BYTE>>& store) {
    store.assign(groups.size(), {});
    for (size_t g = 0; g < groups.size(); ++g) {
      store[g].resize(size_t(frames) * BytesPerSample(groups[g].format) * groups[g].channelCount);
      for (BYTE& b : store[g]) b = BYTE(rng());
    }
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const bool sparse = round % 50 == 7;  // every other channel: more runs than a plan holds
    std::vector<ChannelGroup> src, dst;
    layout(src, sparse ? 32 : 3, sparse ? 32 : 8, sparse);
    layout(dst, sparse ? 32 : 3, sparse ? 32 : 8, sparse);
    if (round % 40 == 3) dst[0].format = 0x12345678;  // no sample format: refused where it is met
    ULONG srcChannels = 0, dstChannels = 0;
    for (auto& g : src) srcChannels += g.channelCount;
    for (auto& g : dst) dstChannels += g.channelCount;
    const ULONG srcFirst = rng() % (srcChannels + 1), dstFirst = rng() % (dstChannels + 1);
    const ULONG channelCount = rng() % 4 == 0 ? kAllChannels : rng() % 6;
    const bool mix = rng() % 2;
    CopyPlan plan;
    PlanCopy(&plan, mix, src.data(), ULONG(src.size()), srcFirst, dst.data(), ULONG(dst.size()), dstFirst,
             channelCount);
    // The same plan for several buffer sets, lengths and offsets.
    for (int use = 0; use < 3; ++use) {
      const ULONG frames = rng() % 12, srcOffset = rng() % 3, dstOffset = rng() % 3;
      std::vector<std::vector<BYTE>> s, want;
      blocks(src, frames + srcOffset, s);
      blocks(dst, frames + dstOffset, want);
      std::vector<std::vector<BYTE>> got = want;
      std::vector<const BYTE*> sp;
      std::vector<BYTE*> wp, gp;
      for (size_t g = 0; g < s.size(); ++g) sp.push_back(rng() % 8 == 0 ? nullptr : s[g].data());
      for (size_t g = 0; g < want.size(); ++g) {
        const bool none = rng() % 8 == 0;
        wp.push_back(none ? nullptr : want[g].data());
        gp.push_back(none ? nullptr : got[g].data());
      }
      const LONG expected = CopyLayouts(frames, mix, src.data(), ULONG(src.size()), sp.data(), srcOffset, srcFirst,
                                        dst.data(), ULONG(dst.size()), wp.data(), dstOffset, dstFirst, channelCount);
      ASSERT_EQ(RunCopyPlan(plan, frames, sp.data(), srcOffset, gp.data(), dstOffset), expected);
      ASSERT_EQ(got, want);
    }
  }
}

// A client's whole frames into a run of adjacent channels of wider frames
// (the case a run kernel takes in one pass): the plan moves what the layout
// walk moves, for every source format, run length, mix, frame count and
// place of the run.
TEST(Kernels, CopyPlanOfWholeFramesIntoChannelsOfWiderFrames) { ForEachKernelForm([] {
  std::mt19937 rng(31);
  for (ULONG srcFormat : kAllSampleFormats) {
    for (ULONG dstFormat : {kFormatInt32LE, kFormatInt24LE}) {
      for (ULONG run : {1u, 2u, 3u, 4u}) {
        for (ULONG dstFirst : {0u, 1u, 2u}) {
          for (bool mix : {false, true}) {
            ChannelGroup src{srcFormat, run, 0, 0}, dst{dstFormat, 6, 0, 0};
            CopyPlan plan;
            ASSERT_EQ(PlanCopy(&plan, mix, &src, 1, 0, &dst, 1, dstFirst, run), 0);
            for (ULONG frames : {0u, 1u, 3u, 4u, 5u, 9u, 44u}) {
              std::vector<BYTE> s(size_t(frames + 1) * run * BytesPerSample(srcFormat));
              std::vector<BYTE> want(size_t(frames + 1) * 6 * BytesPerSample(dstFormat));
              for (BYTE& b : s) b = BYTE(rng());
              for (BYTE& b : want) b = BYTE(rng());
              std::vector<BYTE> got = want;
              const BYTE* sp[] = {s.data()};
              BYTE* wp[] = {want.data()};
              BYTE* gp[] = {got.data()};
              ASSERT_EQ(CopyLayouts(frames, mix, &src, 1, sp, 1, 0, &dst, 1, wp, 1, dstFirst, run), 0);
              ASSERT_EQ(RunCopyPlan(plan, frames, sp, 1, gp, 1), 0);
              ASSERT_EQ(got, want) << Hex(srcFormat) << " to " << Hex(dstFormat) << " run " << run << " at "
                                   << dstFirst << (mix ? " mix" : "") << " frames " << frames;
            }
          }
        }
      }
    }
  }
}); }

TEST(Kernels, SpanCopyRulesAndGains) {
  // Equal formats, whole groups, no mix: one block copy that keeps every byte
  // (including a tag byte that a sample copy would rewrite).
  BYTE src[2 * 2 * 4], dst[2 * 2 * 4] = {};
  for (size_t i = 0; i < sizeof src; ++i) src[i] = BYTE(i * 7 + 1);
  SampleSpan s{kFormatTagged24BE, 2, 0, 2}, d{kFormatTagged24BE, 2, 0, 2};
  ASSERT_EQ(CopySpan(2, false, s, src, d, dst, nullptr), 0);
  EXPECT_EQ(0, std::memcmp(src, dst, sizeof src));
  // A sub-span is converted per channel: the tag becomes 0x40.
  std::memset(dst, 0, sizeof dst);
  SampleSpan s1{kFormatTagged24BE, 2, 1, 1}, d1{kFormatTagged24BE, 2, 0, 1};
  ASSERT_EQ(CopySpan(2, false, s1, src, d1, dst, nullptr), 0);
  EXPECT_EQ(dst[0], kSampleTag);
  EXPECT_EQ(0, std::memcmp(dst + 1, src + 5, 3));
  EXPECT_EQ(dst[4], 0);  // channel 1 of the destination untouched
  // Per-channel gains: unity is a plain copy, 0.5 halves.
  int32_t a[2][2] = {{0x10000, 0x10000}, {0x20000, -0x20000}}, b[2][2] = {};
  ULONGLONG g[2] = {kGainUnity, 0x80000000ull};
  SampleSpan sp{kFormatInt32LE, 2, 0, 2};
  ASSERT_EQ(CopySpan(2, false, sp, reinterpret_cast<BYTE*>(a), sp, reinterpret_cast<BYTE*>(b), g), 0);
  EXPECT_EQ(b[0][0], 0x10000);
  EXPECT_EQ(b[0][1], 0x8000);
  EXPECT_EQ(b[1][0], 0x20000);
  EXPECT_EQ(b[1][1], -0x10000);
  // Spans that do not fit their group or do not match are refused.
  SampleSpan bad{kFormatInt32LE, 2, 1, 2};
  EXPECT_EQ(CopySpan(1, false, bad, src, sp, dst, nullptr), kStreamBadArgument);
  SampleSpan badFormat{0x80000000, 2, 0, 2};
  EXPECT_EQ(CopySpan(1, false, badFormat, src, sp, dst, nullptr), kStreamBadArgument);
  ULONG peaks[2];
  EXPECT_EQ(MeterSpan(1, sp, nullptr, peaks), kStreamBadArgument);
}

TEST(Kernels, MatrixMixUsesEveryCell) {
  // Two 16-bit source channels into three 32-bit destination channels.
  int16_t src[1][2] = {{0x1000, 0x0100}};
  int32_t dst[1][3] = {{1, 2, 3}};
  ULONGLONG r0[4] = {99, kGainUnity, 0, 0x80000000ull};  // column 0 is outside the span
  ULONGLONG r1[4] = {99, 0x200000000ull, kGainUnity, 0};
  const ULONGLONG* rows[] = {nullptr, r0, r1};
  SampleSpan s{kFormatInt16LE, 2, 0, 2}, d{kFormatInt32LE, 3, 0, 3};
  ASSERT_EQ(MixSpanWithMatrix(1, s, rows, 1, reinterpret_cast<BYTE*>(src), d, reinterpret_cast<BYTE*>(dst), 1), 0);
  EXPECT_EQ(dst[0][0], 1 + 0x10000000 + 2 * 0x01000000);
  EXPECT_EQ(dst[0][1], 2 + 0x01000000);
  EXPECT_EQ(dst[0][2], 3 + 0x08000000);
}

TEST(Kernels, SilenceFillHonoursTheStride) {
  BYTE b[12];
  std::memset(b, 0xAA, sizeof b);
  FillSilence16(b, 4, 3);
  EXPECT_EQ(std::vector<BYTE>(b, b + 12), (std::vector<BYTE>{0, 0, 0xAA, 0xAA, 0, 0, 0xAA, 0xAA, 0, 0, 0xAA, 0xAA}));
  std::memset(b, 0xAA, sizeof b);
  FillSilence24(b, 3, 4);
  EXPECT_EQ(std::vector<BYTE>(b, b + 12), std::vector<BYTE>(12, 0));
  std::memset(b, 0xAA, sizeof b);
  FillSilence32(b, 4, 2);
  EXPECT_EQ(b[7], 0);
  EXPECT_EQ(b[8], 0xAA);
}

}  // namespace
