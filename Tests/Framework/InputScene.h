// A window with a control tree from a small skin, for the input tests: the
// skin's controls are opaque grey (so the pointer finds them), the string
// tables give them texts and key bindings, the clock is the simulated one,
// and a log records what the controls send, in order.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "ControlProbe.h"
#include "SimClock.h"
#include "TestApplication.h"

namespace ZQTest {

// The skin document: one look list "solid" (an opaque client fill) and one
// "text" (the same with a text box 4 pixels in from each side); body holds
// the skin's top-level SubControls.
inline std::string InputSkin(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kelvra_Skin_Definitions><Application Name=\"App\">"
         "<Colorizers><Colorizer Name=\"grey\" ColorType=\"SolidFill\" Color=\"0xFF808080\"/></Colorizers>"
         "<Parts><Part Name=\"fill\" Width=\"1\" Height=\"1\" ResizeType=\"Stretch\" "
         "ColorizerName=\"grey\"/></Parts>"
         "<Looks><Look Name=\"solid\"><ClientPart Name=\"fill\" OffsetLeft=\"0\" OffsetTop=\"0\" "
         "OffsetRight=\"0\" "
         "OffsetBottom=\"0\"/></Look>"
         "<Look Name=\"text\"><ClientPart Name=\"fill\" OffsetLeft=\"0\" OffsetTop=\"0\" OffsetRight=\"0\" "
         "OffsetBottom=\"0\"/><TextProperties TextLeftRel=\"0\" TextLeftAbs=\"4\" TextRightRel=\"1\" "
         "TextRightAbs=\"-4\" TextHAlign=\"0\" TextTopRel=\"0\" TextTopAbs=\"0\" TextBottomRel=\"1\" "
         "TextBottomAbs=\"0\" TextVAlign=\"0\" TextForegroundPart=\"fill\"/></Look></Looks>"
         "<LookLists><LookList Name=\"solid\" NumLooks=\"1\"><Look Name=\"solid\" Index=\"0\"/></LookList>"
         "<LookList Name=\"text\" NumLooks=\"1\"><Look Name=\"text\" Index=\"0\"/></LookList></LookLists>"
         "<Skins><Skin Name=\"S\">" +
         body + "</Skin></Skins></Application></Kelvra_Skin_Definitions>";
}

// One control of the skin: class, name, layout attributes and children.
inline std::string Sub(const std::string& cls, const std::string& name, const std::string& attributes,
                       const std::string& children = "", const std::string& lookList = "solid") {
  return "<SubControl Class=\"" + cls + "\" Name=\"" + name + "\" " + attributes + "><Skin Name=\"" + name +
         "\" LookList=\"" + lookList + "\"/>" + children + "</SubControl>";
}

// Texts of controls: table id ("<parent class>|<name>") to key and text.
using Tables = std::map<std::string, std::map<std::string, std::string>>;

inline std::string StringDocument(const Tables& tables) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Kelvra_StringTable_Definitions><Application Name=\"App\">";
  for (const auto& [id, texts] : tables) {
    doc += "<StringTable ID=\"" + id + "\">";
    for (const auto& [key, text] : texts)
      doc += "<String ID=\"" + key + "\"><Locale LCID=\"9\">" + text + "</Locale></String>";
    doc += "</StringTable>";
  }
  return doc + "</Application></Kelvra_StringTable_Definitions>";
}

// What a control sends, as short words in order: "down", "up", "move x,y"
// (the point in the control), "click", "rclick", "cond", and the condition
// groups "focus", "contains", "hover", "capture", "left", "enabled",
// "visible"; each prefixed with the control's name and ":" when asked.
class Log : public ZQ::LNotificationClient {
 public:
  void Receive(const RCPtr<ZQ::LNotificationDistributor>& sender,
               const RCPtr<ZQ::LNotification>& n) override {
    static const std::map<std::u16string, std::string> words = {
        {u"NID_MOUSE_DOWN", "down"},
        {u"NID_MOUSE_UP", "up"},
        {u"NID_MOUSE_MOVE", "move"},
        {u"NID_LEFT_CLICK", "click"},
        {u"NID_RIGHT_CLICK", "rclick"},
        {u"NID_CONDITION_CHANGE", "cond"},
        {u"NID_HAS_FOCUS_CONDITION_CHANGE", "focus"},
        {u"NID_CONTAINS_FOCUS_CONDITION_CHANGE", "contains"},
        {u"NID_HOVER_CONDITION_CHANGE", "hover"},
        {u"NID_CAPTURE_CONDITION_CHANGE", "capture"},
        {u"NID_LEFT_DRAG_CONDITION_CHANGE", "left"},
        {u"NID_ENABLED_CONDITION_CHANGE", "enabled"},
        {u"NID_VISIBLITY_CONDITION_CHANGE", "visible"}};
    auto word = words.find(std::u16string(n->GetNameID()));
    std::string entry = word == words.end() ? Narrow(WString(n->GetNameID())) : word->second;
    if (auto* move = dynamic_cast<ZQ::LPointWithModifiersParam*>(n->GetParam().Get());
        move && entry == "move")
      entry += " " + std::to_string(move->x) + "," + std::to_string(move->y);
    if (prefixed) {
      auto* c = dynamic_cast<LControl*>(sender.Get());
      entry = (c ? Narrow(c->GetName()) : std::string("?")) + ":" + entry;
    }
    entries.push_back(entry);
  }
  void Listen(LControl* c, const std::vector<const char16_t*>& names) {
    for (const char16_t* name : names) Register(RCPtr<ZQ::LNotificationDistributor>(c), name);
  }
  // Every name the log has a word for.
  void ListenToAll(LControl* c) {
    Listen(c, {u"NID_MOUSE_DOWN", u"NID_MOUSE_UP", u"NID_MOUSE_MOVE", u"NID_LEFT_CLICK", u"NID_RIGHT_CLICK",
               u"NID_CONDITION_CHANGE", u"NID_HAS_FOCUS_CONDITION_CHANGE",
               u"NID_CONTAINS_FOCUS_CONDITION_CHANGE", u"NID_HOVER_CONDITION_CHANGE",
               u"NID_CAPTURE_CONDITION_CHANGE", u"NID_LEFT_DRAG_CONDITION_CHANGE",
               u"NID_ENABLED_CONDITION_CHANGE", u"NID_VISIBLITY_CONDITION_CHANGE"});
  }
  std::string Text() const {
    std::string out;
    for (const std::string& e : entries) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  void Clear() { entries.clear(); }

  bool prefixed = false;
  std::vector<std::string> entries;
};

// A hot-key table's target: each command it receives goes into log as
// "<name>:<command>".
class HotKeyTarget : public ZQ::LNotificationClient {
 public:
  HotKeyTarget(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log) {}
  void Receive(const RCPtr<ZQ::LNotificationDistributor>& sender,
               const RCPtr<ZQ::LNotification>& n) override {
    (void)sender;
    log->push_back(name + ":" + Narrow(WString(n->GetNameID())));
  }
  std::string name;
  std::vector<std::string>* log;
};

// The application with a skin and its texts loaded and a window of its
// top control "mainControl".
class InputScene : public ::testing::Test {
 protected:
  void TearDown() override {
    Reset();
    std::filesystem::remove_all(folder);
  }
  // Closes every window; every control is gone then.
  void Reset() {
    for (const auto& w : app.windows) {
      w->GetTestRootWindow()->ReleaseTopControl();
      app.RemoveRootWindow(w->GetRootWindow());
    }
    app.windows.clear();
    EXPECT_EQ(Probe::alive, 0) << "controls leaked";
  }

  // Loads the texts and the skin (classes not registered yet become plain
  // Probes) and opens a window of the given size with "mainControl".
  void Load(const std::string& skinBody, const Tables& tables = {}, LONG width = 300, LONG height = 200) {
    if (!loaded) {
      loaded = true;
      std::filesystem::create_directories(folder);
      const std::filesystem::path strings = folder / "strings.xml";
      std::ofstream(strings, std::ios::binary) << StringDocument(tables);
      ASSERT_EQ(app.factory->LoadStringTables(WString(strings.string().c_str()), u"::NO_SUCH_TABLES", 9),
                ZQ::ZQ_S_OK);
      const std::string skin = InputSkin(skinBody);
      ASSERT_EQ(app.factory->ParseXML(skin.data(), skin.size()), ZQ::ZQ_S_OK);
      app.factory->SetCurrentSkinIndex(0);
      app.factory->RegisterControlClass(u"Probe", &ZQ::CreateControlOf<Probe>);
    }
    window = app.OpenWindow(ZQ::RectT<LONG>(0, 0, width, height));
    root = window->GetTestRootWindow();
    ASSERT_EQ(root->SetTopControlByName(u"mainControl"), ZQ::ZQ_S_OK);
    top = root->top.Get();
  }

  // The control of that name below the top control, depth first.
  LControl* Find(const char16_t* name, LControl* from = nullptr) {
    LControl* c = from ? from : top;
    if (c->GetName() == name) return c;
    for (int i = 0; i < c->GetChildren().GetCount(); ++i) {
      if (LControl* found = Find(name, c->GetChildren().GetAt(i, 0).Get())) return found;
    }
    return nullptr;
  }

  static void Advance(int ms) { Sim::Clock::Instance().Advance(ms * Sim::kMillisecond); }

  ZQ::PointT<LONG> At(LONG x, LONG y) { return ZQ::PointT<LONG>(x, y); }

  KrTest::TestApplication app;
  KrTest::TestOSWindow* window = nullptr;
  KrTest::TestRootWindow* root = nullptr;
  LControl* top = nullptr;
  bool loaded = false;  // the skin and texts are read once per test
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kr-input-" + std::to_string(::getpid()));
};

}  // namespace ZQTest
