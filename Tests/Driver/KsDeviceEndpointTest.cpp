// Stored formats of the audio endpoints after a rate change: only the
// endpoints of this device are rewritten, and stored data of the wrong type
// or size are left alone.
#include <cstring>

#include "KsDeviceTestRig.h"

namespace KsDeviceTest {
namespace {

// Checks which stored endpoint formats a rate change rewrites. The first test calls the matcher
// directly. The fixture tests plant endpoint keys in the registry, call UpdateEndpointFormats on
// the plugged device and read the values back. Planted and expected bytes come from the same
// Format builder, so whole values can be compared and not just the rate.
TEST(EndpointMatch, NeedsTheWholePrefixFromTheFifthUnit) {
  const WCHAR* prefix = u"USB\\VID_2B7A&PID_4400";
  struct Case {
    const char16_t* instance;
    bool match;
  };
  const Case cases[] = {
      {u"{1}.USB\\VID_2B7A&PID_4400\\5&1234", true},
      {u"{1}.usb\\vid_2b7a&pid_4400", true},     // case ignored
      {u"{1}.USB\\VID_2B7A&PID_4401\\x", false},  // another product
      {u"{1}.USB|VID_2B7A&PID_4400", false},       // '|' is not '\\'
      {u"{1}.USB\\\u0156ID_2B7A&PID_4400", false},  // the high byte counts
      {u"{1}.USB\\VID_2B7A\u0006PID_4400", false},  // only letters fold
      {u"{1}.USB\\VID_2B7A", false},              // shorter than the prefix
      {u"{1}.", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    ULONG units = ULONG(std::char_traits<char16_t>::length(c.instance));
    EXPECT_EQ(EndpointMatchesHardwareId(c.instance, units, prefix), c.match)
        << std::string(c.instance, c.instance + units);
  }
  // 25 units are the 4 skipped ones plus the 21 of the prefix, so only the null prefix can cause
  // the mismatch.
  EXPECT_FALSE(EndpointMatchesHardwareId(u"{1}.USB\\VID_2B7A&PID_4400", 25, nullptr));
}

constexpr char16_t kRender[] = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
constexpr char16_t kCapture[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
constexpr char16_t kInstance[] = u"{b3f8fa53-0004-438e-9003-51a46e139bfc},2";
// The order matters: the test expects the value at index 2 to be widened to 32 bits, and the other
// two to keep their width.
constexpr const char16_t* kFormats[3] = {u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0",
                                         u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0",
                                         u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},2"};

// An 8-byte header and a stereo PCM wave format.
std::vector<UCHAR> Format(ULONG rate, USHORT bits, size_t size = 8 + 18) {
  // Built at full size first, so that the writes below stay in bounds even when a shorter size is
  // asked for.
  std::vector<UCHAR> v(8 + 18, 0);
  auto put16 = [&](size_t at, USHORT x) { std::memcpy(&v[at], &x, 2); };
  auto put32 = [&](size_t at, ULONG x) { std::memcpy(&v[at], &x, 4); };
  v[0] = 0x41;  // header
  put16(8, 1);
  put16(10, 2);
  put32(12, rate);
  USHORT align = USHORT(2 * bits / 8);
  // At 48000 Hz, 16 bits give an align of 4 and 192000 bytes per second; 32 bits give 8 and
  // 384000.
  put32(16, align * rate);
  put16(20, align);
  put16(22, bits);
  v.resize(size);  // a cut value keeps only its start
  return v;
}
// The rate sits 4 bytes into the wave format, after the 8-byte header. A value too short to hold
// it reads as 0, which no test expects.
ULONG RateOf(const Value& v) { return v.data.size() >= 16 ? *reinterpret_cast<const ULONG*>(&v.data[12]) : 0; }

class EndpointFixture : public KsDeviceFixture {
 protected:
  // The type applies to the three format values only; the instance is always a string, so the
  // endpoint still matches the device.
  void Endpoint(const std::u16string& root, const std::u16string& name, const std::u16string& instance,
                const std::vector<UCHAR>& format, ULONG type = REG_BINARY) {
    HANDLE key = OpenKey(root + u"\\" + name + u"\\Properties", true);
    ASSERT_NE(key, nullptr);
    // The length is in bytes and counts the terminating null.
    WriteValue(key, kInstance, REG_SZ, instance.c_str(), ULONG((instance.size() + 1) * 2));
    for (auto* f : kFormats) WriteValue(key, f, type, format.data(), ULONG(format.size()));
    ZwClose(key);
  }
  Value Read(const std::u16string& root, const std::u16string& name, int which) {
    HANDLE key = OpenKey(root + u"\\" + name + u"\\Properties", false);
    Value v;
    if (key) {
      ReadValue(key, kFormats[which], &v);
      ZwClose(key);
    }
    return v;
  }
};

TEST_F(EndpointFixture, RateChangeRewritesOnlyThisDevicesEndpoints) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  Endpoint(kRender, u"{0.0.0.00000000}.{mine}", u"{1}.USB\\VID_2B7A&PID_4400\\6&abc", Format(44100, 16));
  Endpoint(kCapture, u"{0.0.1.00000000}.{mine}", u"{1}.usb\\vid_2b7a&pid_4400\\6&abc", Format(44100, 32));
  Endpoint(kRender, u"{0.0.0.00000000}.{other}", u"{1}.USB\\VID_1234&PID_0001\\1", Format(44100, 16));
  Endpoint(kRender, u"{0.0.0.00000000}.{short}", u"{1}.USB\\VID_2B7A", Format(44100, 16));
  Endpoint(kRender, u"{0.0.0.00000000}.{text}", u"{1}.USB\\VID_2B7A&PID_4400\\7", Format(44100, 16), REG_SZ);
  // 20 bytes still hold the rate at offset 12 but end before the block align and bit depth.
  Endpoint(kRender, u"{0.0.0.00000000}.{cut}", u"{1}.USB\\VID_2B7A&PID_4400\\8", Format(44100, 16, 20));
  // A subkey whose path would not fit the path buffer is passed over.
  const std::u16string longName = u"{0.0.0.00000000}." + std::u16string(120, u'x');
  Endpoint(kRender, longName, u"{1}.USB\\VID_2B7A&PID_4400\\9", Format(44100, 16));

  EXPECT_EQ(Self()->UpdateEndpointFormats(48000), STATUS_SUCCESS);

  // Mine: the rate and bytes per second of all three; the third also
  // widened to 32 bits.
  for (int i = 0; i < 3; ++i) {
    Value v = Read(kRender, u"{0.0.0.00000000}.{mine}", i);
    EXPECT_EQ(v.type, ULONG(REG_BINARY));
    EXPECT_EQ(RateOf(v), 48000u) << i;
    // Comparing all the bytes also shows that the header is kept and the block align follows the
    // new width.
    std::vector<UCHAR> expected = Format(48000, i == 2 ? 32 : 16);
    EXPECT_EQ(v.data, expected) << i;
    EXPECT_EQ(Read(kCapture, u"{0.0.1.00000000}.{mine}", i).data, Format(48000, 32)) << i;
  }
  for (auto* other : {u"{0.0.0.00000000}.{other}", u"{0.0.0.00000000}.{short}", u"{0.0.0.00000000}.{cut}"})
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RateOf(Read(kRender, other, i)), 44100u);
  // The rate alone would not show a value that had been padded to full size.
  EXPECT_EQ(Read(kRender, u"{0.0.0.00000000}.{cut}", 0).data.size(), 20u);
  EXPECT_EQ(RateOf(Read(kRender, longName, 0)), 44100u);
  Value text = Read(kRender, u"{0.0.0.00000000}.{text}", 0);
  EXPECT_EQ(text.type, ULONG(REG_SZ));
  EXPECT_EQ(RateOf(text), 44100u);
}

TEST_F(EndpointFixture, WithoutAHardwareIdPrefixNothingIsDone) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  PWSTR prefix = self->hardwareIdPrefix;
  self->hardwareIdPrefix = nullptr;
  EXPECT_EQ(self->UpdateEndpointFormats(48000), STATUS_UNSUCCESSFUL);
  // Put back so that the device object again holds its own string when the fixture tears it down.
  self->hardwareIdPrefix = prefix;
}

}  // namespace
}  // namespace KsDeviceTest
