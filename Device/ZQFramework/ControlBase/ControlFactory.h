// ZQ::LControlFactory, the skin and string-table half: the XML sources (files
// read whole, or "::" resources of type "ZQXML"), the Expat driver, the
// attribute readers, the skin reader that builds the skin descriptors, and
// the string tables in the language chosen at start-up.
//
// A skin document names colorizers, parts, looks and look lists, then one or
// more skins, each a tree of SubControl elements; definitions accumulate over
// loads and a name defined twice keeps its first definition. String-table
// documents hold StringTable/String/Locale elements; only the Locale texts
// of the current language are taken.
//
// Everything from a document is checked before use: element nesting the
// reader cannot use is ignored, counts are bounded, image and mask files
// stay inside the skin folder, and a handler's exception ends that parse
// with E_FAIL instead of crossing the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ControlBase/SkinDescriptors.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "Skins/StringTable.h"
#include "Utilities/Text/WideText.h"

namespace ZQ {

class LControlFactory : public virtual LRefCountedObject {
 public:
  // Ordinal order of UTF-16 units; a name is looked up without making a
  // string of it.
  struct NameLess {
    using is_transparent = void;
    bool operator()(const WString& a, const WString& b) const { return a < b; }
    bool operator()(const WString& a, const wchar* b) const { return Text::Compare(a.GetString(), b) < 0; }
    bool operator()(const wchar* a, const WString& b) const { return Text::Compare(a, b.GetString()) < 0; }
  };
  // The attributes of one start element; a name repeated keeps its first value.
  using AttributeSet = std::map<WString, WString, NameLess>;
  using TextMap = std::map<WString, WString>;

  // The most looks a look list may have; a LookList asking for fewer than 0
  // or more than this does nothing.
  static constexpr int32_t kMaxLooks = 256;
  // The deepest nesting of SubControl elements; a deeper one is ignored
  // with its content (the descriptor trees, and the control trees made from
  // them, are walked recursively).
  static constexpr int32_t kMaxNesting = 256;

  LControlFactory();
  ~LControlFactory() override;

  // --- Sources ---------------------------------------------------------
  // "::" for resources, or a folder ending in a separator; prefixed to the
  // image and mask files a skin names.
  void SetSkinSourcePrefix(const WString& prefix) { skinSourcePrefix = prefix; }
  const WString& GetSkinSourcePrefix() const { return skinSourcePrefix; }

  // Reads a skin document: E_FAIL for a missing, empty or unloadable
  // resource, a missing or unreadable file or a failed parse; E_OUTOFMEMORY
  // when the file's buffer cannot be had (or it is beyond 2^31 - 1 bytes).
  // The current skin index is 0 afterwards.
  ZQRESULT LoadSkins(const WString& source);
  // Reads the application's and then the framework's string tables, falling
  // back from the given language to its primary language (0x7C04 for the
  // Chinese variants 0x0404, 0x0C04 and 0x1404) and then to English (9) until
  // the application document has texts in it; the framework document follows
  // in that language, or English. A missing resource is skipped; a file that
  // cannot be read throws the file's error; E_OUTOFMEMORY for a buffer; else
  // 0, even when a document is malformed.
  ZQRESULT LoadStringTables(const WString& applicationSource, const WString& frameworkSource,
                            int32_t language);

  // Parses one document (the root element is skipped unread): 0, or E_FAIL
  // when the parser or a handler failed (what was built stays). length 0:
  // bytes is NUL-terminated text. E_INVALIDARG for null bytes, E_OUTOFMEMORY
  // for a length beyond 2^31 - 1.
  ZQRESULT ParseXML(const char* bytes, size_t length);

  // Expat's callbacks (factory is the user data; UTF-8 in): they convert
  // names, values and text to UTF-16 and call the handlers below.
  static void XMLStartElementCallback(void* factory, const char* name, const char** attributes);
  static void XMLEndElementCallback(void* factory, const char* name);
  static void XMLCharacterData(void* factory, const char* bytes, int length);
  // The element handlers.
  void XMLStartElement(const WString& name, const AttributeSet& attributes);
  void XMLEndElement(const WString& name);
  // Character data: joined to the open Locale's text (string tables) or to
  // the open CreateParam's value (skins); else dropped.
  void AppendText(const WString& text);

  // --- Attribute readers: true when present; out unchanged when absent --
  static bool GetAttribute(const AttributeSet& set, const wchar* name, WString& out);
  // True exactly for "True".
  static bool GetBoolAttribute(const AttributeSet& set, const wchar* name, bool& out);
  // Decimal, as _wtof reads it; NaN gives 0 and a value beyond a float's
  // range the largest float of its sign.
  static bool GetFloatAttribute(const AttributeSet& set, const wchar* name, float& out);
  // "0x" (lower-case x) and up to four hex digits, else decimal (atoi,
  // saturating).
  static bool GetIntAttribute(const AttributeSet& set, const wchar* name, int32_t& out);
  // Decimal only (_wtoi, saturating).
  static bool GetWideIntAttribute(const AttributeSet& set, const wchar* name, int32_t& out);
  // The integer reading of GetIntAttribute on 8-bit text.
  static int32_t ReadInteger(const char* text);

  // --- Skins -----------------------------------------------------------
  const WString& GetApplicationName() const { return applicationName; }
  int32_t GetSkinCount() const { return skins.GetCount(); }
  // Skin root number index, null out of range.
  RCPtr<LControlDescriptor> GetSkin(int32_t index) const;
  int32_t GetCurrentSkinIndex() const { return currentSkinIndex; }
  void SetCurrentSkinIndex(int32_t index) { currentSkinIndex = index; }
  // The substitute of a font name for the current language, else the name.
  WString TranslateFontName(const WString& name) const;

  RCPtr<LColorizer> FindColorizer(const WString& name) const;
  RCPtr<LVisualPartDescriptor> FindPart(const WString& name) const;
  RCPtr<LLookDescriptor> FindLook(const WString& name) const;
  RCPtr<LLookList> FindLookList(const WString& name) const;
  size_t GetColorizerCount() const { return colorizers.size(); }
  size_t GetPartCount() const { return parts.size(); }
  size_t GetLookCount() const { return looks.size(); }
  size_t GetLookListCount() const { return lookLists.size(); }

  // --- Control classes and creation (ControlCreation.cpp) -----------------
  // Enters the pair; a name already registered keeps its first function.
  // Always 0.
  ZQRESULT RegisterControlClass(const WString& className, ControlCreateFunction create);
  // Exact lookup; an unregistered class throws the runtime error of
  // "Line 51" (the class name is not in the message).
  ZQRESULT GetControlCreateFunction(const WString& className, ControlCreateFunction& out) const;
  // A control from the descriptor under parent (the create function is
  // looked up once per descriptor and kept in it); the lookup's error passes.
  RCPtr<LControl> CreateControl(const RCPtr<LControlDescriptor>& descriptor, const RCPtr<LControl>& parent);
  // The current skin's top-level descriptor of that name, the last one
  // first; a shared null slot when none (or no skin).
  const RCPtr<LControlDescriptor>& FindTopLevelDescriptor(const WString& name) const;
  // The top-level control of that name, visible, without parent, attached
  // to root; null when the skin has no such control.
  RCPtr<LControl> CreateTopLevelControl(const WString& name, const RCPtr<LRootWindow>& root);
  // The control's ApplyDescriptor with the current skin's descriptor of its
  // name; E_FAIL for no control or no such descriptor.
  ZQRESULT ApplySkinToControl(const RCPtr<LControl>& control);
  // A clone of source with newName and params in place of its own.
  RCPtr<LControlDescriptor> CloneControlDescriptor(const RCPtr<LControlDescriptor>& source,
                                                   const RCPtr<LStringTable>& params, const WString& newName);
  // The current skin's default font: each out set when the skin names it
  // (a name not empty, a size of at least 1, a style not -1); true when the
  // skin names none of the three.
  bool GetSkinFont(WString& fontName, float& fontSize, int32_t& fontStyle) const;

  // --- String tables ---------------------------------------------------
  // Each is a new copy of the table, or null when there is none of that ID.
  RCPtr<LStringTable> GetStringTable(const WString& id) const;
  // "Framework".
  RCPtr<LStringTable> GetFrameworkStringTable() const;
  // "|" and the application name.
  RCPtr<LStringTable> GetApplicationStringTable() const;
  // The parent's class name (the application name without a parent), "|"
  // and the control's name.
  RCPtr<LStringTable> GetControlStringTable(const LControlDescriptor* parent, const WString& name) const;
  const std::map<WString, TextMap>& GetStringTables() const { return tables; }
  // The language the texts were taken in; none before a document was read.
  std::optional<int32_t> GetCurrentLanguage() const { return currentLanguage; }

 private:
  struct PendingFont {
    WString name;
    float size = 0;
    int32_t style = -1;
    bool inherits = false;
    bool sizeIsRelative = false;
  };
  struct ParseContext;
  enum class Source { kLoaded, kNotFound };

  // The bytes of a source: a "::" resource (kNotFound when it is missing,
  // empty or unloadable) or a whole file (the file's error passes).
  Source ReadSource(const WString& source, const char** bytes, size_t* length,
                    std::unique_ptr<char[]>* owned);
  ZQRESULT ParseBuffer(const char* bytes, size_t length);
  // Parses a string-table document from scratch of its flags; the Locale
  // count of the current language.
  int32_t ParseStringTables(const char* bytes, size_t length);

  void StartSkinElement(const WString& name, const AttributeSet& a);
  void StartStringTableElement(const WString& name, const AttributeSet& a);
  void StartTopLevelSkin(const AttributeSet& a);
  void StartControlSkin(const AttributeSet& a);
  void StartSubControl(const AttributeSet& a);
  void StartLookList(const AttributeSet& a);
  void StartLookEntry(const AttributeSet& a);
  void StartClientPart(const AttributeSet& a);
  void StartNonClientPart(const AttributeSet& a);
  void StartTextProperties(const AttributeSet& a);
  void StartPart(const AttributeSet& a);
  void StartColorizer(const AttributeSet& a);
  void StartFontXLat(const AttributeSet& a);
  void EndSubControl();
  // The skin folder's path of a file a skin names; false when the name would
  // leave the folder (an absolute path or a ".." component).
  // Character data is gathered here and joined to its entry or create
  // parameter at the next element boundary, so that text delivered in many
  // pieces is copied once.
  void FlushText();
  void HandlerFailed();
  bool SkinFilePath(const WString& file, WString& path) const;
  bool IsResourcePrefix() const;

  // Sources and parse flags.
  WString skinSourcePrefix;
  ParseContext* parse = nullptr;  // the parse under way
  bool skipFirst = false;
  bool stringTableMode = false;
  bool inCreateParam = false;
  bool collectingText = false;
  WString currentKey;
  enum class TextTarget { kNone, kEntry, kCreateParam };
  std::u16string pendingText;
  TextTarget pendingTarget = TextTarget::kNone;
  // Elements still to skip inside an ignored SubControl (itself included).
  int32_t ignoredDepth = 0;

  // Skins.
  WString applicationName;
  std::map<WString, RCPtr<LColorizer>> colorizers;
  std::map<WString, RCPtr<LVisualPartDescriptor>> parts;
  std::map<WString, RCPtr<LLookDescriptor>> looks;
  std::map<WString, RCPtr<LLookList>> lookLists;
  RCPtrArray<LControlDescriptor, 1, 0> skins;
  int32_t currentSkinIndex = 0;
  RCPtr<LControlDescriptor> currentControl;
  RCPtr<LLookDescriptor> currentLook;
  RCPtr<LLookList> currentLookList;
  RCPtr<LStringTable> currentCreateParams;
  bool inLooks = false;
  PendingFont pendingFont;
  std::optional<int32_t> fontLocale;
  std::map<WString, WString> fontSubstitutions;

  // Control classes by name.
  std::map<WString, ControlCreateFunction> classes;

  // String tables.
  std::map<WString, TextMap> tables;
  std::optional<int32_t> currentLanguage;
  int32_t foundCount = 0;
  TextMap* currentTable = nullptr;
  WString* currentEntry = nullptr;
};

}  // namespace ZQ
