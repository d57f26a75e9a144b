// The XML sources, the Expat driver, the attribute readers and the string
// tables of the control factory. The skin elements are in SkinReader.cpp.
#include "ControlBase/ControlFactory.h"

#include <expat.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "Application/FrameworkApp.h"
#include "System/File.h"
#include "Utilities/Text/WideText.h"
#include "windows.h"

namespace ZQ {

// The parse under way: the parser (to stop it from a handler) and whether a
// handler failed.
struct LControlFactory::ParseContext {
  // The context lives on ParseBuffer's stack, so this handle is of use only inside that call.
  XML_Parser parser = nullptr;
  // Once set, it stays set for the rest of the parse and turns each remaining callback into an
  // immediate return.
  bool failed = false;
};

namespace {

bool IsResourceSource(const WString& source) {
  const wchar* s = source.GetString();
  // The first test guards the second: for an empty string s[0] is the terminator, and s[1] is not
  // read.
  return s[0] == u':' && s[1] == u':';
}

}  // namespace

LControlFactory::LControlFactory() = default;

bool LControlFactory::IsResourcePrefix() const { return IsResourceSource(skinSourcePrefix); }
LControlFactory::~LControlFactory() = default;

// --- Sources -------------------------------------------------------------

LControlFactory::Source LControlFactory::ReadSource(const WString& source, const char** bytes, size_t* length,
                                                    std::unique_ptr<char[]>* owned) {
  *bytes = nullptr;
  *length = 0;
  if (IsResourceSource(source)) {
    // The resource name is what follows the two colons, in upper case and with dots and spaces as
    // underscores: "::Main.xml" looks for MAIN_XML.
    WString name = source.Mid(2).ToUpper();
    name.ReplaceChars(u". ", u'_');
    LFrameworkApp* app = LFrameworkApp::GetApp();
    if (!app) return Source::kNotFound;
    HMODULE module = app->GetResourceModule();
    HRSRC found = FindResourceW(module, reinterpret_cast<LPCWSTR>(name.GetString()),
                                reinterpret_cast<LPCWSTR>(u"ZQXML"));
    if (!found) return Source::kNotFound;
    const DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    // The pointer leads into the loaded module, so nothing is handed to owned and the bytes must
    // not be freed.
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data || size == 0) return Source::kNotFound;
    *bytes = static_cast<const char*>(data);
    *length = size;
    return Source::kLoaded;
  }
  File file;
  file.Open(source, WString(), 0);
  const int64_t size = file.GetLength();
  // Expat takes the length as an int, which sets the upper limit. The callers turn this exception
  // into E_OUTOFMEMORY.
  if (size < 0 || size > INT_MAX) ZQ_THROW(std::bad_alloc);
  // An empty file still counts as loaded, with length 0; ParseBuffer is what refuses it.
  owned->reset(new (std::nothrow) char[size > 0 ? static_cast<size_t>(size) : 1]);
  if (!*owned) ZQ_THROW(std::bad_alloc);
  int64_t done = 0;
  while (done < size) {
    // One read may return less than asked, so the loop goes on from done. The size check above
    // keeps the remainder within 32 bits.
    const int64_t n = file.Read(owned->get() + done, static_cast<uint32_t>(size - done), done);
    if (n <= 0) break;  // the file shrank: what was read is the document
    done += n;
  }
  file.Close();
  *bytes = owned->get();
  *length = static_cast<size_t>(done);
  return Source::kLoaded;
}

ZQRESULT LControlFactory::LoadSkins(const WString& source) {
  const char* bytes = nullptr;
  size_t length = 0;
  std::unique_ptr<char[]> owned;
  try {
    // Leaving here touches no reader state, so the current skin and its index survive a source
    // that cannot be read. owned has to outlive ParseBuffer, because bytes points into it.
    if (ReadSource(source, &bytes, &length, &owned) == Source::kNotFound) return ZQ_E_FAIL;
  } catch (const std::bad_alloc&) {
    return ZQ_E_OUTOFMEMORY;
  } catch (...) {
    return ZQ_E_FAIL;
  }
  // An earlier parse that stopped midway can leave these set; cleared, they cannot attach this
  // document's elements to an old control.
  stringTableMode = false;
  inCreateParam = false;
  inLooks = false;
  currentControl = nullptr;
  const ZQRESULT result = ParseBuffer(bytes, length);
  currentSkinIndex = 0;
  return result;
}

int32_t LControlFactory::ParseStringTables(const char* bytes, size_t length) {
  stringTableMode = true;
  // Counts matching Locale elements, even those without text. Zero is what sends LoadStringTables
  // on to its next language.
  foundCount = 0;
  collectingText = false;
  currentTable = nullptr;
  currentEntry = nullptr;
  ParseBuffer(bytes, length);  // a malformed document keeps what was read
  // Cleared only after ParseBuffer, whose last flush still needs currentEntry to store the text of
  // a document that was cut short.
  collectingText = false;
  currentEntry = nullptr;
  stringTableMode = false;
  return foundCount;
}

ZQRESULT LControlFactory::LoadStringTables(const WString& applicationSource, const WString& frameworkSource,
                                           int32_t language) {
  const char* bytes = nullptr;
  size_t length = 0;
  std::unique_ptr<char[]> owned;
  try {
    if (ReadSource(applicationSource, &bytes, &length, &owned) == Source::kLoaded) {
      currentLanguage = language;
      // The same bytes are parsed again for each fallback. That duplicates no text, since a pass
      // that returns 0 matched no Locale and appended nothing.
      if (ParseStringTables(bytes, length) == 0) {
        const bool chinese = language == 0x0404 || language == 0x0C04 || language == 0x1404;
        // For example 0x0407 is tried as given, then as 7, then as 9, while 0x0404 goes to 0x7C04
        // and then 9.
        currentLanguage = chinese ? 0x7C04 : (language & 0xFF);
        if (ParseStringTables(bytes, length) == 0) {
          currentLanguage = 9;
          ParseStringTables(bytes, length);
        }
      }
    }
    owned.reset();
    if (ReadSource(frameworkSource, &bytes, &length, &owned) == Source::kLoaded) {
      // currentLanguage still holds what the application document settled on, so both sets of
      // texts agree where the framework has that language.
      if (ParseStringTables(bytes, length) == 0) {
        currentLanguage = 9;
        ParseStringTables(bytes, length);
      }
    }
  } catch (const std::bad_alloc&) {
    return ZQ_E_OUTOFMEMORY;
  }
  return ZQ_S_OK;
}

// --- Parser driver ---------------------------------------------------------

ZQRESULT LControlFactory::ParseXML(const char* bytes, size_t length) {
  // The null test has to come before strlen. An empty string still has length 0 afterwards and
  // fails in ParseBuffer.
  if (!bytes) return ZQ_E_INVALIDARG;
  if (length == 0) length = std::strlen(bytes);
  return ParseBuffer(bytes, length);
}

ZQRESULT LControlFactory::ParseBuffer(const char* bytes, size_t length) {
  skipFirst = true;
  ignoredDepth = 0;
  if (length == 0 || !bytes) return ZQ_E_FAIL;  // an empty source is an empty document
  if (length > static_cast<size_t>(INT_MAX)) return ZQ_E_OUTOFMEMORY;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return ZQ_E_OUTOFMEMORY;
  ParseContext context;
  context.parser = parser;
  // The previous context is kept and put back at the end, so a parse started from within a handler
  // does not leave the outer one with a dangling pointer.
  ParseContext* outer = parse;
  parse = &context;
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, XMLStartElementCallback, XMLEndElementCallback);
  XML_SetCharacterDataHandler(parser, XMLCharacterData);
  // The document goes in as one final chunk, so by the time this returns the callbacks are over.
  // The INT_MAX test above makes the cast exact.
  const XML_Status status = XML_Parse(parser, bytes, static_cast<int>(length), XML_TRUE);
  XML_ParserFree(parser);
  try {
    // The parser is already freed, so a failure here sets the flag directly; HandlerFailed would
    // call into the dead parser.
    FlushText();  // a document cut short keeps the text read
  } catch (...) {
    context.failed = true;
  }
  // Text left by a failed parse must not be joined to an entry of the next document.
  pendingText.clear();
  pendingTarget = TextTarget::kNone;
  parse = outer;
  ignoredDepth = 0;
  // Both tests are needed: Expat reports malformed XML through status, while an exception in the
  // last flush comes after status was taken and shows only in the flag.
  return (status == XML_STATUS_OK && !context.failed) ? ZQ_S_OK : ZQ_E_FAIL;
}

// The callbacks: a handler's exception is caught here, before it reaches
// Expat's frames; the parse is stopped and fails, and nothing more of it is
// handled.
void LControlFactory::HandlerFailed() {
  // The flag goes first because Expat may still deliver a few callbacks after XML_StopParser; they
  // see it and return.
  parse->failed = true;
  XML_StopParser(parse->parser, XML_FALSE);
}

void LControlFactory::XMLStartElementCallback(void* factory, const char* name, const char** attributes) {
  auto* self = static_cast<LControlFactory*>(factory);
  if (self->parse->failed) return;
  try {
    AttributeSet set;
    // Expat passes names and values alternately in one array that ends with a null pointer.
    for (const char** a = attributes; a && a[0] && a[1]; a += 2) {
      set.emplace(WString(a[0]), WString(a[1]));  // a repeated name keeps its first value
    }
    self->XMLStartElement(WString(name), set);
  } catch (...) {
    self->HandlerFailed();
  }
}

void LControlFactory::XMLEndElementCallback(void* factory, const char* name) {
  auto* self = static_cast<LControlFactory*>(factory);
  if (self->parse->failed) return;
  try {
    self->XMLEndElement(WString(name));
  } catch (...) {
    self->HandlerFailed();
  }
}

void LControlFactory::XMLCharacterData(void* factory, const char* bytes, int length) {
  auto* self = static_cast<LControlFactory*>(factory);
  if (self->parse->failed || length <= 0) return;
  try {
    WString text;
    text.AssignUtf8(bytes, length);
    self->AppendText(text);
  } catch (...) {
    self->HandlerFailed();
  }
}

void LControlFactory::XMLStartElement(const WString& name, const AttributeSet& attributes) {
  // Flushing comes before anything else, so the gathered text still reaches the target that was
  // open when it arrived.
  FlushText();
  if (skipFirst) {
    skipFirst = false;
    return;
  }
  // Counting nested elements finds the matching end without comparing names: a child takes the
  // depth from 1 to 2, its end back to 1, and the end of the ignored element to 0.
  if (ignoredDepth > 0) {
    ++ignoredDepth;
    return;
  }
  // Handled in both modes, since the name is also part of the string-table IDs. Without a Name
  // attribute the application name becomes empty.
  if (name == u"Application") {
    WString text;
    GetAttribute(attributes, u"Name", text);
    if (text != applicationName) applicationName = text;
    return;
  }
  if (stringTableMode) {
    StartStringTableElement(name, attributes);
  } else {
    StartSkinElement(name, attributes);
  }
}

void LControlFactory::XMLEndElement(const WString& name) {
  // Must run before currentEntry or inCreateParam is cleared below, or the element's text would
  // have no place to go.
  FlushText();
  if (ignoredDepth > 0) {
    --ignoredDepth;
    return;
  }
  if (stringTableMode) {
    // Any end element closes the collection, not just that of Locale, so text following a child
    // element inside a Locale is dropped.
    collectingText = false;
    currentEntry = nullptr;
    return;
  }
  if (name == u"SubControl") {
    EndSubControl();
  } else if (name == u"Skin") {
    // The identity test tells the end of a top-level skin from that of a Skin inside a SubControl,
    // where currentControl is not the root and has to stay open.
    if (currentControl && currentSkinIndex >= 0 && currentSkinIndex < skins.GetCount() &&
        currentControl.Get() == skins.GetAtConstPtr(currentSkinIndex)->Get()) {
      currentControl = nullptr;
    }
  } else if (name == u"Looks") {
    inLooks = false;
  } else if (name == u"CreateParamList") {
    // The list is handed over at its end, to the control open at that moment.
    if (currentControl) currentControl->SetCreateParams(currentCreateParams);
  } else if (name == u"CreateParam") {
    inCreateParam = false;
  }
}

void LControlFactory::AppendText(const WString& text) {
  if (ignoredDepth > 0) return;
  if (stringTableMode && collectingText) {
    if (!currentEntry) return;
    pendingTarget = TextTarget::kEntry;
  } else if (inCreateParam && currentCreateParams) {
    pendingTarget = TextTarget::kCreateParam;
  } else {
    return;  // text between the elements of a skin
  }
  // Expat may split one run of text over several calls, at line breaks or entities for instance,
  // so pieces are only gathered here.
  pendingText.append(text.GetString(), static_cast<size_t>(text.GetLength()));
}

void LControlFactory::FlushText() {
  if (pendingText.empty()) return;
  WString text;
  text.Assign(pendingText.data(),
              static_cast<int32_t>(std::min<size_t>(pendingText.size(), WString::kNoLimit)));
  const TextTarget target = pendingTarget;
  // Emptied before the text is stored: if the append below throws, the flush in ParseBuffer finds
  // nothing and cannot add the same text twice.
  pendingText.clear();
  pendingTarget = TextTarget::kNone;
  if (target == TextTarget::kEntry && currentEntry) {
    currentEntry->Append(text);
  } else if (target == TextTarget::kCreateParam && currentCreateParams) {
    WString value;
    // The new text goes behind what the key already holds, so a value flushed as "ab" and then
    // "cd" ends as "abcd".
    currentCreateParams->GetString(currentKey.GetString(), value);
    currentCreateParams->SetString(currentKey.GetString(), value + text);
  }
}

// --- String-table elements -------------------------------------------------

void LControlFactory::StartStringTableElement(const WString& name, const AttributeSet& a) {
  if (name == u"StringTable") {
    WString id;
    GetAttribute(a, u"ID", id);
    // Map nodes do not move when others are inserted, so this pointer and currentEntry stay valid
    // while tables grow.
    currentTable = &tables[id];
  } else if (name == u"String") {
    // The key is only remembered here; the entry is made when a Locale of the current language
    // follows.
    GetAttribute(a, u"ID", currentKey);
  } else if (name == u"Locale") {
    int32_t lcid = 0;
    if (!GetIntAttribute(a, u"LCID", lcid)) return;  // no LCID matches no language
    if (!currentLanguage || lcid != *currentLanguage) return;
    ++foundCount;
    collectingText = true;
    // A Locale outside a StringTable collects into the table of the empty ID.
    if (!currentTable) currentTable = &tables[WString()];
    currentEntry = &(*currentTable)[currentKey];
  }
}

RCPtr<LStringTable> LControlFactory::GetStringTable(const WString& id) const {
  auto it = tables.find(id);
  if (it == tables.end()) return nullptr;
  return LStringTable::Create(it->second);
}

RCPtr<LStringTable> LControlFactory::GetFrameworkStringTable() const { return GetStringTable(u"Framework"); }

RCPtr<LStringTable> LControlFactory::GetApplicationStringTable() const {
  return GetStringTable(WString(u"|") + applicationName);
}

RCPtr<LStringTable> LControlFactory::GetControlStringTable(const LControlDescriptor* parent,
                                                           const WString& name) const {
  const WString& scope = parent ? parent->className : applicationName;
  // With a parent of class "Panel" the control "Ok" uses "Panel|Ok"; without a parent, in
  // application "Demo", it uses "Demo|Ok". The application's own table is "|Demo".
  return GetStringTable(scope + WString(u"|") + name);
}

// --- Attribute readers -----------------------------------------------------

bool LControlFactory::GetAttribute(const AttributeSet& set, const wchar* name, WString& out) {
  auto it = set.find(name);
  if (it == set.end()) return false;
  out = it->second;
  return true;
}

bool LControlFactory::GetBoolAttribute(const AttributeSet& set, const wchar* name, bool& out) {
  auto it = set.find(name);
  if (it == set.end()) return false;
  // The return value tells presence, not truth: "true" or "1" sets out to false and still returns
  // true.
  out = it->second == u"True";
  return true;
}

bool LControlFactory::GetFloatAttribute(const AttributeSet& set, const wchar* name, float& out) {
  auto it = set.find(name);
  if (it == set.end()) return false;
  const double value = Text::ToDouble(it->second.GetString());
  // NaN is tested first because it fails both range comparisons and would otherwise reach the
  // cast.
  if (std::isnan(value)) {
    out = 0.0f;
  } else if (value > FLT_MAX) {
    out = FLT_MAX;
  } else if (value < -FLT_MAX) {
    out = -FLT_MAX;
  } else {
    out = static_cast<float>(value);
  }
  return true;
}

int32_t LControlFactory::ReadInteger(const char* text) {
  if (!text) return 0;
  // An upper-case "0X1F" misses this branch and is read as decimal, giving 0.
  if (text[0] == '0' && text[1] == 'x') {
    int32_t value = 0;
    // "0x0404" runs through 0, 4, 64 to 1028. Four digits reach at most 65535, so value cannot
    // overflow, and a fifth is ignored. The terminator is no hex digit, so short text ends the
    // loop in time; a bare "0x" gives 0.
    for (int i = 2; i < 6; ++i) {
      const char c = text[i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        break;
      }
      value = value * 16 + digit;
    }
    return value;
  }
  return Text::ToInt32(text);
}

bool LControlFactory::GetIntAttribute(const AttributeSet& set, const wchar* name, int32_t& out) {
  auto it = set.find(name);
  if (it == set.end()) return false;
  // The narrow copy is a temporary that lives to the end of this statement, long enough for
  // ReadInteger; its pointer must not be kept.
  out = ReadInteger(it->second.ToNarrow().GetString());
  return true;
}

bool LControlFactory::GetWideIntAttribute(const AttributeSet& set, const wchar* name, int32_t& out) {
  auto it = set.find(name);
  if (it == set.end()) return false;
  // Hex is not recognised here: "0x10" stops at the x and gives 0, where GetIntAttribute gives 16.
  out = Text::ToInt32(it->second.GetString());
  return true;
}

}  // namespace ZQ
