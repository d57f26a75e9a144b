// Writes the seed corpora of the fuzz targets from the project's own
// fixtures: the simulated controller's descriptors at both speeds and in
// both class layouts, its feedback values, parameter packets as the
// device-control library sends them, and settings files in the ini format.
//   fuzz_make_seeds <Tests/Fuzz/corpus>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ObjectBase/ParamValues.h"
#include "ObjectBase/Variant.h"
#include "SimMidi.h"
#include "SimUsbDevice.h"
#include "kr_ks_pcm.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Names must differ within a folder, because trunc replaces a file that already has the name. A
// rerun therefore refreshes the seeds, while files under other names stay. Binary mode keeps 0x0A
// and "\r\n" bytes as given.
void Write(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The length byte counts itself and the type byte: "KR4400" has 6 units, so it holds 2 + 2 * 6 =
// 14. Text may have up to 126 units; 127 would wrap the byte to 0.
Bytes StringDescriptor(const std::u16string& text) {
  Bytes d{static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
  for (char16_t c : text) {
    // USB strings are UTF-16 with the low byte first.
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  return d;
}

// Each seed is a flags byte, the string descriptor behind its length, then the configuration
// descriptor, which runs to the end and so needs no length.
void Descriptors(const fs::path& folder) {
  struct Case {
    const char* name;
    bool highSpeed, reduced, class2;
  };
  const Case cases[] = {{"high-speed", true, false, false},
                        {"full-speed", false, false, false},
                        {"full-speed-reduced", false, true, false},
                        {"high-speed-class2", true, false, true},
                        {"full-speed-class2", false, true, true}};
  for (const Case& c : cases) {
    SimUsb::DeviceOptions o;
    o.highSpeed = c.highSpeed;
    o.reducedFullSpeed = c.reduced;
    o.audioClass2Formats = c.class2;
    // Bit 0 means full speed, not high speed, and bit 1 class 2: "high-speed-class2" starts with
    // 2, "full-speed-class2" with 3. The reduced layout has no bit, so "full-speed" and
    // "full-speed-reduced" both start with 1 and can differ only in the configuration.
    Bytes seed{static_cast<uint8_t>((c.highSpeed ? 0 : 1) | (c.class2 ? 2 : 0))};
    const Bytes s = StringDescriptor(u"KR4400");
    seed.push_back(static_cast<uint8_t>(s.size()));
    seed.insert(seed.end(), s.begin(), s.end());
    const Bytes configuration = SimUsb::Kr4400Device::BuildConfigurationDescriptor(o);
    seed.insert(seed.end(), configuration.begin(), configuration.end());
    Write(folder, c.name, seed);
  }
}

// The bytes follow the order of reads in FeedbackFuzz: flags, largest packet (0 becomes 0xFFFF),
// then operations. 0 is feedback with a length and bytes, 1 a 16-bit input size, 2 a sizing with a
// count byte and a FIFO flag. A changed read there shifts the meaning of every later byte here.
void Feedback(const fs::path& folder) {
  // 44.1 frames per frame (10.14) at full speed, 5.5125 per microframe
  // (16.16) at high speed, each followed by input sizes and a sizing.
  const uint32_t fs = 44u << 14 | 1638, hs = 5u << 16 | 33587;
  // The closing 2, 9, 1 sizes 1 + 9 % 32 = 10 packets with the FIFO, after inputs of 44 and 45
  // frames.
  Write(folder, "full-speed", {0x00, 0, 0, 3, uint8_t(fs), uint8_t(fs >> 8), uint8_t(fs >> 16), 1, 44, 0, 1, 45, 0, 2, 9, 1});
  Write(folder, "high-speed", {0x01, 0, 0, 4, uint8_t(hs), uint8_t(hs >> 8), uint8_t(hs >> 16), uint8_t(hs >> 24), 1, 5, 0,
                               1, 6, 0, 2, 0, 1});
  // 0x05 sets the high-speed bit and picks kRates[5 >> 2], which is 48000. The value 6 << 16 is
  // 6.0 frames per microframe, and 6 * 8000 = 48000. The sizing asks for 16 packets without the
  // FIFO.
  Write(folder, "48k-high-speed", {0x05, 0, 0, 4, 0, 0, 6, 0, 2, 1, 0});
}

// A value without data gives a seed of just the two leading bytes.
Bytes BlobOf(const ZQ::Variant& v, uint8_t mode) {
  uint32_t size = 0;
  const auto* data = static_cast<const uint8_t*>(v.GetData(&size));
  Bytes seed{mode, 64};
  if (data != nullptr) seed.insert(seed.end(), data, data + size);
  return seed;
}

void Values(const fs::path& folder) {
  using namespace ZQ;
  ParamValue values[] = {ParamValue(100, Variant(int32_t(44100))), ParamValue(101, Variant("KR4400")),
                         ParamValue(102, Variant(true)), ParamValue(-244, Variant(int64_t(0x123456789))),
                         ParamValue(103, Variant(2.5))};
  Variant packet;
  // The count must match the array above, as must the 4 passed to Pack below.
  packet.PackParamValues(values, 5);
  Write(folder, "param-values", BlobOf(packet, 1));
  Variant list[] = {Variant(int32_t(7)), Variant("text"), Variant(1.5f), Variant()};
  Variant blob;
  blob.Pack(list, 4);
  Write(folder, "variant-blob", BlobOf(blob, 0));
  ParamRanges ranges;
  ranges.PackRange(100, 11);
  Write(folder, "param-ranges", BlobOf(ranges, 1));
  // Holds UTF-8 sequences of one to four bytes, then a negative number and one with an exponent.
  const std::string text = "Corvix KR4400 \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa7 -123 4.5e3";
  Bytes t{2, 48};
  t.insert(t.end(), text.begin(), text.end());
  Write(folder, "utf8-text", t);
}

// No leading bytes here: SettingsFuzz writes the whole input to the ini file. It then sets the
// first key it finds, RendererType in the first seed and Skins\Path in the second.
void Settings(const fs::path& folder) {
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  Write(folder, "settings",
        text("; KR4400 settings, version 1\nRendererType=1\nCurrentSkinIndex=2\n[Audio]\nRate=48000\n"
             "Recent[]=2\nRecent[0]=first\nRecent[1]=second\n[Audio\\Devices]\nName=KR4400\n"));
  Write(folder, "bom-and-crlf", text("\xef\xbb\xbf# comment\r\n[Skins]\r\nPath=C:\\Skins\r\n"));
}

// Low byte first, as Fuzz::Input reads it. Bits above the low 16 are dropped, which Put32 relies
// on for its first half.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v);
  Put16(b, v >> 16);
}

void Midi(const fs::path& folder) {
  // {delta, stated size, length, bytes} records, then USB-MIDI transfers.
  auto record = [](Bytes& b, uint8_t delta, const Bytes& midi) {
    // The stated size and the real length agree here; MidiFuzz reads them separately, so a mutated
    // seed can make them differ.
    b.push_back(delta);
    Put16(b, uint32_t(midi.size()));
    b.push_back(uint8_t(midi.size()));
    b.insert(b.end(), midi.begin(), midi.end());
  };
  auto transfers = [](Bytes& b, const Bytes& stream) {
    Bytes t;
    for (const auto& p : SimUsb::EncodeMidiStream(SimUsb::MidiWireLayout::Standard, stream)) t.insert(t.end(), p.begin(), p.end());
    // MidiFuzz takes this byte modulo 65, so a transfer must stay within 64 bytes to be read back
    // whole.
    b.push_back(uint8_t(t.size()));
    b.insert(b.end(), t.begin(), t.end());
  };
  // The second byte must equal the number of record calls, or leftover records would be read as
  // transfers. The last two bytes sent by the controller, 0x40 and 0x00, are a note under running
  // status.
  Bytes notes{0, 2};
  record(notes, 0, {0x90, 0x3C, 0x40});
  record(notes, 5, {0x80, 0x3C, 0x00});
  transfers(notes, {0x90, 0x40, 0x7F, 0x40, 0x00});
  Write(folder, "music-notes", notes);
  // Flag 1 picks the DirectMusic writer only, where a delta of 1 becomes 10000 units of 100 ns, or
  // 1 ms.
  Bytes sysex{1, 3};
  record(sysex, 0, {0xC0, 0x05});
  record(sysex, 1, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
  record(sysex, 2, {0xB0, 0x07, 0x64});
  transfers(sysex, {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0xF7, 0xF8});
  Write(folder, "directmusic-sysex", sysex);
  Bytes reader{2, 0};
  transfers(reader, {0x90, 0x3C, 0x40, 0xB0, 0x01, 0x10, 0xE0, 0x00, 0x40});
  Write(folder, "directmusic-reader", reader);
}

void Control(const fs::path& folder) {
  // {flags, set index, id, property flags, further input, output size}.
  auto property = [](uint8_t filter, uint8_t set, uint32_t id, uint32_t flags, const Bytes& extra, uint16_t out) {
    // The filter number starts at bit 1, leaving bit 0 clear. The fixed fields take 14 bytes, so a
    // get with 8 further bytes is 22 long.
    Bytes b{uint8_t(filter << 1), set};
    Put32(b, id);
    Put32(b, flags);
    Put16(b, uint32_t(extra.size()));
    b.insert(b.end(), extra.begin(), extra.end());
    Put16(b, out);
    return b;
  };
  const struct {
    uint8_t set;
    uint32_t ids;
  } sets[] = {{0, 25}, {1, 21}, {2, 1}, {3, 9}};
  // Parentheses matter: Bytes{8, 0} would be two bytes, not eight zeros.
  const Bytes index(8, 0);
  // The ids add up to 25 + 21 + 1 + 9 = 56, each with a get (flag 1) and a set (flag 2), so 112
  // seeds, all on filter 0.
  for (const auto& set : sets) {
    for (uint32_t id = 0; id < set.ids; ++id) {
      const std::string name = "set" + std::to_string(set.set) + "-id" + std::to_string(id);
      Write(folder, name + "-get", property(0, set.set, id, 1, index, 64));
      Write(folder, name + "-set", property(0, set.set, id, 2, Bytes(16, 0), 0));
    }
  }
  for (uint8_t filter = 1; filter <= 4; ++filter) {
    for (uint32_t id = 0; id < 12; ++id) {
      Write(folder, "filter" + std::to_string(filter) + "-pin-id" + std::to_string(id),
            property(filter, 4, id, 1, Bytes{0, 0, 0, 0, 0, 0, 0, 0}, 256));
    }
    // Pin creation: a PCM connection for pin 0 and 1, a MIDI one for pin 0.
    for (ULONG pin = 0; pin < 2; ++pin) {
      const KrKs::PcmPinConnect c = KrKs::PcmConnection(pin, 2, 16, 44100);
      // Bit 4 marks a pin creation, so filter 1 gives 0x12. Filter numbers up to 7 stay clear of
      // that bit.
      Bytes b{uint8_t(0x10 | filter << 1)};
      // The structure is copied as it lies in memory, padding included, so the seed follows this
      // build's layout.
      const auto* raw = reinterpret_cast<const uint8_t*>(&c);
      b.insert(b.end(), raw, raw + sizeof c);
      Write(folder, "filter" + std::to_string(filter) + "-create-pcm" + std::to_string(pin), b);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  Descriptors(root / "descriptors");
  Feedback(root / "feedback");
  Values(root / "values");
  Settings(root / "settings");
  Midi(root / "midi");
  Control(root / "control");
  return 0;
}
