#include "Kernels.h"

#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline uint32_t Load32(const BYTE* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t Load16(const BYTE* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store32(BYTE* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store16(BYTE* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline int32_t AsSigned(uint32_t v) { return static_cast<int32_t>(v); }

// Sample codecs. Read gives the canonical value (the sample in the top bits);
// ReadAhead may load one byte past a 3-byte sample (used for every sample but
// the last); Write stores the top bits of a canonical value; Add adds them at
// the sample's width with wrap-around.
struct S16LE {
  static constexpr ULONG kWidth = 2;
  static int32_t Read(const BYTE* p) { return AsSigned(uint32_t(Load16(p)) << 16); }
  static int32_t ReadAhead(const BYTE* p) { return Read(p); }
  static void Write(BYTE* p, int32_t c) { Store16(p, uint16_t(uint32_t(c) >> 16)); }
  static void Add(BYTE* p, int32_t c) { Store16(p, uint16_t(Load16(p) + (uint32_t(c) >> 16))); }
};
struct S16BE {
  static constexpr ULONG kWidth = 2;
  static int32_t Read(const BYTE* p) { return AsSigned(uint32_t(__builtin_bswap16(Load16(p))) << 16); }
  static int32_t ReadAhead(const BYTE* p) { return Read(p); }
  static void Write(BYTE* p, int32_t c) { Store16(p, __builtin_bswap16(uint16_t(uint32_t(c) >> 16))); }
  static void Add(BYTE* p, int32_t c) {
    Store16(p, __builtin_bswap16(uint16_t(__builtin_bswap16(Load16(p)) + (uint32_t(c) >> 16))));
  }
};
struct S24LE {
  static constexpr ULONG kWidth = 3;
  static int32_t Read(const BYTE* p) { return AsSigned(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24); }
  static int32_t ReadAhead(const BYTE* p) { return AsSigned(Load32(p) << 8); }
  static void Write(BYTE* p, int32_t c) {
    uint32_t v = uint32_t(c) >> 8;
    Store16(p, uint16_t(v));
    p[2] = BYTE(v >> 16);
  }
  static void Add(BYTE* p, int32_t c) {
    uint32_t cur = uint32_t(Load16(p)) | uint32_t(p[2]) << 16;
    Write(p, AsSigned((cur + (uint32_t(c) >> 8)) << 8));
  }
};
struct S24BE {
  static constexpr ULONG kWidth = 3;
  static int32_t Read(const BYTE* p) { return AsSigned(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8); }
  static int32_t ReadAhead(const BYTE* p) { return AsSigned(__builtin_bswap32(Load32(p)) & 0xFFFFFF00u); }
  static void Write(BYTE* p, int32_t c) {
    uint32_t v = uint32_t(c);
    Store16(p, __builtin_bswap16(uint16_t(v >> 16)));
    p[2] = BYTE(v >> 8);
  }
  static void Add(BYTE* p, int32_t c) {
    uint32_t cur = uint32_t(__builtin_bswap16(Load16(p))) << 8 | uint32_t(p[2]);
    Write(p, AsSigned((cur + (uint32_t(c) >> 8)) << 8));
  }
};
// Tag byte, then a 24-bit big-endian sample. A mix works on the 24 sample
// bits and leaves the tag byte as it is.
struct Tagged {
  static constexpr ULONG kWidth = 4;
  static int32_t Read(const BYTE* p) { return AsSigned(__builtin_bswap32(Load32(p)) << 8); }
  static int32_t ReadAhead(const BYTE* p) { return Read(p); }
  static void Write(BYTE* p, int32_t c) { Store32(p, __builtin_bswap32((uint32_t(c) >> 8) | uint32_t(kSampleTag) << 24)); }
  static void Add(BYTE* p, int32_t c) {
    uint32_t cur = __builtin_bswap32(Load32(p));
    uint32_t sum = ((cur & 0xFFFFFF) + (uint32_t(c) >> 8)) & 0xFFFFFF;
    Store32(p, __builtin_bswap32((cur & 0xFF000000u) | sum));
  }
};
struct S32LE {
  static constexpr ULONG kWidth = 4;
  static int32_t Read(const BYTE* p) { return AsSigned(Load32(p)); }
  static int32_t ReadAhead(const BYTE* p) { return Read(p); }
  static void Write(BYTE* p, int32_t c) { Store32(p, uint32_t(c)); }
  static void Add(BYTE* p, int32_t c) { Store32(p, Load32(p) + uint32_t(c)); }
};

#if defined(__SSE2__)
// Eight contiguous samples at a time in SSE2 (nothing wider: the driver runs
// where wider vector state would have to be saved), as two vectors of four
// canonical lanes. Read loads exactly the bytes of eight samples; Write
// stores exactly them; Mix adds canonical lanes to the eight samples there.
inline __m128i Swap16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }
inline __m128i Swap32(__m128i v) { return Swap16(_mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1)); }
inline __m128i Load128(const BYTE* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store128(BYTE* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Bytes 0-11 as four 3-byte samples -> each in the low 3 bytes of its lane.
inline __m128i Spread24(__m128i v) {
  __m128i q = _mm_unpacklo_epi64(v, _mm_srli_si128(v, 6));  // samples 0-1 | samples 2-3
  return _mm_or_si128(_mm_and_si128(q, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF)),
                      _mm_and_si128(_mm_slli_epi64(q, 8), _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0)));
}
// The reverse: the low 3 bytes of each lane (the fourth is ignored) packed
// into bytes 0-11 (bytes 12-15 zero).
inline __m128i Pack24(__m128i v) {
  __m128i p = _mm_or_si128(
      _mm_and_si128(v, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF)),
      _mm_and_si128(_mm_srli_epi64(v, 8), _mm_set_epi32(0x0000FFFF, int(0xFF000000u), 0x0000FFFF, int(0xFF000000u))));
  // Each 64-bit half now holds six bytes; the upper six move next to the lower.
  return _mm_or_si128(_mm_and_si128(p, _mm_set_epi32(0, 0, 0x0000FFFF, -1)),
                      _mm_and_si128(_mm_srli_si128(p, 2), _mm_set_epi32(0, -1, int(0xFFFF0000u), 0)));
}
// The same for a little-endian format straight to and from canonical lanes
// (the sample in the top 3 bytes).
inline __m128i SpreadCanonical24(__m128i v) {
  __m128i q = _mm_unpacklo_epi64(v, _mm_srli_si128(v, 6));
  return _mm_or_si128(_mm_and_si128(_mm_slli_epi64(q, 8), _mm_set_epi32(0, int(0xFFFFFF00u), 0, int(0xFFFFFF00u))),
                      _mm_and_si128(_mm_slli_epi64(q, 16), _mm_set_epi32(int(0xFFFFFF00u), 0, int(0xFFFFFF00u), 0)));
}
inline __m128i PackCanonical24(__m128i v) {
  __m128i p = _mm_or_si128(
      _mm_and_si128(_mm_srli_epi64(v, 8), _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF)),
      _mm_and_si128(_mm_srli_epi64(v, 16), _mm_set_epi32(0x0000FFFF, int(0xFF000000u), 0x0000FFFF, int(0xFF000000u))));
  return _mm_or_si128(_mm_and_si128(p, _mm_set_epi32(0, 0, 0x0000FFFF, -1)),
                      _mm_and_si128(_mm_srli_si128(p, 2), _mm_set_epi32(0, -1, int(0xFFFF0000u), 0)));
}
// Eight 3-byte samples, lanes in the low 3 bytes.
template <__m128i (*Spread)(__m128i)>
inline void Read24(const BYTE* p, __m128i* l0, __m128i* l1) {
  *l0 = Spread(Load128(p));
  *l1 = Spread(_mm_srli_si128(Load128(p + 8), 4));
}
template <__m128i (*Pack)(__m128i)>
inline void Write24(BYTE* p, __m128i l0, __m128i l1) {
  __m128i r0 = Pack(l0), r1 = Pack(l1);
  Store128(p, _mm_or_si128(r0, _mm_slli_si128(r1, 12)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm_srli_si128(r1, 4));
}

template <class Codec>
struct MixByRead {
  static void Mix(BYTE* p, __m128i c0, __m128i c1) {
    __m128i d0, d1;
    Codec::Read(p, &d0, &d1);
    // The canonical destination has zero low bits: its top bits wrap.
    Codec::Write(p, _mm_add_epi32(d0, c0), _mm_add_epi32(d1, c1));
  }
};
struct V16LE : MixByRead<V16LE> {
  static void Read(const BYTE* p, __m128i* c0, __m128i* c1) {
    __m128i v = Load128(p);
    *c0 = _mm_unpacklo_epi16(_mm_setzero_si128(), v);
    *c1 = _mm_unpackhi_epi16(_mm_setzero_si128(), v);
  }
  static __m128i Pack(__m128i c0, __m128i c1) { return _mm_packs_epi32(_mm_srai_epi32(c0, 16), _mm_srai_epi32(c1, 16)); }
  static void Write(BYTE* p, __m128i c0, __m128i c1) { Store128(p, Pack(c0, c1)); }
};
struct V16BE : MixByRead<V16BE> {
  static void Read(const BYTE* p, __m128i* c0, __m128i* c1) {
    __m128i v = Swap16(Load128(p));
    *c0 = _mm_unpacklo_epi16(_mm_setzero_si128(), v);
    *c1 = _mm_unpackhi_epi16(_mm_setzero_si128(), v);
  }
  static void Write(BYTE* p, __m128i c0, __m128i c1) { Store128(p, Swap16(V16LE::Pack(c0, c1))); }
};
struct V24LE : MixByRead<V24LE> {
  static void Read(const BYTE* p, __m128i* c0, __m128i* c1) { Read24<SpreadCanonical24>(p, c0, c1); }
  static void Write(BYTE* p, __m128i c0, __m128i c1) { Write24<PackCanonical24>(p, c0, c1); }
};
struct V24BE : MixByRead<V24BE> {
  static void Read(const BYTE* p, __m128i* c0, __m128i* c1) {
    Read24<Spread24>(p, c0, c1);
    *c0 = Swap32(*c0);
    *c1 = Swap32(*c1);
  }
  static void Write(BYTE* p, __m128i c0, __m128i c1) { Write24<Pack24>(p, Swap32(c0), Swap32(c1)); }
};
struct VTagged {
  static __m128i Canon(__m128i raw) { return _mm_slli_epi32(Swap32(raw), 8); }
  static __m128i Put(__m128i c, __m128i tags) { return Swap32(_mm_or_si128(_mm_srli_epi32(c, 8), tags)); }
  static void Read(const BYTE* p, __m128i* c0, __m128i* c1) {
    *c0 = Canon(Load128(p));
    *c1 = Canon(Load128(p + 16));
  }
  static void Write(BYTE* p, __m128i c0, __m128i c1) {
    const __m128i tags = _mm_set1_epi32(int(uint32_t(kSampleTag) << 24));
    Store128(p, Put(c0, tags));
    Store128(p + 16, Put(c1, tags));
  }
  // A mix keeps each sample's tag byte (its first byte).
  static void Mix(BYTE* p, __m128i c0, __m128i c1) {
    const __m128i low = _mm_set1_epi32(0xFF);
    __m128i r0 = Load128(p), r1 = Load128(p + 16);
    Store128(p, Put(_mm_add_epi32(Canon(r0), c0), _mm_slli_epi32(_mm_and_si128(r0, low), 24)));
    Store128(p + 16, Put(_mm_add_epi32(Canon(r1), c1), _mm_slli_epi32(_mm_and_si128(r1, low), 24)));
  }
};
struct V32LE : MixByRead<V32LE> {
  static void Read(const BYTE* p, __m128i* c0, __m128i* c1) {
    *c0 = Load128(p);
    *c1 = Load128(p + 16);
  }
  static void Write(BYTE* p, __m128i c0, __m128i c1) {
    Store128(p, c0);
    Store128(p + 16, c1);
  }
};

template <class C> struct VectorOf;
template <> struct VectorOf<S16LE> { using T = V16LE; };
template <> struct VectorOf<S16BE> { using T = V16BE; };
template <> struct VectorOf<S24LE> { using T = V24LE; };
template <> struct VectorOf<S24BE> { using T = V24BE; };
template <> struct VectorOf<Tagged> { using T = VTagged; };
template <> struct VectorOf<S32LE> { using T = V32LE; };

// ApplyGain on four lanes. With c = x - 2^31 (x = c with its sign bit
// flipped, unsigned) and gain = gh:gl, the signed product plus the rounding
// half is, modulo 2^64, x * gl + k + (x * gh) << 32 with the constant
// k = 2^31 - 2^31 * gl - 2^63 * (gh & 1); its bits 32-63 are the result.
struct VectorGain {
  __m128i lo, hi, k, sign, evenMask;
  explicit VectorGain(ULONGLONG gain)
      : lo(_mm_set1_epi32(int(uint32_t(gain)))),
        hi(_mm_set1_epi32(int(uint32_t(gain >> 32)))),
        k(_mm_set1_epi64x(
            static_cast<long long>((1ull << 31) - (uint64_t(uint32_t(gain)) << 31) - ((gain >> 32 & 1) << 63)))),
        sign(_mm_set1_epi32(int(0x80000000u))),
        evenMask(_mm_set_epi32(0, -1, 0, -1)) {}
  // Wide: the gain has an integer part (gh != 0).
  template <bool Wide>
  __m128i Apply(__m128i c) const {
    __m128i x = _mm_xor_si128(c, sign);
    __m128i odd = _mm_srli_epi64(x, 32);
    __m128i pe = _mm_add_epi64(_mm_mul_epu32(x, lo), k);
    __m128i po = _mm_add_epi64(_mm_mul_epu32(odd, lo), k);
    __m128i top = _mm_or_si128(_mm_srli_epi64(pe, 32), _mm_andnot_si128(evenMask, po));
    if constexpr (Wide) {
      __m128i qe = _mm_mul_epu32(x, hi), qo = _mm_mul_epu32(odd, hi);
      top = _mm_add_epi32(top, _mm_or_si128(_mm_and_si128(qe, evenMask), _mm_slli_epi64(qo, 32)));
    }
    return top;
  }
};

// Contiguous samples eight at a time; returns how many were done (the
// caller does the rest). Every access stays inside the samples' bytes.
template <class R, class W, bool Mix, bool Gained, bool Wide>
inline ULONG WalkBlocks(const BYTE* src, BYTE* dst, ULONG count, ULONGLONG gain) {
  using VR = typename VectorOf<R>::T;
  using VW = typename VectorOf<W>::T;
  VectorGain g(gain);
  (void)g;
  ULONG blocks = count / 8;
  if (blocks == 0) return 0;
  // The next block is read before this one is stored: a store followed by a
  // load whose address matches it in the low 12 bits would stall the load.
  __m128i c0, c1;
  VR::Read(src, &c0, &c1);
  for (ULONG b = 0; b < blocks; ++b) {
    __m128i n0 = c0, n1 = c1;
    if (b + 1 < blocks) VR::Read(src + 8 * R::kWidth, &n0, &n1);
    if constexpr (Gained) {
      c0 = g.template Apply<Wide>(c0);
      c1 = g.template Apply<Wide>(c1);
    }
    if constexpr (Mix) VW::Mix(dst, c0, c1);
    else VW::Write(dst, c0, c1);
    c0 = n0;
    c1 = n1;
    src += 8 * R::kWidth;
    dst += 8 * W::kWidth;
  }
  return blocks * 8;
}

template <class R, class W, bool Mix, bool Gained>
inline ULONG WalkContiguous(const BYTE* src, BYTE* dst, ULONG count, ULONGLONG gain) {
  if constexpr (Gained) {
    if (gain >> 32 == 0) return WalkBlocks<R, W, Mix, true, false>(src, dst, count, gain);
  }
  return WalkBlocks<R, W, Mix, Gained, true>(src, dst, count, gain);
}
#endif

// The gain step: canonical x gain as a signed 64-bit product, then the top
// 32 bits rounded half up (bit 31 of the product added); wraps at 32 bits.
inline int32_t ApplyGain(int32_t c, ULONGLONG gain) {
  uint64_t product = uint64_t(int64_t(c)) * gain;
  return AsSigned(uint32_t((product >> 32) + ((product >> 31) & 1)));
}

// The per-sample step of a copy, mix, gain copy or gain mix.
template <class R, class W, bool Mix, bool Gained>
struct Step {
  static inline void Do(const BYTE* src, BYTE* dst, ULONGLONG gain, int32_t c) {
    (void)src;
    if constexpr (Gained) c = ApplyGain(c, gain);
    else (void)gain;
    if constexpr (Mix) W::Add(dst, c); else W::Write(dst, c);
  }
};

// count - 1 samples with the wide reads (four at a time), then the last one
// read byte-exactly, so that nothing past the last sample is touched.
template <class R, class W, bool Mix, bool Gained>
inline void Walk(const BYTE* __restrict__ src, ULONG srcStride, BYTE* __restrict__ dst, ULONG dstStride, ULONG count,
                 ULONGLONG gain) {
  using S = Step<R, W, Mix, Gained>;
  if constexpr (std::is_same_v<R, W> && !std::is_same_v<R, Tagged> && !Mix && !Gained) {
    // A copy within one format keeps every byte (a tagged sample excepted:
    // its tag is rewritten).
    if (srcStride == R::kWidth && dstStride == W::kWidth) {
      std::memcpy(dst, src, size_t(count) * R::kWidth);
      return;
    }
  }
#if defined(__SSE2__)
  if (srcStride == R::kWidth && dstStride == W::kWidth) {
    ULONG done = WalkContiguous<R, W, Mix, Gained>(src, dst, count, gain);
    src += size_t(done) * R::kWidth;
    dst += size_t(done) * W::kWidth;
    count -= done;
  }
#endif
  if (count == 0) return;
  ULONG n = count - 1, i = 0;
  for (; i + 4 <= n; i += 4) {
    int32_t c0 = R::ReadAhead(src), c1 = R::ReadAhead(src + srcStride), c2 = R::ReadAhead(src + 2 * srcStride),
            c3 = R::ReadAhead(src + 3 * srcStride);
    S::Do(src, dst, gain, c0);
    S::Do(src, dst + dstStride, gain, c1);
    S::Do(src, dst + 2 * dstStride, gain, c2);
    S::Do(src, dst + 3 * dstStride, gain, c3);
    src += 4 * size_t(srcStride);
    dst += 4 * size_t(dstStride);
  }
  for (; i < n; ++i) {
    S::Do(src, dst, gain, R::ReadAhead(src));
    src += srcStride;
    dst += dstStride;
  }
  S::Do(src, dst, gain, R::Read(src));
}

template <class R, class W, bool Mix>
LONG Copy(const BYTE* src, ULONG srcStride, BYTE* dst, ULONG dstStride, ULONG count) {
  Walk<R, W, Mix, false>(src, srcStride, dst, dstStride, count, 0);
  return 0;
}

template <class R, class W, bool Mix>
LONG Gain(const BYTE* src, ULONG srcStride, BYTE* dst, ULONG dstStride, ULONG count, ULONGLONG gain) {
  Walk<R, W, Mix, true>(src, srcStride, dst, dstStride, count, gain);
  return 0;
}

template <class R>
LONG Peak(const BYTE* src, ULONG stride, ULONG count, ULONG* peak) {
  uint32_t best = *peak;
  if (count != 0) {
    for (ULONG i = 1; i < count; ++i) {
      int32_t c = R::ReadAhead(src);
      uint32_t level = uint32_t(c ^ (c >> 31));  // a negative value: its complement
      best = level > best ? level : best;
      src += stride;
    }
    int32_t c = R::Read(src);
    uint32_t level = uint32_t(c ^ (c >> 31));
    best = level > best ? level : best;
  }
  *peak = best;
  return 0;
}

// Index of a format in the kernel tables; -1 when it is no sample format.
int FormatIndex(ULONG format) {
  switch (format) {
    case kFormatInt16LE: return 0;
    case kFormatInt24LE: return 1;
    case kFormatInt32LE: return 2;
    case kFormatInt16BE: return 3;
    case kFormatInt24BE: return 4;
    case kFormatTagged24BE:
    case kFormatTagged24BEFrame: return 5;
    default: return -1;
  }
}

template <class... Codecs>
struct Tables {
  template <class R, bool Mix>
  static constexpr SampleKernel kCopyRow[sizeof...(Codecs)] = {&Copy<R, Codecs, Mix>...};
  template <class R, bool Mix>
  static constexpr GainKernel kGainRow[sizeof...(Codecs)] = {&Gain<R, Codecs, Mix>...};
  static constexpr const SampleKernel* kCopy[2][sizeof...(Codecs)] = {{kCopyRow<Codecs, false>...},
                                                                      {kCopyRow<Codecs, true>...}};
  static constexpr const GainKernel* kGain[2][sizeof...(Codecs)] = {{kGainRow<Codecs, false>...},
                                                                    {kGainRow<Codecs, true>...}};
  static constexpr PeakKernel kPeak[sizeof...(Codecs)] = {&Peak<Codecs>...};
};
using KernelTables = Tables<S16LE, S24LE, S32LE, S16BE, S24BE, Tagged>;

}  // namespace

SampleKernel SelectCopyKernel(ULONG srcFormat, ULONG dstFormat, bool mix) {
  int s = FormatIndex(srcFormat), d = FormatIndex(dstFormat);
  if (s < 0 || d < 0) return nullptr;
  return KernelTables::kCopy[mix ? 1 : 0][s][d];
}

GainKernel SelectGainKernel(ULONG srcFormat, ULONG dstFormat, bool mix) {
  int s = FormatIndex(srcFormat), d = FormatIndex(dstFormat);
  if (s < 0 || d < 0) return nullptr;
  return KernelTables::kGain[mix ? 1 : 0][s][d];
}

PeakKernel SelectPeakKernel(ULONG format) {
  int s = FormatIndex(format);
  return s < 0 ? nullptr : KernelTables::kPeak[s];
}

bool FindChannelRun(const ChannelGroup& group, ULONG start, ULONG* first, ULONG* length) {
  ULONG count = group.channelCount < 32 ? group.channelCount : 32;
  ULONG c = start;
  while (c < count && (group.disabledMask >> c & 1)) ++c;
  if (c >= count) return false;
  ULONG end = c;
  while (end < count && !(group.disabledMask >> end & 1)) ++end;
  *first = c;
  *length = end - c;
  return true;
}

bool LocateChannel(const ChannelGroup* groups, ULONG groupCount, ULONG channel, ULONG* group, ULONG* groupChannel) {
  for (ULONG g = 0; g < groupCount; ++g) {
    if (channel < groups[g].channelCount) {
      *group = g;
      *groupChannel = channel;
      return true;
    }
    channel -= groups[g].channelCount;
  }
  return false;
}

namespace {
// Moves (group, channel) to the start of the next run at or after it.
bool NextRun(const ChannelGroup* groups, ULONG groupCount, ULONG* group, ULONG* channel, ULONG* length) {
  while (*group < groupCount) {
    ULONG first;
    if (FindChannelRun(groups[*group], *channel, &first, length)) {
      *channel = first;
      return true;
    }
    ++*group;
    *channel = 0;
  }
  return false;
}
}  // namespace

bool NextRunPair(const ChannelGroup* srcGroups, ULONG srcGroupCount, const ChannelGroup* dstGroups,
                 ULONG dstGroupCount, ULONG* srcGroup, ULONG* srcChannel, ULONG* dstGroup, ULONG* dstChannel,
                 ULONG* count) {
  ULONG srcLength, dstLength;
  if (!NextRun(srcGroups, srcGroupCount, srcGroup, srcChannel, &srcLength)) return false;
  if (!NextRun(dstGroups, dstGroupCount, dstGroup, dstChannel, &dstLength)) return false;
  *count = srcLength < dstLength ? srcLength : dstLength;
  return true;
}

namespace {
bool SpanValid(const SampleSpan& s) {
  return IsValidSampleFormat(s.format) && s.firstChannel <= s.groupChannels &&
         s.channels <= s.groupChannels - s.firstChannel;
}
}  // namespace

LONG CopySpan(ULONG frames, bool mix, const SampleSpan& src, const BYTE* srcFrame, const SampleSpan& dst,
              BYTE* dstFrame, const ULONGLONG* gains) {
  if (!SpanValid(src) || !SpanValid(dst) || src.channels != dst.channels || !srcFrame || !dstFrame) {
    return kStreamBadArgument;
  }
  if (frames == 0 || src.channels == 0) return 0;
  ULONG srcWidth = BytesPerSample(src.format), dstWidth = BytesPerSample(dst.format);
  ULONG srcStride = srcWidth * src.groupChannels, dstStride = dstWidth * dst.groupChannels;
  const BYTE* s = srcFrame + src.firstChannel * srcWidth;
  BYTE* d = dstFrame + dst.firstChannel * dstWidth;
  bool anyGain = false, sameGain = true;
  if (gains) {
    for (ULONG i = 0; i < src.channels; ++i) {
      anyGain |= gains[i] != kGainUnity;
      sameGain &= gains[i] == gains[0];
    }
  }
  // Whole frames on both sides with one gain for every channel: the samples
  // of the span are contiguous, so one kernel call covers them all.
  size_t samples = size_t(frames) * src.channels;
  if (sameGain && src.channels == src.groupChannels && dst.channels == dst.groupChannels && samples <= 0xFFFFFFFFu &&
      !(!mix && !anyGain && src.format == dst.format)) {
    if (anyGain) SelectGainKernel(src.format, dst.format, mix)(s, srcWidth, d, dstWidth, ULONG(samples), gains[0]);
    else SelectCopyKernel(src.format, dst.format, mix)(s, srcWidth, d, dstWidth, ULONG(samples));
    return 0;
  }
  if (anyGain) {
    SampleKernel plain = SelectCopyKernel(src.format, dst.format, mix);
    GainKernel gain = SelectGainKernel(src.format, dst.format, mix);
    for (ULONG i = 0; i < src.channels; ++i, s += srcWidth, d += dstWidth) {
      if (gains[i] == kGainUnity) plain(s, srcStride, d, dstStride, frames);
      else gain(s, srcStride, d, dstStride, frames, gains[i]);
    }
    return 0;
  }
  if (!mix && src.format == dst.format && src.firstChannel == 0 && dst.firstChannel == 0 &&
      src.channels == src.groupChannels && dst.channels == dst.groupChannels) {
    std::memcpy(d, s, size_t(frames) * srcStride);
    return 0;
  }
  SampleKernel plain = SelectCopyKernel(src.format, dst.format, mix);
  for (ULONG i = 0; i < src.channels; ++i, s += srcWidth, d += dstWidth) plain(s, srcStride, d, dstStride, frames);
  return 0;
}

LONG CopyLayouts(ULONG frames, bool mix, const ChannelGroup* srcGroups, ULONG srcGroupCount,
                 const BYTE* const* srcBuffers, ULONG srcFrameOffset, ULONG srcFirst, const ChannelGroup* dstGroups,
                 ULONG dstGroupCount, BYTE* const* dstBuffers, ULONG dstFrameOffset, ULONG dstFirst,
                 ULONG channelCount) {
  if (!srcGroups || !dstGroups || !srcBuffers || !dstBuffers || srcGroupCount > kMaxRingBlocks ||
      dstGroupCount > kMaxRingBlocks) {
    return kStreamBadArgument;
  }
  ULONG sg, sc, dg, dc, run;
  if (!LocateChannel(srcGroups, srcGroupCount, srcFirst, &sg, &sc) ||
      !LocateChannel(dstGroups, dstGroupCount, dstFirst, &dg, &dc)) {
    return channelCount == 0 ? 0 : kStreamBadArgument;
  }
  ULONG remaining = channelCount;
  while (remaining != 0 && NextRunPair(srcGroups, srcGroupCount, dstGroups, dstGroupCount, &sg, &sc, &dg, &dc, &run)) {
    if (run > remaining) run = remaining;
    const ChannelGroup& s = srcGroups[sg];
    const ChannelGroup& d = dstGroups[dg];
    if (srcBuffers[sg] && dstBuffers[dg]) {
      SampleSpan ss{s.format, s.channelCount, sc, run};
      SampleSpan ds{d.format, d.channelCount, dc, run};
      LONG status = CopySpan(frames, mix, ss,
                             srcBuffers[sg] + size_t(srcFrameOffset) * BytesPerSample(s.format) * s.channelCount, ds,
                             dstBuffers[dg] + size_t(dstFrameOffset) * BytesPerSample(d.format) * d.channelCount,
                             nullptr);
      if (status != 0) return status;
    }
    sc += run;
    dc += run;
    if (remaining != kAllChannels) remaining -= run;
  }
  return 0;
}

LONG MixSpanWithMatrix(ULONG frames, const SampleSpan& src, const ULONGLONG* const* rows, ULONG firstRow,
                       const BYTE* srcFrame, const SampleSpan& dst, BYTE* dstFrame, ULONG firstColumn) {
  if (!SpanValid(src) || !SpanValid(dst) || !rows || !srcFrame || !dstFrame) return kStreamBadArgument;
  if (frames == 0) return 0;
  ULONG srcWidth = BytesPerSample(src.format), dstWidth = BytesPerSample(dst.format);
  ULONG srcStride = srcWidth * src.groupChannels, dstStride = dstWidth * dst.groupChannels;
  SampleKernel plain = SelectCopyKernel(src.format, dst.format, true);
  GainKernel gained = SelectGainKernel(src.format, dst.format, true);
  for (ULONG i = 0; i < src.channels; ++i) {
    const ULONGLONG* row = rows[firstRow + i];
    const BYTE* s = srcFrame + (src.firstChannel + i) * srcWidth;
    for (ULONG j = 0; j < dst.channels; ++j) {
      ULONGLONG g = row[firstColumn + j];
      if (g == 0) continue;
      BYTE* d = dstFrame + (dst.firstChannel + j) * dstWidth;
      if (g == kGainUnity) plain(s, srcStride, d, dstStride, frames);
      else gained(s, srcStride, d, dstStride, frames, g);
    }
  }
  return 0;
}

LONG MeterSpan(ULONG frames, const SampleSpan& span, const BYTE* frame, ULONG* peaks) {
  if (!frame || !peaks || !SpanValid(span)) return kStreamBadArgument;
  ULONG width = BytesPerSample(span.format);
  PeakKernel peak = SelectPeakKernel(span.format);
  for (ULONG i = 0; i < span.channels; ++i) {
    peak(frame + (span.firstChannel + i) * width, width * span.groupChannels, frames, &peaks[i]);
  }
  return 0;
}

void FillSilence16(BYTE* dst, ULONG stride, ULONG count) {
  for (ULONG i = 0; i < count; ++i, dst += stride) Store16(dst, 0);
}
void FillSilence24(BYTE* dst, ULONG stride, ULONG count) {
  for (ULONG i = 0; i < count; ++i, dst += stride) dst[0] = dst[1] = dst[2] = 0;
}
void FillSilence32(BYTE* dst, ULONG stride, ULONG count) {
  for (ULONG i = 0; i < count; ++i, dst += stride) Store32(dst, 0);
}
