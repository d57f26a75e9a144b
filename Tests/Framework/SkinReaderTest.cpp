// The skin reader: small documents through a fresh factory, one behaviour
// per row, and the attribute readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControlBase/ControlFactory.h"

namespace {

using ZQ::LControlDescriptor;
using ZQ::LControlFactory;
using ZQ::RCPtr;
using ZQ::WString;

// A skin document: the root element, then an Application holding body.
std::string Doc(const std::string& body) {
  // The reader skips the root element itself, so the Application below it is the first element
  // that has an effect.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kelvra_Skin_Definitions><Application Name=\"App\">" +
         body + "</Application></Kelvra_Skin_Definitions>";
}

// Shared by many tests: one part filled by a colorizer and one cut from an image. The colorizer
// stands before the part that names it, and the count of two parts is what some rows of
// HostileDocuments expect.
const char kParts[] =
    "<Colorizers><Colorizer Name=\"red\" ColorType=\"SolidFill\" Color=\"0xFFFF0000\"/></Colorizers>"
    "<Parts><Part Name=\"fill\" Width=\"4\" Height=\"5\" ResizeType=\"Tile\" ColorizerName=\"red\"/>"
    "<Part Name=\"img\" Width=\"8\" Height=\"9\" ResizeType=\"Center\" ImageFile=\"Skin.PNG\" "
    "ImageLocX=\"1\" "
    "ImageLocY=\"2\"/></Parts>";

// Passes the length along, so the text needs no terminator. An empty document would pass 0, which
// ParseXML takes as a request to read up to the NUL.
ZQ::ZQRESULT Parse(LControlFactory& f, const std::string& doc) { return f.ParseXML(doc.data(), doc.size()); }

// The index is not checked here: a caller must know that it is below the child count.
RCPtr<LControlDescriptor> Child(const RCPtr<LControlDescriptor>& d, int i) {
  return *d->children.GetAtConstPtr(i);
}

// Gives the children in their stored order, which is what the sorting tests compare.
std::vector<std::string> ChildNames(const RCPtr<LControlDescriptor>& d) {
  std::vector<std::string> names;
  for (int i = 0; i < d->children.GetCount(); ++i) names.push_back(Child(d, i)->name.ToNarrow().GetString());
  return names;
}

// Values a control gets when the document says nothing: 16 by 40, placed relative to the client
// area and sized by itself, visible, enabled and clipped.
TEST(SkinDescriptors, DefaultsAndClones) {
  ZQ::LLayoutDescriptor layout;
  EXPECT_EQ(layout.XSizeAbs, 16);
  EXPECT_EQ(layout.YSizeAbs, 40);
  EXPECT_EQ(layout.xPositionReference, ZQ::kRefClient);
  EXPECT_EQ(layout.yPositionReference, ZQ::kRefClient);
  EXPECT_EQ(layout.xSizeReference, ZQ::kRefSelf);
  EXPECT_EQ(layout.ySizeReference, ZQ::kRefSelf);
  EXPECT_TRUE(layout.ClipToParent && layout.IsVisible && layout.enabled);

  RCPtr<LControlDescriptor> d(new LControlDescriptor(u"Framework.Button", u"b", nullptr));
  d->SetLayoutDescriptor(RCPtr<ZQ::LLayoutDescriptor>(new ZQ::LLayoutDescriptor()));
  d->AddChild(RCPtr<LControlDescriptor>(new LControlDescriptor(u"Framework.Label", u"l", d.Get())));
  // The clone is shallow: it has the same layout object and the same child objects as the
  // original. Code that wants to change the layout of one control only must clone the layout too,
  // as is done further down.
  RCPtr<LControlDescriptor> clone = d->Clone();
  clone->layout->Z_Order = 7;  // a shared layout: seen through the original
  EXPECT_EQ(d->layout->Z_Order, 7);
  EXPECT_EQ(Child(clone, 0).Get(), Child(d, 0).Get());
  // A layout clone is a copy of its own.
  RCPtr<ZQ::LLayoutDescriptor> own = d->layout->Clone();
  own->Z_Order = 1;
  EXPECT_EQ(d->layout->Z_Order, 7);
  EXPECT_EQ(own->XSizeAbs, 16);
  // The factories refuse a part with nothing to draw, an image part without a file or a colour
  // part without a colorizer, and return a null pointer that callers must test.
  EXPECT_FALSE(ZQ::LVisualPartDescriptor::CreateImagePart(u"p", WString(), 0, 0, 1, 1, 0, nullptr, 1.0f));
  EXPECT_FALSE(ZQ::LVisualPartDescriptor::CreateColorPart(u"p", 1, 1, 0, nullptr, 1.0f));
}

// One document runs through the chain of names: colorizer, part, look. A name that does not
// resolve leaves a gap further up: the orphan part is not made, and look "b", which uses it,
// exists without a client part.
TEST(SkinReader, ColorizersPartsAndLooks) {
  LControlFactory f;
  // Set before the parse, as the image paths take it up while parts are read. It is put in front
  // of the name as it stands, so it brings its own closing separator.
  f.SetSkinSourcePrefix(u"C:\\Skins\\");
  ASSERT_EQ(
      Parse(f,
            Doc(std::string(kParts) +
                "<Colorizers>"
                "<Colorizer Name=\"grad\" ColorType=\"LinearGradient\" Color=\"0xFF000000\" "
                "GradientEndColor=\"0xFFFFFFFF\" GradientStartX=\"1\" GradientStartY=\"2\" "
                "GradientEndX=\"3\" GradientEndY=\"4\"/>"
                "<Colorizer Name=\"half\" ColorType=\"RadialGradient\" Color=\"0xFF000000\" "
                "GradientEndColor=\"0xFFFFFFFF\" GradientStartX=\"1\" GradientStartY=\"2\" "
                "GradientEndX=\"3\"/></Colorizers>"
                "<Parts><Part Name=\"orphan\" Width=\"1\" Height=\"1\" ResizeType=\"Stretch\" "
                "ColorizerName=\"nowhere\"/></Parts>"
                "<Looks><Look Name=\"a\"><ClientPart Name=\"fill\" OffsetLeft=\"1\" OffsetTop=\"2\" "
                "OffsetRight=\"3\" OffsetBottom=\"4\"/>"
                "<NonClientParts><NonClientPart Name=\"img\" OffsetLeft=\"0\" OffsetBottom=\"6\" "
                "Width=\"5\" Height=\"0\"/></NonClientParts>"
                "<TextProperties TextLeftRel=\"0\" TextLeftAbs=\"4\" TextRightRel=\"1\" TextRightAbs=\"-4\" "
                "TextHAlign=\"0.5\" TextTopRel=\"0\" TextTopAbs=\"2\" TextBottomRel=\"1\" "
                "TextBottomAbs=\"-2\" TextVAlign=\"0.5\" TextForegroundPart=\"fill\"/></Look>"
                "<Look Name=\"b\"><ClientPart Name=\"orphan\" OffsetLeft=\"0\" OffsetTop=\"0\" "
                "OffsetRight=\"0\" OffsetBottom=\"0\"/></Look></Looks>")),
      ZQ::ZQ_S_OK);
  auto grad = f.FindColorizer(u"grad");
  ASSERT_TRUE(grad);
  EXPECT_EQ(grad->GetColorType(), ZQ::LColorizer::kLinearGradient);
  // Colours are written as 0xAARRGGBB and kept as fractions, so the FF of the red channel becomes
  // 1.0.
  EXPECT_EQ(grad->GetGradientEndColor().r, 1.0f);
  EXPECT_EQ(grad->GetGradientEndY(), 4.0f);
  auto half = f.FindColorizer(u"half");  // no GradientEndY: solid, no end colour, points kept
  ASSERT_TRUE(half);
  // A gradient needs its end colour and all four coordinates. With one of them absent the
  // colorizer is still made, as a solid one.
  EXPECT_EQ(half->GetColorType(), ZQ::LColorizer::kSolid);
  EXPECT_EQ(half->GetGradientEndColor().a, 0.0f);
  EXPECT_EQ(half->GetGradientEndX(), 3.0f);

  EXPECT_FALSE(f.FindPart(u"orphan"));  // undefined colorizer and no image: no part
  auto img = f.FindPart(u"img");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->imageFile, u"C:\\Skins\\skin.png");  // the file lower-cased behind the prefix
  EXPECT_EQ(img->resizeType, ZQ::LVisualPartDescriptor::kCenter);
  EXPECT_EQ(img->imageX, 1);
  // The part's Height also serves as the height of the piece cut from the image; the document
  // gives only the piece's position.
  EXPECT_EQ(img->imageHeight, 9);
  EXPECT_FALSE(img->colorizer);
  auto fill = f.FindPart(u"fill");
  ASSERT_TRUE(fill);
  EXPECT_TRUE(fill->imageFile.IsEmpty());
  EXPECT_EQ(fill->width, 4);
  // No attribute sets it in the document, so the part is drawn at full strength.
  EXPECT_EQ(fill->alphaModulation, 1.0f);

  auto a = f.FindLook(u"a");
  ASSERT_TRUE(a && a->clientPart);
  // Each offset attribute present sets one bit of the mask. All four are written here, which gives
  // 1 + 2 + 4 + 8 = 15.
  EXPECT_EQ(a->clientPart->edges, 15);
  EXPECT_EQ(a->clientPart->offsetBottom, 4);
  ASSERT_EQ(a->nonClientParts.GetCount(), 1);
  const auto& nc = *a->nonClientParts.GetAtConstPtr(0);
  // OffsetLeft is written as 0 and still counts, as an edge is set by the presence of its
  // attribute and not by its value. Sizes differ: Width 5 counts, while the written Height 0 is
  // treated as no height.
  EXPECT_EQ(nc->edges, ZQ::LDockedPart::kLeft | ZQ::LDockedPart::kBottom);
  EXPECT_TRUE(nc->hasWidth);
  EXPECT_FALSE(nc->hasHeight);
  EXPECT_TRUE(a->hasText);
  EXPECT_EQ(a->text.textRightAbs, -4);
  EXPECT_EQ(a->text.textVAlign, 0.5f);
  // The look refers to the same part object that the factory holds, not to a copy.
  EXPECT_EQ(a->textForegroundPart.Get(), fill.Get());
  auto b = f.FindLook(u"b");  // names the part that was never made
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->clientPart);
}

// A skin with one top-level control "top" holding the given content.
std::string SkinDoc(const std::string& topAttributes, const std::string& content,
                    const std::string& lists = "") {
  // Looks l0 and l1 come before the lists that use them, and these before the skin, so each name
  // is defined by the time it is looked up.
  return Doc(std::string(kParts) + "<Looks><Look Name=\"l0\"/><Look Name=\"l1\"/></Looks><LookLists>" +
             lists +
             "</LookLists><Skins><Skin Name=\"S\" FontName=\"Arial\" FontSize=\"9\" FontStyle=\"0\">"
             "<SubControl Class=\"Framework.Panel\" Name=\"top\" " +
             topAttributes + ">" + content + "</SubControl></Skin></Skins>");
}

RCPtr<LControlDescriptor> Top(const LControlFactory& f) {
  RCPtr<LControlDescriptor> root = f.GetSkin(0);
  // Null for a document without a skin or without controls, so a test can stop at an ASSERT and
  // not read past an empty list.
  if (!root || root->children.GetCount() == 0) return nullptr;
  return Child(root, 0);
}

// Shows that the reading of an attribute depends on where it stands and what it is for: top-level
// controls ignore some, positions and sizes treat the same word differently, and numbers are read
// as integer or float by field.
TEST(SkinReader, LayoutAttributes) {
  LControlFactory f;
  ASSERT_EQ(
      Parse(f, SkinDoc("IsVisible=\"False\" TabStop=\"3\" Z_Order=\"2\" ClipToParent=\"true\"",
                       "<SubControl Class=\"Framework.Label\" Name=\"c\" IsVisible=\"False\" TabStop=\"4\" "
                       "TextOverflowXType=\"Wrap\" TextOverflowYType=\"Wrap\" XSizeAbs=\"12.7\" "
                       "XSizeRel=\"12.7\" YSizeToControl=\"Active Window\" XSizeToControl=\"other\" "
                       "XPositionToControl=\"Screen\" YPositionToControl=\"Self\" "
                       "XMinSizeToControl=\"Self\" XMaxSizeToControl=\"box\" XMaxSizeAbs=\"30\" "
                       "LayoutOrder=\"0x10\" YPositionAbs=\"-13\" YSizeAbs=\"99999999999\"/>")),
      ZQ::ZQ_S_OK);
  RCPtr<LControlDescriptor> root = f.GetSkin(0);
  ASSERT_TRUE(root);
  // The root descriptor stands for the Application element and carries its name; the name and the
  // font of the skin are kept in root->skin.
  EXPECT_EQ(root->className, u"Application");
  EXPECT_EQ(root->name, u"App");
  EXPECT_FALSE(root->layout);  // a skin root has no layout
  ASSERT_TRUE(root->skin);
  EXPECT_EQ(root->skin->fontName, u"Arial");
  EXPECT_EQ(root->skin->fontSize, 9.0f);
  EXPECT_EQ(root->skin->fontStyle, 0);

  RCPtr<LControlDescriptor> top = Top(f);
  ASSERT_TRUE(top && top->layout);
  // The document says False here and 3 for TabStop, yet both keep their defaults. Z_Order on the
  // same element is read.
  EXPECT_TRUE(top->layout->IsVisible);  // not read on a top-level control
  EXPECT_EQ(top->layout->TabStop, 0);
  EXPECT_EQ(top->layout->Z_Order, 2);
  EXPECT_FALSE(top->layout->ClipToParent);  // only "True" is true
  EXPECT_EQ(top->parent, root.Get());

  ASSERT_EQ(top->children.GetCount(), 1);
  // The pointer returned by Child is gone after this statement. The reference stays valid because
  // the tree held by top keeps the child, and the child its layout.
  const auto& l = *Child(top, 0)->layout;
  EXPECT_FALSE(l.IsVisible);
  EXPECT_EQ(l.TabStop, 4);
  EXPECT_EQ(l.textOverflowX, ZQ::kOverflowWrap);
  EXPECT_EQ(l.textOverflowY, ZQ::kOverflowClip);  // "Wrap" is no Y overflow
  // The same text, 12.7, stands in two attributes: the absolute size drops the fraction, the
  // relative one keeps it.
  EXPECT_EQ(l.XSizeAbs, 12);                      // read as an integer
  EXPECT_FLOAT_EQ(l.XSizeRel, 12.7f);
  // "Active Window" is one of the words with a meaning of its own. A word that is not, such as
  // "other", is kept as the name of a control and looked for under that name.
  EXPECT_EQ(l.ySizeReference, ZQ::kRefClient);
  EXPECT_EQ(l.xSizeReference, ZQ::kRefSizeNamed);
  EXPECT_EQ(l.xSizeControl, u"other");
  // For a position, "Screen" ends up as the parent reference.
  EXPECT_EQ(l.xPositionReference, ZQ::kRefParent);
  EXPECT_EQ(l.yPositionReference, ZQ::kRefPositionNamed);  // "Self" names a control for a position
  EXPECT_EQ(l.yPositionControl, u"Self");
  // "Self" as a minimum size means no other control is involved, so the flag stays off. "box" is a
  // name and switches the maximum's flag on.
  EXPECT_FALSE(l.xMinSizeToControl);
  EXPECT_TRUE(l.xMaxSizeToControl);
  EXPECT_EQ(l.xMaxSizeControl, u"box");
  EXPECT_EQ(l.XMaxSizeAbs, 30);
  EXPECT_EQ(l.LayoutOrder, 16);  // an int attribute: hex
  EXPECT_EQ(l.YPositionAbs, -13);
  EXPECT_EQ(l.YSizeAbs, 2147483647);  // saturated, not wrapped
}

TEST(SkinReader, LookLists) {
  LControlFactory f;
  // The first list has two slots and four entries, of which only the first can be used. The others
  // point past the end, before the start, or at a look that does not exist. The later lists try a
  // repeated name and the limits of NumLooks.
  const std::string lists =
      "<LookList Name=\"two\" NumLooks=\"2\"><Look Name=\"l0\" Index=\"0\"/><Look Name=\"l1\" Index=\"2\"/>"
      "<Look Name=\"l1\" Index=\"-1\"/><Look Name=\"missing\" Index=\"1\"/></LookList>"
      "<LookList Name=\"two\" NumLooks=\"5\"><Look Name=\"l1\" Index=\"1\"/></LookList>"
      "<LookList Name=\"negative\" NumLooks=\"-1\"/><LookList Name=\"huge\" NumLooks=\"1000000000\"/>"
      "<LookList Name=\"most\" NumLooks=\"256\"/>";
  ASSERT_EQ(
      Parse(f, SkinDoc("",
                       "<Skin Name=\"own\" LookList=\"two\"/>"
                       "<LookList Name=\"two\" NumLooks=\"1\"><Look Name=\"l1\" Index=\"0\"/></LookList>",
                       lists)),
      ZQ::ZQ_S_OK);
  auto two = f.FindLookList(u"two");
  ASSERT_TRUE(two);
  // The second "two" asks for 5 slots and offers l1 for slot 1. Neither takes effect: the count
  // stays 2 and slot 1 stays empty.
  ASSERT_EQ(two->GetCount(), 2);  // the first definition
  // Checked after the whole document was read, so this also proves that the entry for slot 0
  // inside the control did not replace l0 with l1.
  EXPECT_EQ(two->GetAtConstPtr(0)->Get(), f.FindLook(u"l0").Get());
  EXPECT_FALSE(*two->GetAtConstPtr(1));  // Index = NumLooks, a negative Index and an undefined look: nothing
  // A count outside the allowed range makes no list at all, not a shortened one. 256 is still
  // accepted, with all its slots present and empty.
  EXPECT_FALSE(f.FindLookList(u"negative"));
  EXPECT_FALSE(f.FindLookList(u"huge"));
  ASSERT_TRUE(f.FindLookList(u"most"));
  EXPECT_EQ(f.FindLookList(u"most")->GetCount(), 256);

  // The name written again inside the control: the first list becomes the
  // control's, and its entries are ignored.
  RCPtr<LControlDescriptor> top = Top(f);
  ASSERT_TRUE(top && top->skin);
  EXPECT_EQ(top->skin->name, u"own");
  // The control's skin shares the factory's list object, so a change to one would be seen through
  // the other.
  EXPECT_EQ(top->skin->lookList.Get(), two.Get());
  EXPECT_FALSE(*two->GetAtConstPtr(1));
}

// The same three controls are placed twice, inside a panel and directly in the skin. The panel's
// children come out as 0, 1, 2, while the skin's top level keeps the order 2, 0, 1 in which they
// were written.
TEST(SkinReader, LayoutOrderSortsInsideAControlOnly) {
  LControlFactory f;
  const std::string three =
      "<SubControl Class=\"Framework.Label\" Name=\"c2\" LayoutOrder=\"2\"/>"
      "<SubControl Class=\"Framework.Label\" Name=\"c0\" LayoutOrder=\"0\"/>"
      "<SubControl Class=\"Framework.Label\" Name=\"c1\" LayoutOrder=\"1\"/>";
  ASSERT_EQ(Parse(f, Doc("<Skins><Skin Name=\"S\"><SubControl Class=\"Framework.Panel\" Name=\"p\">" + three +
                         "</SubControl>" + three + "</Skin></Skins>")),
            ZQ::ZQ_S_OK);
  RCPtr<LControlDescriptor> root = f.GetSkin(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"p", "c2", "c0", "c1"}));
  EXPECT_EQ(ChildNames(Child(root, 0)), (std::vector<std::string>{"c0", "c1", "c2"}));

  // Many equal orders keep the document's order (a stable sort).
  std::string many;
  std::vector<std::string> expected;
  // Orders alternate between 0 and 1 over 40 controls. The number matters: many implementations of
  // std::sort handle short ranges by insertion and look stable there, so a handful of elements
  // would prove little.
  for (int i = 0; i < 40; ++i) {
    many += "<SubControl Class=\"Framework.Label\" Name=\"n" + std::to_string(i) + "\" LayoutOrder=\"" +
            std::to_string(i % 2) + "\"/>";
  }
  // Even numbers carry order 0 and come first, then the odd ones with order 1, each group still
  // rising as it was written.
  for (int i = 0; i < 40; i += 2) expected.push_back("n" + std::to_string(i));
  for (int i = 1; i < 40; i += 2) expected.push_back("n" + std::to_string(i));
  LControlFactory g;
  ASSERT_EQ(Parse(g, SkinDoc("", many)), ZQ::ZQ_S_OK);
  EXPECT_EQ(ChildNames(Top(g)), expected);
}

// A Skin element inside a control takes the font attributes of the SubControl read last before it,
// not those of the control that encloses it. What the last one did not write counts as absent,
// even if the enclosing control did write it.
TEST(SkinReader, FontsOfControlSkins) {
  LControlFactory f;
  ASSERT_EQ(
      Parse(f, SkinDoc("FontName=\"Tahoma\" FontSize=\"11\" FontStyle=\"1\" FontSizeIsRelative=\"True\"",
                       "<SubControl Class=\"Framework.Label\" Name=\"c\" FontName=\"Courier\" "
                       "FontInheritsFromParent=\"True\" FontSizeIsRelative=\"True\"/>"
                       "<Skin Name=\"late\"/>"
                       "<SubControl Class=\"Framework.Label\" Name=\"d\" FontName=\"Verdana\" "
                       "FontSize=\"7\" FontStyle=\"0x2\"><Skin Name=\"own\"/></SubControl>")),
      ZQ::ZQ_S_OK);
  RCPtr<LControlDescriptor> top = Top(f);
  ASSERT_TRUE(top && top->skin);
  // The Skin after the child takes the child's font, not the control's own.
  EXPECT_EQ(top->skin->fontName, u"Courier");
  EXPECT_TRUE(top->skin->FontInheritsFromParent);
  // The child asks for a relative size but gives none, so the flag is dropped. The 11 and the
  // style 1 of the enclosing control are not used either: size 0 and style -1 are the values for
  // "not given".
  EXPECT_FALSE(top->skin->FontSizeIsRelative);  // no FontSize: not relative
  EXPECT_EQ(top->skin->fontSize, 0.0f);
  EXPECT_EQ(top->skin->fontStyle, -1);
  RCPtr<LControlDescriptor> d = Child(top, 1);
  // Here the Skin follows its own control's start tag directly, so the font is the one written on
  // that control; the style 0x2 is read as hex.
  ASSERT_TRUE(d->skin);
  EXPECT_EQ(d->skin->fontName, u"Verdana");
  EXPECT_EQ(d->skin->fontSize, 7.0f);
  EXPECT_EQ(d->skin->fontStyle, 2);
  EXPECT_FALSE(d->skin->lookList);
  // Font attributes alone make no skin: "c" has them but holds no Skin element, so its pointer is
  // null.
  EXPECT_FALSE(Child(top, 0)->skin);
}

// Expat hands over character data in several pieces, splitting for instance at an entity or a line
// break. The reader has to join them until the closing tag, or only a part such as "one" would be
// kept.
TEST(SkinReader, CreateParametersKeepTheWholeText) {
  LControlFactory f;
  ASSERT_EQ(Parse(f, SkinDoc("",
                             "<CreateParamList><CreateParam ID=\"A\">one&amp;two\nthree</CreateParam>"
                             "<CreateParam ID=\"Empty\"></CreateParam><CreateParam>lost</CreateParam>"
                             "</CreateParamList>")),
            ZQ::ZQ_S_OK);
  RCPtr<LControlDescriptor> top = Top(f);
  ASSERT_TRUE(top && top->createParams);
  WString text;
  ASSERT_TRUE(top->createParams->GetString(u"A", text));
  EXPECT_EQ(text, u"one&two\nthree");
  // A parameter with empty text is not stored, and one without an ID is dropped, so of the three
  // only "A" is counted.
  EXPECT_FALSE(top->createParams->GetString(u"Empty", text));
  EXPECT_EQ(top->createParams->GetCount(), 1);
}

TEST(SkinReader, RootElementIsSkippedAndLoadsAccumulate) {
  LControlFactory f;
  // The root is itself a Skin: it is not read, so the SubControl lies outside a skin.
  ASSERT_EQ(Parse(f, "<Skin Name=\"R\"><SubControl Class=\"C\" Name=\"n\"/></Skin>"), ZQ::ZQ_S_OK);
  EXPECT_EQ(f.GetSkinCount(), 0);
  // The same factory parses again and keeps what it has: each document adds its skins and
  // definitions to those of the ones before.
  ASSERT_EQ(Parse(f, SkinDoc("", "")), ZQ::ZQ_S_OK);
  ASSERT_EQ(Parse(f, Doc("<Colorizers><Colorizer Name=\"red\" ColorType=\"SolidFill\" Color=\"0xFF00FF00\"/>"
                         "</Colorizers><Skins><Skin Name=\"Second\"/></Skins>")),
            ZQ::ZQ_S_OK);
  // One skin from each of the last two documents; the first document added none.
  EXPECT_EQ(f.GetSkinCount(), 2);
  // The later document defines "red" as 0xFF00FF00, whose red channel is 0. A value of 1.0
  // therefore means that the earlier colour is still in place.
  EXPECT_EQ(f.FindColorizer(u"red")->GetColor().r, 1.0f);  // the first definition stays
  EXPECT_EQ(f.GetSkin(1)->skin->name, u"Second");
}

// The readers are static and work on a plain attribute set, so they can be tested without a
// document.
TEST(SkinReader, IntegerAndBoolReaders) {
  // Hex is recognised by a lower-case 0x only and takes at most four digits: 0x12345 stops at
  // 0x1234 and 0xFFFFFFFF at 0xFFFF, or 65535. With a capital X the text is read as decimal, which
  // ends at the X and gives 0. Decimal text may have leading blanks and trailing letters, and is
  // held at the limits of 32 bits.
  struct Row {
    const char16_t* text;
    int32_t value;
  } rows[] = {{u"0x00ff", 255},
              {u"0X10", 0},
              {u"-13", -13},
              {u"12abc", 12},
              {u"0x", 0},
              {u"0x12345", 0x1234},
              {u"0xFFFFFFFF", 0xFFFF},
              {u"  42", 42},
              {u"99999999999", 2147483647},
              {u"-99999999999", -2147483647 - 1}};
  for (const Row& r : rows) {
    LControlFactory::AttributeSet set{{WString(u"V"), WString(r.text)}};
    // A value that no row expects, so a reader that reports success without writing the output is
    // caught.
    int32_t out = -7;
    EXPECT_TRUE(LControlFactory::GetIntAttribute(set, u"V", out));
    EXPECT_EQ(out, r.value) << WString(r.text).ToNarrow().GetString();
  }
  // The names "T" and "t" live side by side, as attribute names are compared with their case.
  LControlFactory::AttributeSet set{{WString(u"T"), WString(u"True")},
                                    {WString(u"t"), WString(u"true")},
                                    {WString(u"N"), WString(u"nan")},
                                    {WString(u"B"), WString(u"1e300")},
                                    {WString(u"W"), WString(u"0x10")}};
  bool b = false;
  EXPECT_TRUE(LControlFactory::GetBoolAttribute(set, u"T", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(LControlFactory::GetBoolAttribute(set, u"t", b));
  EXPECT_FALSE(b);
  b = true;
  // For an absent attribute the readers return false and leave the output alone. That lets a
  // caller put the default in the variable first and ignore the result.
  EXPECT_FALSE(LControlFactory::GetBoolAttribute(set, u"absent", b));
  EXPECT_TRUE(b);
  float v = 5.0f;
  EXPECT_FALSE(LControlFactory::GetFloatAttribute(set, u"absent", v));
  EXPECT_EQ(v, 5.0f);
  // Text that is no usable number still counts as present: "nan" is stored as 0, and 1e300, too
  // large for a float, becomes the largest finite one. Layout arithmetic thus gets no NaN or
  // infinity from here.
  EXPECT_TRUE(LControlFactory::GetFloatAttribute(set, u"N", v));
  EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(LControlFactory::GetFloatAttribute(set, u"B", v));
  EXPECT_EQ(v, 3.40282347e38f);
  int32_t w = 0;
  EXPECT_TRUE(LControlFactory::GetWideIntAttribute(set, u"W", w));
  EXPECT_EQ(w, 0);  // the wide reading has no hex form
  WString text(u"kept");
  EXPECT_FALSE(LControlFactory::GetAttribute(set, u"absent", text));
  EXPECT_EQ(text, u"kept");
}

TEST(SkinReader, RepeatedAttributeIsMalformed) {
  // Expat refuses a repeated attribute as malformed: the element is never
  // delivered, and the parse fails.
  LControlFactory f;
  EXPECT_EQ(Parse(f, Doc("<Colorizers><Colorizer Name=\"a\" Name=\"b\" ColorType=\"SolidFill\" "
                         "Color=\"0xFF000000\"/></Colorizers>")),
            ZQ::ZQ_E_FAIL);
  // Not even the first of the two names is used.
  EXPECT_EQ(f.GetColorizerCount(), 0u);
}

// Hostile documents: each ends without a crash or a leak (the suite runs
// under AddressSanitizer) and with the result and state given.
TEST(SkinReader, HostileDocuments) {
  // States for each document the result code and what remains in the factory. Both are needed, as
  // a failed parse does not undo what was read before the failure.
  struct Row {
    const char* what;
    std::string doc;
    ZQ::ZQRESULT result;
    int skins;        // skins read
    int topChildren;  // children of the first skin root, -1: no skin
    size_t parts;     // parts defined
  };
  // Each entity repeats the one before it ten times. "a" has 10 characters, "b" 100, and so on up
  // to 10^8 for "h"; ten of those would make 10^9 characters from a document of about a kilobyte.
  // The parse must fail before that, with the skin and its control already read.
  const std::string nested =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
      "<r><Application Name=\"A\"><Skins><Skin Name=\"S\"><SubControl Class=\"C\" Name=\"n\">"
      "<CreateParamList><CreateParam ID=\"x\">&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;</CreateParam></CreateParamList>"
      "</SubControl></Skin></Skins></Application></r>";
  // In the row of image paths only "ok" becomes a part: "..x.png" merely begins with two dots,
  // while "a/../../b.png" enters one folder and climbs two. A refused image means no part at all.
  // A SubControl outside a Skin is dropped with its content, so the Skin inside it is not counted.
  // A Skin without a Name, however, is read like another.
  const Row rows[] = {
      {"not XML", "just text", ZQ::ZQ_E_FAIL, 0, -1, 0},
      {"cut short", Doc("<Skins><Skin Name=\"S\"><SubControl Class=\"C\" Name=\"n\">"), ZQ::ZQ_E_FAIL, 1, 1,
       0},
      {"SubControl outside a Skin, with content",
       Doc("<Skins><SubControl Class=\"C\" Name=\"n\"><Skin Name=\"inner\"/><SubControl Class=\"C\" "
           "Name=\"m\"/>"
           "</SubControl></Skins>"),
       ZQ::ZQ_S_OK, 0, -1, 0},
      {"Skin without Name", Doc("<Skins><Skin><SubControl Class=\"C\" Name=\"n\"/></Skin></Skins>"),
       ZQ::ZQ_S_OK, 1, 1, 0},
      {"look elements with no look",
       Doc(std::string(kParts) +
           "<Looks><ClientPart Name=\"fill\" OffsetLeft=\"0\" OffsetTop=\"0\" OffsetRight=\"0\" "
           "OffsetBottom=\"0\"/><NonClientPart Name=\"fill\"/><TextProperties/></Looks>"),
       ZQ::ZQ_S_OK, 0, -1, 2},
      {"SubControl without Class: the exception ends the parse, what was read stays",
       Doc(std::string(kParts) +
           "<Skins><Skin Name=\"S\"><SubControl Class=\"C\" Name=\"a\"/><SubControl Name=\"b\"/>"
           "<SubControl Class=\"C\" Name=\"c\"/></Skin></Skins>"),
       ZQ::ZQ_E_FAIL, 1, 1, 2},
      {"image paths leaving the folder",
       Doc("<Parts><Part Name=\"up\" Width=\"1\" Height=\"1\" ResizeType=\"Tile\" "
           "ImageFile=\"..\\secret.png\" "
           "ImageLocX=\"0\" ImageLocY=\"0\"/><Part Name=\"mid\" Width=\"1\" Height=\"1\" ResizeType=\"Tile\" "
           "ImageFile=\"a/../../b.png\" ImageLocX=\"0\" ImageLocY=\"0\"/><Part Name=\"abs\" Width=\"1\" "
           "Height=\"1\" ResizeType=\"Tile\" ImageFile=\"/etc/passwd\" ImageLocX=\"0\" ImageLocY=\"0\"/>"
           "<Part Name=\"drive\" Width=\"1\" Height=\"1\" ResizeType=\"Tile\" ImageFile=\"C:\\x.png\" "
           "ImageLocX=\"0\" ImageLocY=\"0\"/><Part Name=\"ok\" Width=\"1\" Height=\"1\" ResizeType=\"Tile\" "
           "ImageFile=\"sub\\..x.png\" ImageLocX=\"0\" ImageLocY=\"0\"/></Parts>"),
       ZQ::ZQ_S_OK, 0, -1, 1},
      {"nested entity expansion", nested, ZQ::ZQ_E_FAIL, 1, 1, 0},
  };
  for (const Row& r : rows) {
    // Loads add up in a factory, so each row needs a new one for its counts to hold.
    LControlFactory f;
    f.SetSkinSourcePrefix(u"C:\\Skins\\");
    EXPECT_EQ(Parse(f, r.doc), r.result) << r.what;
    EXPECT_EQ(f.GetSkinCount(), r.skins) << r.what;
    // -1 marks rows in which no skin is expected, so there is no root whose children could be
    // counted.
    if (r.topChildren >= 0 && f.GetSkin(0)) {
      EXPECT_EQ(f.GetSkin(0)->children.GetCount(), r.topChildren) << r.what;
    }
    EXPECT_EQ(f.GetPartCount(), r.parts) << r.what;
  }
  // Nesting beyond the limit is cut there, the rest of the document read.
  {
    std::string deep;
    // Far more levels than kMaxNesting, so a reader that recursed without a limit, or a tree freed
    // level by level, would be put under strain. The control after the closing tags shows that the
    // reader still keeps track of which element each of them ends.
    for (int i = 0; i < 20000; ++i) deep += "<SubControl Class=\"C\" Name=\"n\">";
    for (int i = 0; i < 20000; ++i) deep += "</SubControl>";
    LControlFactory f;
    ASSERT_EQ(Parse(f, Doc("<Skins><Skin Name=\"S\">" + deep +
                           "<SubControl Class=\"C\" Name=\"after\"/>"
                           "</Skin></Skins>")),
              ZQ::ZQ_S_OK);
    RCPtr<LControlDescriptor> root = f.GetSkin(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"n", "after"}));
    int depth = 0;
    // Follows the first child down and counts the steps. The control it starts from is a level
    // too, which is why 1 is added: a single control without children gives depth 0 and one level.
    for (RCPtr<LControlDescriptor> d = Child(root, 0); d->children.GetCount() > 0; d = Child(d, 0)) ++depth;
    EXPECT_EQ(depth + 1, LControlFactory::kMaxNesting);
  }
  // An empty buffer is an empty document; strlen never runs on it.
  LControlFactory f;
  // Deliberately without a terminator: a length search on it would run past the array, which
  // AddressSanitizer reports.
  static const char nothing[1] = {'x'};
  EXPECT_EQ(f.ParseXML("<r/>", 0), ZQ::ZQ_S_OK);  // length 0: NUL-terminated text
  EXPECT_EQ(f.ParseXML(nullptr, 0), ZQ::ZQ_E_INVALIDARG);
  // An empty text is valid input but not a valid document, so it fails in the parser, whereas a
  // null pointer is turned away as an argument error.
  EXPECT_EQ(f.ParseXML("", 0), ZQ::ZQ_E_FAIL);
  // 2^31 is one more than the largest int. The refusal must come before the first read, as the
  // array really holds a single byte.
  EXPECT_EQ(f.ParseXML(nothing, size_t(1) << 31), ZQ::ZQ_E_OUTOFMEMORY);  // never read: refused by size
  // A mask leaving the folder: the part stays, without its mask.
  LControlFactory m;
  m.SetSkinSourcePrefix(u"C:\\Skins\\");
  // Both parts have a colorizer and can be drawn without a mask. This is why a refused mask path
  // costs only the mask, while a refused image path costs the whole part.
  ASSERT_EQ(
      Parse(m, Doc(std::string(kParts) +
                   "<Parts><Part Name=\"masked\" Width=\"3\" Height=\"4\" ResizeType=\"Tile\" "
                   "ColorizerName=\"red\" ColorizerMaskFile=\"..\\Mask.png\" MaskLocX=\"1\" MaskLocY=\"2\"/>"
                   "<Part Name=\"inside\" Width=\"3\" Height=\"4\" ResizeType=\"Tile\" "
                   "ColorizerName=\"red\" ColorizerMaskFile=\"Mask.png\" MaskLocX=\"1\" MaskLocY=\"2\"/>"
                   "</Parts>")),
      ZQ::ZQ_S_OK);
  ASSERT_TRUE(m.FindPart(u"masked"));
  EXPECT_TRUE(m.FindPart(u"masked")->maskFile.IsEmpty());
  ASSERT_TRUE(m.FindPart(u"inside"));
  EXPECT_EQ(m.FindPart(u"inside")->maskFile, u"C:\\Skins\\Mask.png");  // as written, not lower-cased
  // As with images, the height comes from the part's own Height; the document gives only the
  // mask's position.
  EXPECT_EQ(m.FindPart(u"inside")->maskHeight, 4);
  // "::" names are resource names, not paths: not refused.
  LControlFactory g;
  g.SetSkinSourcePrefix(u"::");
  ASSERT_EQ(Parse(g, Doc("<Parts><Part Name=\"r\" Width=\"1\" Height=\"1\" ResizeType=\"Tile\" "
                         "ImageFile=\"..\\Logo.png\" ImageLocX=\"0\" ImageLocY=\"0\"/></Parts>")),
            ZQ::ZQ_S_OK);
  ASSERT_TRUE(g.FindPart(u"r"));
  // The dots are kept as part of the name, and the lower-casing of image files still applies
  // behind this prefix.
  EXPECT_EQ(g.FindPart(u"r")->imageFile, u"::..\\logo.png");
}

}  // namespace
