// Rate feedback from the device and the output packet sizer, at both bus
// speeds: feedback packets of any length and value, input packet sizes for
// the implicit-feedback FIFO, and packet sizing in between. The rules: an
// accepted value lies within the bounds around the nominal rate and its
// fraction within one packet; the sizer's packets never exceed the largest
// packet and add up to what it reports; without the FIFO, a second of
// packets carries the accepted rate.
#include "FuzzSupport.h"
#include "IsoStreamEngine.h"

namespace {

constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 32000, 22050};

ULONG SecondOfPackets(BOOLEAN highSpeed, ULONG rate, ULONG fraction, ULONG sampleRate) {
  IsoPacketSizer sizer;
  const ULONG perSecond = highSpeed ? 8000 : 1000;
  sizer.Reset(highSpeed, perSecond, sampleRate);
  sizer.SetFeedback(rate, fraction);
  USHORT sizes[8];
  ULONG total = 0;
  for (ULONG p = 0; p < perSecond; p += 8) total += sizer.Compute(FALSE, sizes, 8);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const BOOLEAN highSpeed = (flags & 1) != 0;
  const ULONG perSecond = highSpeed ? 8000 : 1000;
  const ULONG sampleRate = (flags & 2) != 0 ? (in.U32() & 0x3FFFF) : kRates[(flags >> 2) % 8];
  ULONG maxFrames = in.Byte();
  if (maxFrames == 0) maxFrames = 0xFFFF;
  IsoPacketSizer sizer;
  sizer.Reset(highSpeed, perSecond, sampleRate);
  sizer.SetMaxPacketFrames(maxFrames);
  while (!in.Empty()) {
    switch (in.Byte() % 3) {
      case 0: {
        const std::vector<uint8_t> packet = in.Bytes(in.Byte() % 6);
        ULONG rate = 0, fraction = 0;
        if (!ParseFeedbackValue(packet.empty() ? nullptr : packet.data(), ULONG(packet.size()), highSpeed, sampleRate,
                                &rate, &fraction)) {
          break;
        }
        FUZZ_CHECK(packet.size() == (highSpeed ? 4u : 3u));
        FUZZ_CHECK(fraction < perSecond);
        FUZZ_CHECK(uint64_t(rate) + perSecond >= uint64_t(sampleRate) * 96 / 100);
        FUZZ_CHECK(uint64_t(rate) <= uint64_t(sampleRate) * 105 / 100 + perSecond);
        FUZZ_CHECK(SecondOfPackets(highSpeed, rate, fraction, sampleRate) == rate);
        sizer.SetFeedback(rate, fraction);
        break;
      }
      case 1:
        sizer.PushInputPacket(in.U16());
        break;
      default: {
        const ULONG packets = highSpeed ? 8 * (1 + in.Byte() % 4) : 1 + in.Byte() % 32;
        USHORT sizes[32];
        const ULONG total = sizer.Compute((in.Byte() & 1) != 0, sizes, packets);
        ULONG sum = 0;
        for (ULONG k = 0; k < packets; ++k) {
          FUZZ_CHECK(sizes[k] <= maxFrames);
          sum += sizes[k];
        }
        FUZZ_CHECK(sum == total);
        FUZZ_CHECK(sizer.Unread() <= kIsoFifoEntries);
        break;
      }
    }
  }
  return 0;
}
