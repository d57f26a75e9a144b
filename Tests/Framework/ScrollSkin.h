// A small skin of scrolling containers for the panel, scroll view and
// scroll bar tests: solid colour looks, a view ("view", 200 x 100 unless a
// test asks otherwise) with docked "vBar" and "hBar" 16 pixels thick, each
// with "dec", "inc" and a "channel" holding a "thumb"; optionally a
// "corner" the bars are laid out against; content children as a test lists
// them. Loaded into the test application's factory with the framework's
// classes registered.
#pragma once

#include <string>

#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "TestApplication.h"

namespace ZQTest {

struct ScrollSkinOptions {
  int width = 200;
  int height = 100;
  bool corner = false;
  // Extra SubControl elements inside the view (its content).
  std::string content;
  // Extra attributes of the view element.
  std::string viewAttributes;
  // The channel's look list: two looks (normal, paging) or one.
  bool channelPagingLook = true;
};

inline std::string ScrollBarElement(const char* name, bool vertical, bool corner) {
  // The bar lies along the view's right (vertical) or bottom edge, docked
  // on both axes so that it stays in place while the content scrolls. With
  // a corner it begins where the corner begins and reaches the view's edge,
  // so that it is as thick as the corner.
  std::string placeAcross;
  if (corner) {
    placeAcross = vertical ? "XPositionToControl=\"corner\" XSizeToControl=\"Parent\" XSizeRel=\"1\" XSizeAbs=\"0\" "
                      : "YPositionToControl=\"corner\" YSizeToControl=\"Parent\" YSizeRel=\"1\" YSizeAbs=\"0\" ";
  } else {
    placeAcross = vertical ? "XPositionRel=\"1\" XPlacementAnchor=\"1\" XSizeAbs=\"16\" "
                      : "YPositionRel=\"1\" YPlacementAnchor=\"1\" YSizeAbs=\"16\" ";
  }
  std::string bar = std::string("<SubControl Class=\"Framework.ScrollBar\" Name=\"") + name + "\" " + placeAcross +
                    (vertical ? "YSizeToControl=\"Parent\" YSizeRel=\"1\" YSizeAbs=\"0\" "
                              : "XSizeToControl=\"Parent\" XSizeRel=\"1\" XSizeAbs=\"0\" ") +
                    "XIsDocked=\"True\" YIsDocked=\"True\" Z_Order=\"1\">" +
                    "<Skin Name=\"barSkin\" LookList=\"llBar\"/>";
  const char* along = vertical ? "Y" : "X";
  const char* across = vertical ? "X" : "Y";
  auto part = [&](const char* cls, const char* part, const std::string& place, const char* looks) {
    return std::string("<SubControl Class=\"") + cls + "\" Name=\"" + part + "\" " + across +
           "SizeToControl=\"Parent\" " + across + "SizeRel=\"1\" " + across + "SizeAbs=\"0\" " + place + "><Skin Name=\"" + part +
           "Skin\" LookList=\"" + looks + "\"/>";
  };
  bar += part("Framework.Button", "dec", std::string(along) + "SizeAbs=\"16\"", "llArrow") + "</SubControl>";
  bar += part("Framework.ScrollChannel", "channel",
              std::string(along) + "PositionAbs=\"16\" " + along + "SizeToControl=\"Parent\" " + along +
                  "SizeRel=\"1\" " + along + "SizeAbs=\"-16\"",
              "llChannel");
  bar += part("Framework.Button", "thumb", std::string(along) + "SizeAbs=\"20\"", "llThumb") + "</SubControl>";
  bar += "</SubControl>";
  bar += part("Framework.Button", "inc",
              std::string(along) + "PositionRel=\"1\" " + along + "PlacementAnchor=\"1\" " + along + "SizeAbs=\"16\"",
              "llArrow") +
         "</SubControl>";
  bar += "</SubControl>";
  return bar;
}

inline std::string ScrollSkinDocument(const ScrollSkinOptions& o) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kelvra_Skin_Definitions><Application Name=\"App\">"
      "<Colorizers>"
      "<Colorizer Name=\"cView\" ColorType=\"SolidFill\" Color=\"0xFFFFFFFF\"/>"
      "<Colorizer Name=\"cBar\" ColorType=\"SolidFill\" Color=\"0xFF808080\"/>"
      "<Colorizer Name=\"cChannel\" ColorType=\"SolidFill\" Color=\"0xFFC0C0C0\"/>"
      "<Colorizer Name=\"cPaging\" ColorType=\"SolidFill\" Color=\"0xFF4060A0\"/>"
      "<Colorizer Name=\"cThumb\" ColorType=\"SolidFill\" Color=\"0xFF303030\"/>"
      "<Colorizer Name=\"cArrow\" ColorType=\"SolidFill\" Color=\"0xFF606060\"/>"
      "<Colorizer Name=\"cCorner\" ColorType=\"SolidFill\" Color=\"0xFFA0A0A0\"/>"
      "<Colorizer Name=\"cRed\" ColorType=\"SolidFill\" Color=\"0xFFFF0000\"/>"
      "<Colorizer Name=\"cGreen\" ColorType=\"SolidFill\" Color=\"0xFF00C000\"/>"
      "<Colorizer Name=\"cBlue\" ColorType=\"SolidFill\" Color=\"0xFF0000FF\"/>"
      "</Colorizers><Parts>";
  for (const char* c : {"View", "Bar", "Channel", "Paging", "Thumb", "Arrow", "Corner", "Red", "Green", "Blue"})
    doc += std::string("<Part Name=\"p") + c + "\" Width=\"1\" Height=\"1\" ResizeType=\"Stretch\" ColorizerName=\"c" + c +
           "\"/>";
  doc += "</Parts><Looks>";
  for (const char* c : {"View", "Bar", "Channel", "Paging", "Thumb", "Arrow", "Corner", "Red", "Green", "Blue"})
    doc += std::string("<Look Name=\"l") + c + "\"><ClientPart Name=\"p" + c +
           "\" OffsetLeft=\"0\" OffsetTop=\"0\" OffsetRight=\"0\" OffsetBottom=\"0\"/></Look>";
  doc += "</Looks><LookLists>";
  auto list = [&](const char* name, const char* look) {
    doc += std::string("<LookList Name=\"") + name + "\" NumLooks=\"1\"><Look Name=\"" + look +
           "\" Index=\"0\"/></LookList>";
  };
  list("llView", "lView");
  list("llBar", "lBar");
  list("llThumb", "lThumb");
  list("llArrow", "lArrow");
  list("llCorner", "lCorner");
  list("llRed", "lRed");
  list("llGreen", "lGreen");
  list("llBlue", "lBlue");
  if (o.channelPagingLook)
    doc += "<LookList Name=\"llChannel\" NumLooks=\"2\"><Look Name=\"lChannel\" Index=\"0\"/>"
           "<Look Name=\"lPaging\" Index=\"1\"/></LookList>";
  else
    list("llChannel", "lChannel");
  doc += "</LookLists><Skins><Skin Name=\"S\">";
  doc += "<SubControl Class=\"Framework.Panel\" Name=\"view\" XSizeAbs=\"" + std::to_string(o.width) +
         "\" YSizeAbs=\"" + std::to_string(o.height) + "\" " + o.viewAttributes +
         "><Skin Name=\"viewSkin\" LookList=\"llView\"/>";
  if (o.corner)
    doc += "<SubControl Class=\"Framework.Panel\" Name=\"corner\" XPositionRel=\"1\" XPlacementAnchor=\"1\" "
           "YPositionRel=\"1\" YPlacementAnchor=\"1\" XSizeAbs=\"16\" YSizeAbs=\"16\" XIsDocked=\"True\" "
           "YIsDocked=\"True\" Z_Order=\"2\"><Skin Name=\"cornerSkin\" LookList=\"llCorner\"/></SubControl>";
  doc += ScrollBarElement("vBar", true, o.corner);
  doc += ScrollBarElement("hBar", false, o.corner);
  doc += o.content;
  doc += "</SubControl></Skin></Skins></Application></Kelvra_Skin_Definitions>";
  return doc;
}

// The skin loaded into app's factory, its classes registered, and the view
// made the top control of a window of the view's size; null when the skin
// does not load or has no view.
inline ZQ::LControl* OpenScrollView(KrTest::TestApplication& app, const ScrollSkinOptions& o,
                                    KrTest::TestOSWindow** windowOut = nullptr) {
  const std::string doc = ScrollSkinDocument(o);
  if (app.factory->ParseXML(doc.data(), doc.size()) != ZQ::ZQ_S_OK) return nullptr;
  app.factory->SetCurrentSkinIndex(0);
  app.RegisterPlainControls();
  KrTest::TestOSWindow* window = app.OpenWindow(ZQ::RectT<LONG>(0, 0, o.width, o.height));
  if (windowOut) *windowOut = window;
  if (window->GetTestRootWindow()->SetTopControlByName(u"view") != ZQ::ZQ_S_OK) return nullptr;
  return window->GetRootWindow()->GetTopControl();
}

// Stripes of 30 pixels, 150 wide, down count * 30 pixels of content, in
// red, green and blue.
inline std::string Stripes(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "<SubControl Class=\"Content\" Name=\"stripe" + std::to_string(i) + "\" XPositionAbs=\"10\" YPositionAbs=\"" +
           std::to_string(i * 30) + "\" XSizeAbs=\"150\" YSizeAbs=\"30\"><Skin Name=\"s\" LookList=\"" +
           (i % 3 == 0 ? "llRed" : i % 3 == 1 ? "llGreen" : "llBlue") + "\"/></SubControl>";
  }
  return out;
}

}  // namespace ZQTest
