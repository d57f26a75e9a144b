// The ASIO declarations against the published values: the reference table is
// read at test time and every value, method slot, callback slot and
// structure layout it lists is checked against ours.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "iasiodrv.h"

namespace {

#ifdef KR_ASIO_REFERENCE
// Treats the reference document as text and compares what regular expressions find in it with
// values the compiler takes from iasiodrv.h. SetUp loads the document into text_, a test cuts out
// its part with Section, and the names found there are looked up in a table of our values. A
// missing section yields an empty string and thus no entries, so the tests also compare the number
// of entries found with a fixed count; otherwise a reworded document would pass with nothing
// checked.
const char* kReference = KR_ASIO_REFERENCE;
#else
const char* kReference = nullptr;
#endif

// A file that cannot be opened gives an empty text, just as a null path does, and SetUp handles
// both alike.
std::string ReadReference() {
  if (!kReference) return "";
  std::ifstream in(kReference);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of a "## " section up to the next one.
std::string Section(const std::string& text, const std::string& heading) {
  // The heading is matched as a prefix, so words may follow it on its line.
  size_t start = text.find("## " + heading);
  if (start == std::string::npos) return "";
  // The search starts behind the heading's own marker. A deeper "### " heading does not end the
  // section, and the last section runs to the end of the text.
  size_t end = text.find("\n## ", start + 3);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// "Name value" pairs (decimal or hex, maybe negative) of a list.
std::vector<std::pair<std::string, long long>> Pairs(const std::string& text) {
  std::vector<std::pair<std::string, long long>> out;
  // Exactly one space must part name and number. Prose such as "returns 4" matches too and is left
  // for CheckPairs to drop.
  std::regex pair(R"(\b([A-Za-z_][A-Za-z0-9_]*) (-?0x[0-9a-fA-F]+|-?[0-9]+)\b)");
  // Base 0 lets stoll go by the prefix: "0x1F" becomes 31 and "-12" stays -12, but a decimal with
  // a leading zero would be read as octal.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1], std::stoll((*it)[2], nullptr, 0));
  return out;
}

// The key is the spelling of the constant before macro expansion, so enumerators and defines both
// work and a key cannot differ from its constant.
#define V(x) {#x, static_cast<long long>(x)}
const std::map<std::string, long long> kOurs = {
    V(ASE_OK), V(ASE_SUCCESS), V(ASE_NotPresent), V(ASE_HWMalfunction), V(ASE_InvalidParameter),
    V(ASE_InvalidMode), V(ASE_SPNotAdvancing), V(ASE_NoClock), V(ASE_NoMemory),
    V(kAsioSelectorSupported), V(kAsioEngineVersion), V(kAsioResetRequest), V(kAsioBufferSizeChange),
    V(kAsioResyncRequest), V(kAsioLatenciesChanged), V(kAsioSupportsTimeInfo), V(kAsioSupportsTimeCode),
    V(kAsioMMCCommand), V(kAsioSupportsInputMonitor), V(kAsioSupportsInputGain), V(kAsioSupportsInputMeter),
    V(kAsioSupportsOutputGain), V(kAsioSupportsOutputMeter), V(kAsioOverload), V(kAsioNumMessageSelectors),
    V(kAsioEnableTimeCodeRead), V(kAsioDisableTimeCodeRead), V(kAsioSetInputMonitor), V(kAsioTransport),
    V(kAsioSetInputGain), V(kAsioGetInputMeter), V(kAsioSetOutputGain), V(kAsioGetOutputMeter),
    V(kAsioCanInputMonitor), V(kAsioCanTimeInfo), V(kAsioCanTimeCode), V(kAsioCanTransport),
    V(kAsioCanInputGain), V(kAsioCanInputMeter), V(kAsioCanOutputGain), V(kAsioCanOutputMeter),
    V(kAsioOptionalOne), V(kAsioSetIoFormat), V(kAsioGetIoFormat), V(kAsioCanDoIoFormat),
    V(kAsioCanReportOverload), V(kAsioGetInternalBufferSamples),
    V(ASIOSTInt16MSB), V(ASIOSTInt24MSB), V(ASIOSTInt32MSB), V(ASIOSTFloat32MSB), V(ASIOSTFloat64MSB),
    V(ASIOSTInt32MSB16), V(ASIOSTInt32MSB18), V(ASIOSTInt32MSB20), V(ASIOSTInt32MSB24), V(ASIOSTInt16LSB),
    V(ASIOSTInt24LSB), V(ASIOSTInt32LSB), V(ASIOSTFloat32LSB), V(ASIOSTFloat64LSB), V(ASIOSTInt32LSB16),
    V(ASIOSTInt32LSB18), V(ASIOSTInt32LSB20), V(ASIOSTInt32LSB24), V(ASIOSTDSDInt8LSB1), V(ASIOSTDSDInt8MSB1),
    V(ASIOSTDSDInt8NER8),
    V(kSystemTimeValid), V(kSamplePositionValid), V(kSampleRateValid), V(kSpeedValid), V(kSampleRateChanged),
    V(kClockSourceChanged), V(ASIOTrue), V(ASIOFalse),
};
#undef V

// Checks each listed pair against ours; returns how many were checked.
size_t CheckPairs(const std::string& text, const std::string& prefix) {
  // A listed name that kOurs lacks is no failure here; it only makes the returned count too small,
  // so callers must compare it. The prefix completes shortened names: "Int16MSB" with "ASIOST" is
  // looked up as ASIOSTInt16MSB.
  size_t checked = 0;
  for (const auto& [name, value] : Pairs(text)) {
    auto it = kOurs.find(prefix + name);
    if (it == kOurs.end()) continue;  // words of the prose that look like pairs
    EXPECT_EQ(it->second, value) << prefix + name;
    ++checked;
  }
  return checked;
}

// Reads the document anew for each test. A fatal failure or a skip in SetUp keeps the test body
// from running, so the tests can rely on text_ not being empty.
class AsioReference : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = ReadReference();
#ifdef KR_ASIO_REFERENCE_REQUIRED
    if (text_.empty()) FAIL() << "the published ASIO reference is missing (" << (kReference ? kReference : "not found")
                              << "): set KR_REFERENCE_DIR";
#else
    if (text_.empty()) GTEST_SKIP() << "the published ASIO reference is not found: set KR_REFERENCE_DIR";
#endif
  }
  std::string text_;
};

// The counts are the sizes of the groups in kOurs: 9 + 16 + 22 + 21 + 6 = 74, plus ASIOTrue and
// ASIOFalse, checked apart. A constant added to a group needs its entry there and a higher count
// here.
TEST_F(AsioReference, CodesSelectorsSampleTypesAndFlags) {
  EXPECT_EQ(CheckPairs(Section(text_, "Error codes"), ""), 9u);
  EXPECT_EQ(CheckPairs(Section(text_, "Message selectors"), ""), 16u);
  EXPECT_EQ(CheckPairs(Section(text_, "`future` selectors"), ""), 22u);
  EXPECT_EQ(CheckPairs(Section(text_, "Sample types"), "ASIOST"), 21u);
  std::string structures = Section(text_, "Structures");
  size_t flags = structures.find("time-info flags");
  // Must be fatal: substr throws when it is given npos as its start.
  ASSERT_NE(flags, std::string::npos);
  EXPECT_EQ(CheckPairs(structures.substr(flags), ""), 6u);
  // "returns ASIOTrue (1) or ASIOFalse (0)"
  EXPECT_NE(text_.find("ASIOTrue (1)"), std::string::npos);
  // The parentheses around the number keep Pairs from reading these two, hence the search for the
  // literal text.
  EXPECT_EQ(ASIOTrue, 1);
  EXPECT_NE(text_.find("ASIOFalse (0)"), std::string::npos);
  EXPECT_EQ(ASIOFalse, 0);
}

// The vtable slot of a virtual method (Itanium C++ ABI: a pointer to a
// virtual member holds 1 + the slot's byte offset).
template <class M>
long Slot(M method) {
  // The first word holds the slot and the second the adjustment of the object pointer, which is
  // not used. For slot 2 the first word is 1 + 2 * 8 = 17, and (17 - 1) / 8 gives 2 again.
  static_assert(sizeof(M) == 2 * sizeof(void*), "pointer to member layout");
  uintptr_t raw[2];
  std::memcpy(raw, &method, sizeof raw);
  EXPECT_EQ(raw[0] & 1, 1u) << "not a virtual method";
  return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

TEST_F(AsioReference, MethodsInPublishedOrderAfterIUnknown) {
  const std::map<std::string, long> ours = {
      {"QueryInterface", Slot(&IASIO::QueryInterface)},
      {"AddRef", Slot(&IASIO::AddRef)},
      {"Release", Slot(&IASIO::Release)},
      {"init", Slot(&IASIO::init)},
      {"getDriverName", Slot(&IASIO::getDriverName)},
      {"getDriverVersion", Slot(&IASIO::getDriverVersion)},
      {"getErrorMessage", Slot(&IASIO::getErrorMessage)},
      {"start", Slot(&IASIO::start)},
      {"stop", Slot(&IASIO::stop)},
      {"getChannels", Slot(&IASIO::getChannels)},
      {"getLatencies", Slot(&IASIO::getLatencies)},
      {"getBufferSize", Slot(&IASIO::getBufferSize)},
      {"canSampleRate", Slot(&IASIO::canSampleRate)},
      {"getSampleRate", Slot(&IASIO::getSampleRate)},
      {"setSampleRate", Slot(&IASIO::setSampleRate)},
      {"getClockSources", Slot(&IASIO::getClockSources)},
      {"setClockSource", Slot(&IASIO::setClockSource)},
      {"getSamplePosition", Slot(&IASIO::getSamplePosition)},
      {"getChannelInfo", Slot(&IASIO::getChannelInfo)},
      {"createBuffers", Slot(&IASIO::createBuffers)},
      {"disposeBuffers", Slot(&IASIO::disposeBuffers)},
      {"controlPanel", Slot(&IASIO::controlPanel)},
      {"future", Slot(&IASIO::future)},
      {"outputReady", Slot(&IASIO::outputReady)},
  };
  // The three IUnknown methods are pinned by hand, since the document's table leaves them out and
  // numbers the others from 1.
  EXPECT_EQ(ours.at("QueryInterface"), 0);
  EXPECT_EQ(ours.at("AddRef"), 1);
  EXPECT_EQ(ours.at("Release"), 2);
  std::string table = Section(text_, "Driver object");
  // Takes the row number and the identifier right before the first parenthesis, so return types
  // and parameter names are not mistaken for the method.
  std::regex row(R"(\|\s*([0-9]+)\s*\|\s*`[^`(]*?\b([A-Za-z_][A-Za-z0-9_]*)\()");
  size_t rows = 0;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[2];
    long number = std::stol((*it)[1]);
    // Fatal, because at() on the next line would throw for an unknown name.
    ASSERT_TRUE(ours.count(name)) << name;
    // Row 1 belongs to slot 3, the first after IUnknown's slots 0 to 2.
    EXPECT_EQ(ours.at(name), 2 + number) << name;
    ++rows;
  }
  // The 24 methods above less the three of IUnknown.
  EXPECT_EQ(rows, 21u);
}

TEST_F(AsioReference, HostCallbacksInOrder) {
  const std::map<std::string, size_t> ours = {
      {"bufferSwitch", offsetof(ASIOCallbacks, bufferSwitch)},
      {"sampleRateDidChange", offsetof(ASIOCallbacks, sampleRateDidChange)},
      {"asioMessage", offsetof(ASIOCallbacks, asioMessage)},
      {"bufferSwitchTimeInfo", offsetof(ASIOCallbacks, bufferSwitchTimeInfo)},
  };
  std::string list = Section(text_, "Host callbacks");
  std::regex item(R"(\n([0-9]+)\. `[^`(]*?\b([A-Za-z_][A-Za-z0-9_]*)\()");
  size_t items = 0;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[2];
    ASSERT_TRUE(ours.count(name)) << name;
    // List numbers start at 1 and each callback is one pointer wide, so item 3 must lie at byte (3
    // - 1) * 8 = 16.
    EXPECT_EQ(ours.at(name), (std::stoul((*it)[1]) - 1) * sizeof(void*)) << name;
    ++items;
  }
  EXPECT_EQ(items, 4u);
  // Catches a member of ours beyond the four listed, which no offset comparison would notice.
  EXPECT_EQ(sizeof(ASIOCallbacks), 4 * sizeof(void*));
}

// Layout of a listed structure under this machine's rules (the interface's
// `long` is 32 bits), field by field, compared with ours.
TEST_F(AsioReference, StructureLayouts) {
#define F(s, f) {#s "." #f, offsetof(s, f)}
  const std::map<std::string, size_t> offsets = {
      F(ASIOClockSource, index), F(ASIOClockSource, associatedChannel), F(ASIOClockSource, associatedGroup),
      F(ASIOClockSource, isCurrentSource), F(ASIOClockSource, name),
      F(ASIOChannelInfo, channel), F(ASIOChannelInfo, isInput), F(ASIOChannelInfo, isActive),
      F(ASIOChannelInfo, channelGroup), F(ASIOChannelInfo, type), F(ASIOChannelInfo, name),
      F(ASIOBufferInfo, isInput), F(ASIOBufferInfo, channelNum), F(ASIOBufferInfo, buffers),
      F(ASIODriverInfo, asioVersion), F(ASIODriverInfo, driverVersion), F(ASIODriverInfo, name),
      F(ASIODriverInfo, errorMessage), F(ASIODriverInfo, sysRef),
      F(ASIOTimeInfo, speed), F(ASIOTimeInfo, systemTime), F(ASIOTimeInfo, samplePosition),
      F(ASIOTimeInfo, sampleRate), F(ASIOTimeInfo, flags), F(ASIOTimeInfo, reserved),
      F(ASIOTimeCode, speed), F(ASIOTimeCode, timeCodeSamples), F(ASIOTimeCode, flags), F(ASIOTimeCode, future),
      F(ASIOTime, reserved), F(ASIOTime, timeInfo), F(ASIOTime, timeCode),
  };
#undef F
  const std::map<std::string, size_t> sizes = {
      {"ASIOClockSource", sizeof(ASIOClockSource)}, {"ASIOChannelInfo", sizeof(ASIOChannelInfo)},
      {"ASIOBufferInfo", sizeof(ASIOBufferInfo)},   {"ASIODriverInfo", sizeof(ASIODriverInfo)},
      {"ASIOTimeInfo", sizeof(ASIOTimeInfo)},       {"ASIOTimeCode", sizeof(ASIOTimeCode)},
      {"ASIOTime", sizeof(ASIOTime)},
  };
  // (size, alignment) of the field types.
  std::map<std::string, std::pair<size_t, size_t>> types = {
      {"long", {4, 4}},          {"unsigned long", {4, 4}}, {"ASIOBool", {4, 4}},
      {"ASIOSampleType", {4, 4}}, {"double", {8, 8}},        {"ASIOSampleRate", {8, 8}},
      {"char", {1, 1}},          {"void*", {8, 8}},         {"ASIOSamples", {8, 4}},
      {"ASIOTimeStamp", {8, 4}},
  };
  std::string list = Section(text_, "Structures");
  // The braces' content may span several lines; it ends at the first closing brace.
  std::regex structure(R"(`(ASIO[A-Za-z]+) \{([^}]*)\}`)");
  // Splits a declaration into type, name and optional array length: "void* buffers[2]" gives
  // "void*", "buffers" and 2.
  std::regex field(R"(^\s*(.*?)\s*\b([A-Za-z_][A-Za-z0-9_]*)(?:\[([0-9]+)\])?\s*$)");
  size_t structures = 0;
  // The document's order matters: a structure used as a field type must have been listed earlier,
  // or the type lookup stops the test.
  for (auto it = std::sregex_iterator(list.begin(), list.end(), structure); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    std::string body = (*it)[2];
    size_t offset = 0, align = 1;
    std::stringstream fields(body);
    std::string decl;
    while (std::getline(fields, decl, ';')) {
      std::smatch m;
      // The text behind the last semicolon is blank and declares nothing.
      if (decl.find_first_not_of(' ') == std::string::npos) continue;
      ASSERT_TRUE(std::regex_match(decl, m, field)) << decl;
      std::string type = m[1];
      // Dropping the spaces makes "void *" and "void*" the same key. It also joins "unsigned
      // long", which the next line undoes.
      type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
      if (type == "unsignedlong") type = "unsigned long";
      ASSERT_TRUE(types.count(type)) << name << ": " << type;
      auto [size, a] = types.at(type);
      size_t count = m[3].matched ? std::stoul(m[3]) : 1;
      // Rounds up to the field's alignment: offset 164 with alignment 8 becomes 171 / 8 * 8 = 168.
      // An array aligns like one element, so the count only enters when the offset advances.
      offset = (offset + a - 1) / a * a;
      std::string key = name + "." + std::string(m[2]);
      ASSERT_TRUE(offsets.count(key)) << key;
      EXPECT_EQ(offsets.at(key), offset) << key;
      offset += size * count;
      align = std::max(align, a);
    }
    // The end is padded to the strictest field alignment, as the compiler does to keep array
    // elements aligned.
    size_t total = (offset + align - 1) / align * align;
    ASSERT_TRUE(sizes.count(name)) << name;
    // A member of ours that the document does not list has no offset check; it can show only here,
    // as a larger size.
    EXPECT_EQ(sizes.at(name), total) << name;
    types[name] = {total, align};  // later structures embed earlier ones
    ++structures;
  }
  EXPECT_EQ(structures, 7u);
  // What the driver link relies on besides: a clock-source entry is 48 bytes.
  EXPECT_EQ(sizeof(ASIOClockSource), 48u);
}

}  // namespace
