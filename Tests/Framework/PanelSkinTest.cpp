// The control panel's own skin and string tables, loaded by the test
// application from its resources and from the skin folder.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "ControlBase/ControlFactory.h"
#include "TestApplication.h"
#include "kr_win32.h"

namespace {

using ZQ::LControlDescriptor;
using ZQ::LControlFactory;
using ZQ::RCPtr;
using ZQ::WString;

std::string Narrow(const WString& s) { return s.ToNarrow().GetString(); }

// Visits d itself first and then its children depth first in stored order, so two equal trees are
// visited in the same sequence. A caller that counts visits has to allow for the starting node.
void Walk(const RCPtr<LControlDescriptor>& d,
          const std::function<void(const RCPtr<LControlDescriptor>&)>& visit) {
  visit(d);
  for (int i = 0; i < d->children.GetCount(); ++i) Walk(*d->children.GetAtConstPtr(i), visit);
}

// Looks at direct children only and returns the first match, or null when there is none. The
// checks below rely on this depth of one: a thumb inside a channel is not found from the scroll
// bar.
RCPtr<LControlDescriptor> Find(const RCPtr<LControlDescriptor>& d, const char16_t* name) {
  for (int i = 0; i < d->children.GetCount(); ++i) {
    const RCPtr<LControlDescriptor>& c = *d->children.GetAtConstPtr(i);
    if (c->name == name) return c;
  }
  return nullptr;
}

// A printable form of everything the skin built, with the skin source
// prefix taken out of file names, so that two loads can be compared.
std::string Describe(const LControlFactory& f) {
  const std::string prefix = Narrow(f.GetSkinSourcePrefix());
  // The rfind from position 0 matches only at the start of the path. With the prefix "::",
  // "::kr4400skin.png" becomes "kr4400skin.png"; a path without the prefix is kept whole behind a
  // "!", so it can't pass for a stripped one.
  auto file = [&](const WString& path) {
    std::string p = Narrow(path);
    return p.rfind(prefix, 0) == 0 ? p.substr(prefix.size()) : "!" + p;
  };
  std::string out;
  for (int s = 0; s < f.GetSkinCount(); ++s) {
    Walk(f.GetSkin(s), [&](const RCPtr<LControlDescriptor>& d) {
      out += Narrow(d->className) + ":" + Narrow(d->name);
      if (d->skin) {
        out += " font=" + Narrow(d->skin->fontName) + "/" + std::to_string(d->skin->fontSize);
        if (d->skin->lookList) {
          for (int i = 0; i < d->skin->lookList->GetCount(); ++i) {
            const auto& look = *d->skin->lookList->GetAtConstPtr(i);
            // An empty entry still prints "-", so a look that moves to another index changes the
            // text.
            out += " " + (look ? Narrow(look->name) : std::string("-"));
            if (look && look->clientPart) out += "@" + file(look->clientPart->part->imageFile);
          }
        }
      }
      if (d->layout)
        out += " " + std::to_string(d->layout->XSizeAbs) + "x" + std::to_string(d->layout->YSizeAbs);
      out += "\n";
    });
  }
  return out;
}

class PanelSkin : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so a language or skin set in one test
  // does not reach the next.
  KrTest::TestApplication app;
};

TEST_F(PanelSkin, ResourcesAndFolderGiveTheSameSkin) {
  // Set explicitly so that GetLanguage does not follow the user's locale; the folder load below is
  // given the same 0x0409.
  app.language = 0x0409;
  ASSERT_EQ(app.LoadSkinSources(u"::", app.GetLanguage()), ZQ::ZQ_S_OK);
  LControlFactory& fromResources = *app.GetControlFactory();
  EXPECT_EQ(fromResources.GetSkinSourcePrefix(), u"::");

  KrTest::TestApplication other;
  ASSERT_EQ(other.LoadSkinSources(WString(KR_PANEL_RESOURCES).GetString(), 0x0409), ZQ::ZQ_S_OK);
  LControlFactory& fromFolder = *other.GetControlFactory();
  // The folder is passed as it is defined, and the factory's prefix is expected to be that folder
  // plus one backslash.
  EXPECT_EQ(fromFolder.GetSkinSourcePrefix(), WString(KR_PANEL_RESOURCES) + WString(u"\\"));

  EXPECT_EQ(Describe(fromResources), Describe(fromFolder));
  EXPECT_EQ(fromResources.GetStringTables(), fromFolder.GetStringTables());

  // Equality alone would also hold for two empty loads, so both factories are measured against
  // fixed numbers too.
  for (LControlFactory* f : {&fromResources, &fromFolder}) {
    EXPECT_EQ(f->GetApplicationName(), u"KR4400");
    EXPECT_EQ(f->GetColorizerCount(), 5u);
    EXPECT_EQ(f->GetPartCount(), 29u);
    EXPECT_EQ(f->GetLookCount(), 14u);
    EXPECT_EQ(f->GetLookListCount(), 21u);
    // Fatal, unlike the counts above, because GetSkin(0) is used right after it.
    ASSERT_EQ(f->GetSkinCount(), 1);
    EXPECT_EQ(f->GetCurrentSkinIndex(), 0);
    RCPtr<LControlDescriptor> root = f->GetSkin(0);
    ASSERT_TRUE(root->skin);
    EXPECT_EQ(root->skin->fontName, u"Arial");
    EXPECT_EQ(root->skin->fontSize, 9.0f);
    EXPECT_EQ(root->skin->fontStyle, 0);
    // Walk visits the root as well, so starting at -1 makes 86 visits come out as 85.
    int controls = -1;  // the root is no control
    Walk(root, [&](const RCPtr<LControlDescriptor>&) { ++controls; });
    EXPECT_EQ(controls, 85);
    // A set makes the comparison independent of the order in which the skin lists its top
    // controls.
    std::set<std::string> top;
    for (int i = 0; i < root->children.GetCount(); ++i)
      top.insert(Narrow((*root->children.GetAtConstPtr(i))->name));
    EXPECT_EQ(top, (std::set<std::string>{"mainControl", "contextMenu"}));
  }
  // The application's texts are the factory's now.
  WString text;
  ASSERT_TRUE(app.GetStringTable());
  EXPECT_TRUE(app.GetStringTable()->GetString(u"ATTACHED_STATE_NOT_ATTACHED", text));
  EXPECT_EQ(text, u"Hardware Not Connected");
}

TEST_F(PanelSkin, HoldsWhatTheProgramLooksUp) {
  ASSERT_EQ(app.LoadSkinSources(u"::", 0x0407), ZQ::ZQ_S_OK);
  const LControlFactory& f = *app.GetControlFactory();
  // value_or(-1) turns an unset language into a plain mismatch. The request 0x0407 has primary
  // language 7 in its low ten bits; 9 is the primary language of English.
  EXPECT_EQ(f.GetCurrentLanguage().value_or(-1), 9);  // no German: English

  RCPtr<LControlDescriptor> root = f.GetSkin(0);
  RCPtr<LControlDescriptor> main = Find(root, u"mainControl");
  // Each level is asserted before the next Find, which would dereference a null parent.
  ASSERT_TRUE(main);
  EXPECT_EQ(main->className, u"ControlPanel.MainControl");
  RCPtr<LControlDescriptor> view = Find(main, u"viewDevice");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->className, u"ControlPanel.View.Device");
  RCPtr<LControlDescriptor> props = Find(view, u"panelDriverStandardProperties");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->className, u"ControlPanel.Panel.DriverStandardProperties");
  RCPtr<LControlDescriptor> buffer = Find(props, u"panelBufferSize");
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->className, u"ControlPanel.Panel.BufferSize");
  RCPtr<LControlDescriptor> rate = Find(props, u"panelSampleRate");
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->className, u"ControlPanel.Panel.SampleRate");

  // Each row names a direct child of its parent, so a control moved one level deeper in the skin
  // fails here even if its name and class stay the same.
  struct Lookup {
    RCPtr<LControlDescriptor> parent;
    const char16_t* name;
    const char16_t* className;
  } lookups[] = {
      {main, u"viewStatus", u"Framework.Panel"},
      {main, u"panelDeviceSelector", u"Framework.Panel"},
      {view, u"labelProductName", u"Framework.Label"},
      {view, u"labelStreamingStatus", u"Framework.Label"},
      {view, u"labelAttachedState", u"Framework.Label"},
      {view, u"labelVersionNumber", u"Framework.Label"},
      {view, u"buttonSupport", u"Framework.Button"},
      {view, u"hBar", u"Framework.ScrollBar"},
      {view, u"vBar", u"Framework.ScrollBar"},
      {view, u"corner", u"Framework.Panel"},
      {props, u"comboBoxClockSource", u"Framework.ComboBox"},
      {props, u"labelBufferInfo", u"Framework.Label"},
      {props, u"labelClockExternalAbsent", u"Framework.Label"},
      {props, u"labelClockRateMismatch", u"Framework.Label"},
      {props, u"labelInputLatencyLabel", u"Framework.Label"},
      {props, u"labelInputLatency", u"Framework.Label"},
      {props, u"labelOutputLatencyLabel", u"Framework.Label"},
      {props, u"labelOutputLatency", u"Framework.Label"},
      {props, u"labelRoundTripLatencyLabel", u"Framework.Label"},
      {props, u"labelRoundTripLatency", u"Framework.Label"},
      {buffer, u"comboBoxBuffer", u"Framework.ComboBox"},
      {buffer, u"slider", u"Framework.Slider"},
      {buffer, u"buttonInc", u"Framework.Button"},
      {buffer, u"buttonDec", u"Framework.Button"},
      {buffer, u"labelValue", u"Framework.Label"},
      {buffer, u"labelBufferSize", u"Framework.Label"},
      {rate, u"comboBoxSampleRate", u"Framework.ComboBox"},
  };
  for (const Lookup& l : lookups) {
    RCPtr<LControlDescriptor> d = Find(l.parent, l.name);
    // A missing child ends the test, since the next line dereferences it; the message tells which
    // row it was.
    ASSERT_TRUE(d) << Narrow(WString(l.name));
    EXPECT_EQ(d->className, l.className) << Narrow(WString(l.name));
  }
  // The composite parts of every scroll bar, combo box, slider and menu.
  std::set<std::string> classes;
  Walk(root, [&](const RCPtr<LControlDescriptor>& d) {
    classes.insert(Narrow(d->className));
    if (d->className == u"Framework.ScrollBar") {
      // The bar drags the thumb its channel holds.
      RCPtr<LControlDescriptor> channel = Find(d, u"channel");
      // The thumb has to be found through the channel; the next check makes sure the bar doesn't
      // also hold one directly.
      EXPECT_TRUE(channel && Find(channel, u"thumb") && Find(d, u"dec") && Find(d, u"inc")) << Narrow(d->name);
      EXPECT_FALSE(Find(d, u"thumb")) << Narrow(d->name);
    } else if (d->className == u"Framework.ComboBox") {
      RCPtr<LControlDescriptor> list = Find(d, u"listBox");
      // Inside the lambda a failed ASSERT returns from this visit only. It guards the dereferences
      // of list below, and the walk goes on with the next control.
      ASSERT_TRUE(list) << Narrow(d->name);
      EXPECT_EQ(list->className, u"Framework.ListBox");
      EXPECT_TRUE(Find(list, u"vBar") && Find(list, u"templateItem"));
    } else if (d->className == u"Framework.Slider") {
      EXPECT_TRUE(Find(d, u"thumbStart") && Find(d, u"thumbEnd"));
    } else if (d->className == u"Framework.PopupMenu") {
      EXPECT_TRUE(Find(d, u"templateItem"));
    }
    // A descriptor without a layout, which may be a mere container, is exempt; one that has a
    // layout must also have a skin with a look list.
    if (d->layout) {
      EXPECT_TRUE(d->skin && d->skin->lookList) << Narrow(d->name) << " has no looks";
    }
  });
  // The set counts a class once however many controls use it. The last five are the ControlPanel
  // classes asserted by name above.
  EXPECT_EQ(classes.size(), 1u + 11u + 5u);  // the root, the framework's and the panel's classes

  // Text foregrounds are colour parts; image parts come from the one image.
  for (const char16_t* look : {u"lookLabel", u"lookButtonNormal", u"lookListItemSelected"}) {
    RCPtr<ZQ::LLookDescriptor> l = f.FindLook(look);
    // Fatal because the text foreground part is dereferenced next.
    ASSERT_TRUE(l && l->hasText) << Narrow(WString(look));
    EXPECT_TRUE(l->textForegroundPart->imageFile.IsEmpty());
    EXPECT_TRUE(l->textForegroundPart->colorizer);
  }
  // The stored file name keeps the source prefix that Describe takes off.
  EXPECT_EQ(f.FindPart(u"buttonNormal")->imageFile, u"::kr4400skin.png");

  // The texts the panels read.
  auto text = [&](const RCPtr<ZQ::LStringTable>& t, const char16_t* key) {
    WString s;
    return t && t->GetString(key, s) ? Narrow(s) : std::string("<none>");
  };
  RCPtr<ZQ::LStringTable> appTable = f.GetApplicationStringTable();
  EXPECT_EQ(text(appTable, u"STREAMING_STATUS_NOT_STREAMING"), "Not Streaming");
  EXPECT_EQ(text(appTable, u"CLOCK_SOURCE_INTERNAL"), "Internal");
  EXPECT_EQ(text(f.GetControlStringTable(view.Get(), u"labelProductName"), u"LABEL"), "KR4400");
  EXPECT_EQ(text(f.GetControlStringTable(view.Get(), u"labelVersionNumber"), u"LABEL"), "N/A");
  EXPECT_NE(text(f.GetControlStringTable(view.Get(), u"buttonSupport"), u"TOOLTIP"), "<none>");
  // mainControl is a top control of the skin, so its table is asked for with a null parent.
  EXPECT_NE(text(f.GetControlStringTable(nullptr, u"mainControl"), u"CONTEXT_MENU.0.SUPPORT_REQ"), "<none>");
  RCPtr<ZQ::LStringTable> fw = f.GetFrameworkStringTable();
  EXPECT_EQ(text(fw, u"GL_ERROR_CAPTION"), "OpenGL Error");
  EXPECT_NE(text(fw, u"EXCEPTION_ID"), "<none>");
}

TEST_F(PanelSkin, LanguageIsTheUsersUnlessSet) {
  // The low 16 bits of a locale identifier are the language, so 0x00020407 has to come out as
  // 0x0407.
  KrWin32::SetUserDefaultLCID(0x00020407);  // a sort order in the high bits
  EXPECT_EQ(app.GetLanguage(), 0x0407);
  app.language = 0x0411;
  EXPECT_EQ(app.GetLanguage(), 0x0411);
  // The locale is set through a free function, not held by app, so a new fixture does not undo it.
  // The checks above are non-fatal, which lets this line run even when one of them fails.
  KrWin32::SetUserDefaultLCID(0x0409);
}

TEST_F(PanelSkin, FailuresOfTheSources) {
  // The string tables fail first: the skins are not read.
  EXPECT_THROW(app.LoadSkinSources(u"/no/such/folder", 9), std::runtime_error);
  EXPECT_EQ(app.GetControlFactory()->GetSkinCount(), 0);
  EXPECT_EQ(app.LoadSkinSources(nullptr, 9), ZQ::ZQ_E_INVALIDARG);
}

}  // namespace
