// Looks and visual parts: laying a look out for a size, drawing its parts
// through the recording renderer, and the colour a part or a look shows at
// a point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControlBase/Look.h"
#include "ControlBase/VisualPart.h"
#include "RecordingRenderer.h"
#include "TestApplication.h"
#include "ThrownMessage.h"
#include "Utilities/Graphics/Font.h"

namespace {


using ZQ::LColorizer;
using ZQ::LDockedPart;
using ZQ::LLook;
using ZQ::LLookDescriptor;
using ZQ::LVisualPart;
using ZQ::LVisualPartDescriptor;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;

// The same colour fills both colour slots and the four numbers after it stay 0, so a case states
// one colour and nothing else.
RCPtr<LColorizer> Solid(const LColor& c) {
  return RCPtr<LColorizer>(new LColorizer(u"c", LColorizer::kSolid, c, c, 0, 0, 0, 0));
}

// The modulation multiplies the colour's alpha when the part is drawn or sampled; the default of 1
// leaves that alpha as it is.
RCPtr<LVisualPartDescriptor> ColourPart(int w, int h, int resize, const LColor& c, float modulation = 1.0f) {
  return LVisualPartDescriptor::CreateColorPart(u"p", w, h, resize, Solid(c), modulation);
}

// The offsets are signed along the look's axes, so an inset from the right or bottom edge is
// negative. With a right offset of -2, a part 10 wide docked right in a look 100 wide starts at
// 100 - 10 - 2 = 88.
RCPtr<LDockedPart> Docked(const RCPtr<LVisualPartDescriptor>& part, int edges, int l, int t, int r, int b) {
  RCPtr<LDockedPart> d(new LDockedPart());
  d->part = part;
  d->edges = edges;
  d->offsetLeft = l;
  d->offsetTop = t;
  d->offsetRight = r;
  d->offsetBottom = b;
  return d;
}

// A width x height bitmap, transparent but for the opaque pixels given.
RCPtr<ZQ::LBitmap> Image(int w, int h, const std::vector<std::pair<PointT<int>, uint32_t>>& pixels) {
  RCPtr<ZQ::LBitmap> b = ZQ::LBitmap::CreateFilledBitmap(w, h, LColor(0, 0, 0, 0));
  // The pixels are written through this lock object. It is a local, so it is destroyed when the
  // function returns and the caller gets just the bitmap.
  RCPtr<ZQ::LBitmapData> data(new ZQ::LBitmapData(b, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeWrite));
  // The value is 0xAARRGGBB and is stored as given, so a half transparent pixel such as 0x800000FF
  // works too. Positions count from 0 and must lie inside w x h.
  for (const auto& [p, argb] : pixels) *data->GetPixelAddress(p.x, p.y) = static_cast<ZQ::Pixel32>(argb);
  return b;
}

// AddRect takes edges while RectT holds a size, hence the sums: {20, 20, 10, 10} is added as left
// 20, top 20, right 30, bottom 30.
ZQ::LRectList Dirty(const RectT<LONG>& r) {
  ZQ::LRectList list;
  list.AddRect({r.x, r.y, r.x + r.width, r.y + r.height});
  return list;
}

TEST(Look, LayoutOfClientAndNonClientParts) {
  RCPtr<LVisualPartDescriptor> fill = ColourPart(4, 4, LVisualPartDescriptor::kStretch, LColor(1, 0, 0, 1));
  RCPtr<LVisualPartDescriptor> square = ColourPart(10, 10, LVisualPartDescriptor::kStretch, LColor(0, 1, 0, 1));
  struct Case {
    const char* what;
    int32_t width;
    RCPtr<LDockedPart> client;
    RCPtr<LDockedPart> part;
    // Both are x, y, width, height in look coordinates, not edges.
    RectT<LONG> clientRect, partRect;
  };
  // The look is 40 high throughout. Insets of 4 leave a client area of 100 - 8 = 92 by 40 - 8 =
  // 32. A left offset of 120 is held at the width, 100, and the client width becomes 0 rather than
  // negative. Docking to left and right stretches the part from 3 to 97, so 94 wide. An axis
  // without a docked edge is centred: (40 - 10) / 2 = 15 down, and across (101 - 10) / 2 = 45.5,
  // cut to 45. The bottom offset of -1 gives 40 - 10 - 1 = 29.
  const Case cases[] = {
      {"client inset", 100, LDockedPart::CreateClientPart(fill, 4, 4, -4, -4), Docked(square, 4, 0, 0, -2, 0),
       {4, 4, 92, 32}, {88, 15, 10, 10}},
      {"client past the width", 100, LDockedPart::CreateClientPart(fill, 120, 0, 0, 0),
       Docked(square, LDockedPart::kLeft | LDockedPart::kRight, 3, 0, -3, 0), {100, 0, 0, 40}, {3, 15, 94, 10}},
      {"centred", 100, LDockedPart::CreateClientPart(fill, 0, 0, 0, 0), Docked(square, LDockedPart::kTop, 0, 2, 0, 0),
       {0, 0, 100, 40}, {45, 2, 10, 10}},
      {"centred, odd width truncates", 101, LDockedPart::CreateClientPart(fill, 0, 0, 0, 0),
       Docked(square, LDockedPart::kBottom, 0, 0, 0, -1), {0, 0, 101, 40}, {45, 29, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RCPtr<LLookDescriptor> d(new LLookDescriptor(u"look"));
    d->SetClientPart(c.client);
    // It is the sole non-client part, which is why its rectangle is read at index 0 below.
    d->nonClientParts.Add(c.part);
    RCPtr<LLook> look = LLook::Create(d, false);
    EXPECT_EQ(look->GetLayoutCount(), 0);  // a new look waits for its size
    look->SetSize(PointT<int32_t>(c.width, 40));
    // Setting the same size again must not lay the look out a second time; the count below stays
    // at 1.
    look->SetSize(PointT<int32_t>(c.width, 40));
    EXPECT_EQ(look->GetLayoutCount(), 1);
    EXPECT_EQ(look->GetClientRect(), c.clientRect);
    EXPECT_EQ(look->GetNonClientRects().at(0), c.partRect);
  }
  // A look without a client part has none (and no client rectangle inset).
  RCPtr<LLook> bare = LLook::Create(RCPtr<LLookDescriptor>(new LLookDescriptor(u"bare")), false);
  // With no client part to inset it, the client rectangle is the whole look.
  bare->SetSize(PointT<int32_t>(30, 20));
  EXPECT_EQ(bare->GetClientRect(), RectT<LONG>(0, 0, 30, 20));
  EXPECT_EQ(bare->GetColorAtPoint(PointT<int32_t>(5, 5)), LVisualPart::kTransparent);
  // The result is 1 when the look has no text object. The renderer is null here, so that case has
  // to be answered before the renderer is used.
  EXPECT_EQ(bare->DrawLabelText(nullptr, ZQ::LRectList(), PointT<double>()), 1);
  EXPECT_TRUE(bare->SetText(u"x"));
}

TEST(Look, DrawingParts) {
  ZQTest::LRecordingRenderer renderer;
  struct Case {
    const char* what;
    RCPtr<LVisualPartDescriptor> part;
    PointT<float> size;
    // Each string is the rectangle as x, y, width, height in the part's own coordinates, then the
    // colour as #AARRGGBB, then a flag.
    std::vector<std::string> calls;  // FillRect arguments
  };
  // Alpha 0.5 times modulation 0.5 is 0.25, and 0.25 * 255 = 63.75 rounds to 64, which is 0x40.
  // The centred part sits at (15 - 10) / 2 = 2.5, cut to 2, while a drawn size of 2.5 x 3.4 is
  // rounded to 3 x 3. So positions truncate and sizes round.
  const Case cases[] = {
      {"alpha times modulation", ColourPart(4, 4, LVisualPartDescriptor::kStretch, LColor(1, 0, 0, 0.5f), 0.5f),
       {20, 10}, {"{0,0,20,10} #40FF0000 true"}},
      {"modulation 0 draws nothing", ColourPart(4, 4, LVisualPartDescriptor::kTile, LColor(1, 0, 0, 1), 0.0f),
       {20, 10}, {}},
      {"a centre part keeps its size", ColourPart(10, 10, LVisualPartDescriptor::kCenter, LColor(0, 0, 1, 1)),
       {15, 15}, {"{2,2,10,10} #FF0000FF true"}},
      {"the size is rounded", ColourPart(1, 1, LVisualPartDescriptor::kStretch, LColor(0, 0, 0, 1)), {2.5f, 3.4f},
       {"{0,0,3,3} #FF000000 true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One renderer serves every case, so the calls of the case before have to go first.
    renderer.Clear();
    RCPtr<LVisualPart> part = ZQ::LookPart::BuildVisualPart(c.part);
    ASSERT_TRUE(part);
    // Draw reports 0 even when a modulation of 0 makes it draw nothing; that is not an error.
    EXPECT_EQ(part->Draw(&renderer, c.size), 0);
    std::vector<std::string> fills;
    // Other recorded calls are left out, so the cases depend on the fills and not on the state
    // calls around them.
    for (const ZQTest::RenderCall& call : renderer.Only({"FillRect"})) fills.push_back(call.args);
    EXPECT_EQ(fills, c.calls);
  }
  // Neither bitmap nor colorizer: a programming error of the skin.
  LVisualPart nothing(u"none", nullptr, 0, nullptr, PointT<int32_t>(4, 4), 1.0f, nullptr);
  // The whole message is compared, including the number at its end, so changing that number in
  // VisualPart fails this test.
  EXPECT_EQ(ZQTest::ThrownMessage<std::runtime_error>([&] { nothing.Draw(&renderer, PointT<float>(4, 4)); }),
            "Runtime Error : ZQ::LVisualPart::Draw : ControlBase\\VisualPart : Line 218");
  EXPECT_EQ(ZQTest::ThrownMessage<std::runtime_error>([&] { nothing.GetColorAtPoint(1, 1); }),
            "Runtime Error : ZQ::LVisualPart::GetColorAtPoint : ControlBase\\VisualPart : Line 91");
}

TEST(Look, PartsAreSharedPerDescriptor) {
  RCPtr<LVisualPartDescriptor> d = ColourPart(4, 4, LVisualPartDescriptor::kStretch, LColor(1, 0, 0, 1));
  {
    // The first call builds the part and stores it in the descriptor's cache; the second finds it
    // there and returns the same object.
    RCPtr<LVisualPart> a = ZQ::LookPart::BuildVisualPart(d);
    RCPtr<LVisualPart> b = ZQ::LookPart::BuildVisualPart(d);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_TRUE(d->cachedVisualPart);
    // The two handles above are not counted here. The one internal reference is the cache's own,
    // which does not keep the part alive once the outside handles are gone.
    EXPECT_EQ(a->GetInternalRefs(), 1);
  }
  // Gone with its last outside holder: the cache is empty again.
  EXPECT_FALSE(d->cachedVisualPart);
  // The part has also given up its hold on the descriptor, so d is the one reference left.
  EXPECT_EQ(d->GetRefCount(), 1);
  // An emptied cache does not stop a later build. The part made here is a temporary and is gone
  // again at the end of the check.
  EXPECT_TRUE(ZQ::LookPart::BuildVisualPart(d));
  d->cachedVisualPart = nullptr;
  // With neither a colorizer nor a bitmap the build gives null instead of a part, so callers have
  // to test the result before they use it.
  EXPECT_FALSE(ZQ::LookPart::BuildVisualPart(LVisualPartDescriptor::CreateColorPart(u"p", 1, 1, 0, nullptr, 1)));
}

TEST(Look, ColourAtPoints) {
  // The values are 0xAARRGGBB. The blue has alpha 0x80, so the strip's pixel is half transparent
  // and its alpha must come back unchanged.
  const uint32_t kRed = 0xFFFF0000, kBlue = 0x800000FF;
  RCPtr<ZQ::LBitmap> big = Image(20, 20, {{{3, 1}, kRed}});
  RCPtr<LVisualPart> stretched = LVisualPart::Create(u"s", big, LVisualPartDescriptor::kStretch, nullptr, 1, nullptr);
  RCPtr<ZQ::LBitmap> strip = Image(8, 2, {{{4, 0}, kBlue}});
  RCPtr<LVisualPart> tiled = LVisualPart::Create(u"t", strip, LVisualPartDescriptor::kTile, nullptr, 1, nullptr);
  RCPtr<LVisualPart> centred = LVisualPart::Create(u"c", strip, LVisualPartDescriptor::kCenter, nullptr, 1, nullptr);
  // A tile of size 0 x 0 has no column to wrap a point into, so the answer has to be transparent
  // without dividing by that size.
  RCPtr<LVisualPart> empty = ZQ::LookPart::MakeVisualPart(u"e", Solid(LColor(1, 1, 1, 1)), PointT<int32_t>(0, 0),
                                                          LVisualPartDescriptor::kTile, 1, nullptr);
  ASSERT_TRUE(stretched && tiled && centred && empty);
  struct Case {
    const char* what;
    // These are plain pointers into the handles above, which must stay in scope as long as the
    // table is used.
    const LVisualPart* part;
    // The point is in the coordinates of the drawn size, which can differ from the part's own
    // size.
    PointT<float> point, drawn;
    uint32_t expected;
  };
  // Points are rounded first: (2.6, 0.6) is pixel (3, 1). Drawn at half size, each point covers a
  // 2 x 2 block, so (1, 0) covers columns 2 to 3 and rows 0 to 1 and finds the red pixel, while
  // (0, 0) does not. At double size 6.5 / 2 and 2.5 / 2 fall in pixel (3, 1). Tiled, 19.6 becomes
  // 20 and 20 mod 8 = 4. Centred, the 8 x 2 strip starts at (4, 3), so (8, 3) samples (4, 0) and
  // (1, 4) lies left of it.
  const Case cases[] = {
      {"own size, left of it", stretched.Get(), {-1, 0}, {20, 20}, LVisualPart::kTransparent},
      {"own size, at the width", stretched.Get(), {20, 0}, {20, 20}, LVisualPart::kTransparent},
      {"own size, at the pixel", stretched.Get(), {2.6f, 0.6f}, {20, 20}, kRed},
      {"shrunk: the block's first opaque pixel", stretched.Get(), {1, 0}, {10, 10}, kRed},
      {"shrunk: a transparent block", stretched.Get(), {0, 0}, {10, 10}, 0x00000000},
      {"enlarged", stretched.Get(), {6.5f, 2.5f}, {40, 40}, kRed},
      {"outside the drawn size", stretched.Get(), {10, 0}, {10, 10}, LVisualPart::kTransparent},
      {"tiled column 4 at 19.6", tiled.Get(), {19.6f, 0}, {40, 2.5f}, kBlue},
      {"tiled column 5 at 20.6", tiled.Get(), {20.6f, 0}, {40, 2.5f}, 0x00000000},
      {"centred", centred.Get(), {8, 3}, {16, 8}, kBlue},  // sample (4, 0)
      {"centred, outside the part", centred.Get(), {1, 4}, {16, 8}, LVisualPart::kTransparent},
      {"a tiled part of no size", empty.Get(), {3, 3}, {10, 10}, LVisualPart::kTransparent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.part->GetColorAtPoint(c.point, c.drawn), c.expected);
  }
  // A solid colour part answers its colour with the modulated alpha.
  RCPtr<LVisualPart> solid =
      ZQ::LookPart::MakeVisualPart(u"s", Solid(LColor(0, 1, 0, 1)), PointT<int32_t>(2, 2), 0, 0.5f, nullptr);
  // Alpha 1 times 0.5 is 127.5 of 255, rounded up to 128 = 0x80.
  EXPECT_EQ(solid->GetColorAtPoint(1, 1), 0x8000FF00u);

  // A look: an opaque non-client part answers before the opaque client part.
  RCPtr<LLookDescriptor> d(new LLookDescriptor(u"look"));
  d->SetClientPart(LDockedPart::CreateClientPart(
      ColourPart(4, 4, LVisualPartDescriptor::kStretch, LColor(1, 1, 1, 1)), 0, 0, 0, 0));
  // The black part covers (0, 0) to (10, 10) on top of a white client part that fills the look, so
  // (5, 5) lies in both and (20, 20) just in the client part. The point (60, 20) is beyond the 50
  // wide look.
  d->nonClientParts.Add(Docked(ColourPart(10, 10, 0, LColor(0, 0, 0, 1)), LDockedPart::kLeft | LDockedPart::kTop, 0,
                               0, 0, 0));
  RCPtr<LLook> look = LLook::Create(d, false);
  look->SetSize(PointT<int32_t>(50, 50));
  EXPECT_EQ(look->GetColorAtPoint(PointT<int32_t>(5, 5)), 0xFF000000u);
  EXPECT_EQ(look->GetColorAtPoint(PointT<int32_t>(20, 20)), 0xFFFFFFFFu);
  EXPECT_EQ(look->GetColorAtPoint(PointT<int32_t>(60, 20)), LVisualPart::kTransparent);
}

TEST(Look, DrawsOnlyWhereDirtyAndInsideItsRegion) {
  ZQTest::LRecordingRenderer renderer;
  RCPtr<LLookDescriptor> d(new LLookDescriptor(u"look"));
  // Insets of 5 in a 50 x 50 look give the client rectangle {5, 5, 40, 40} that the clip check
  // below looks for.
  d->SetClientPart(LDockedPart::CreateClientPart(
      ColourPart(4, 4, LVisualPartDescriptor::kStretch, LColor(1, 0, 0, 1)), 5, 5, -5, -5));
  d->nonClientParts.Add(Docked(ColourPart(10, 10, 0, LColor(0, 0, 0, 1)), LDockedPart::kLeft | LDockedPart::kTop, 0,
                               0, 0, 0));
  RCPtr<LLook> look = LLook::Create(d, false);
  look->SetSize(PointT<int32_t>(50, 50));

  // A dirty rectangle over the client area only: the corner part is not
  // drawn, the client part once, clipped to the overlap.
  EXPECT_EQ(look->DrawNonClientParts(&renderer, Dirty(RectT<LONG>(20, 20, 10, 10))), 0);
  EXPECT_TRUE(renderer.Only({"FillRect"}).empty());
  EXPECT_EQ(look->DrawClientArea(&renderer, Dirty(RectT<LONG>(20, 20, 10, 10))), 0);
  std::vector<std::string> names;
  for (const ZQTest::RenderCall& call : renderer.Only({"PushClip", "FillRect", "PopState"}))
    names.push_back(call.name + " " + call.args);
  // The elements are read by index below, so a wrong count must end the test here.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].substr(0, 8), "PushClip");
  // The clip names both the part's rectangle and the dirty one. The fill itself still has the full
  // 40 x 40 size in the part's coordinates, so it is the clip that limits the output; it has to be
  // pushed before the fill and popped after it.
  EXPECT_NE(names[0].find("{5,5,40,40}"), std::string::npos);
  EXPECT_NE(names[0].find("{20,20,10,10}"), std::string::npos);
  EXPECT_EQ(names[1], "FillRect {0,0,40,40} #FFFF0000 true");

  // A paint region elsewhere: nothing of the look is drawn.
  renderer.Clear();
  // The region ends at (4, 4) and the dirty rectangle starts at (20, 20). The dirty rectangle does
  // touch the client part, so the empty result is due to the region alone.
  look->SetPaintRegion(Dirty(RectT<LONG>(0, 0, 4, 4)));
  look->DrawClientArea(&renderer, Dirty(RectT<LONG>(20, 20, 10, 10)));
  EXPECT_TRUE(renderer.Only({"FillRect"}).empty());
}

// A look with a text box inset 4 across and 2 down, centred both ways, and
// a foreground part.
RCPtr<LLookDescriptor> TextLook(const RCPtr<LVisualPartDescriptor>& foreground) {
  RCPtr<LLookDescriptor> d(new LLookDescriptor(u"label"));
  d->SetClientPart(LDockedPart::CreateClientPart(ColourPart(1, 1, 0, LColor(1, 1, 1, 1)), 0, 0, 0, 0));
  ZQ::LTextProperties t;
  // Each edge of the box is Rel times the look's size plus Abs. For a look of 100 x 40 the box
  // runs from 4 to 100 - 4 = 96 and from 2 to 40 - 2 = 38, so it is 92 x 36 at (4, 2). The left
  // and top Rel values are not set and count as 0.
  t.textLeftAbs = 4;
  t.textRightRel = 1;
  t.textRightAbs = -4;
  t.textHAlign = 0.5f;
  t.textTopAbs = 2;
  t.textBottomRel = 1;
  t.textBottomAbs = -2;
  t.textVAlign = 0.5f;
  d->SetTextProperties(t, foreground);
  return d;
}

// The label text through the test application's measurement renderer
// (every character 8 pixels wide, lines 16 high): where each line is drawn
// (the pen plus the renderer's origin, in look coordinates), in which
// colour, and inside which clip.
TEST(Look, LabelTextInItsBox) {
  KrTest::TestApplication app;
  RCPtr<ZQTest::LRecordingRenderer> renderer(new ZQTest::LRecordingRenderer());
  app.OpenWindow()->SetRenderer(renderer.Get());
  const RCPtr<ZQ::LFont> font = ZQ::LFont::GetFont(ZQ::WString(u"Liberation Sans"), 9.0f, 0);
  const RCPtr<LVisualPartDescriptor> ink = ColourPart(1, 1, 0, LColor(0, 0, 1, 1));

  RCPtr<LLook> look = LLook::Create(TextLook(ink), false);
  ASSERT_TRUE(look->GetText());
  look->SetSize(PointT<int32_t>(100, 40));
  EXPECT_EQ(look->GetText()->GetBoxWidth(), 92);
  EXPECT_EQ(look->GetText()->GetBoxHeight(), 36);
  EXPECT_EQ(look->GetTextOrigin(), PointT<int32_t>(4, 2));
  // SetText and SetFont return true when something changed and false when the value was already
  // set.
  EXPECT_TRUE(look->SetText(u"abc"));
  EXPECT_FALSE(look->SetText(u"abc"));
  EXPECT_TRUE(look->SetFont(font));
  // A second GetFont with the same arguments counts as the same font, so this is no change.
  EXPECT_FALSE(look->SetFont(ZQ::LFont::GetFont(ZQ::WString(u"Liberation Sans"), 9.0f, 0)));
  EXPECT_TRUE(look->SetFont(ZQ::LFont::GetFont(ZQ::WString(u"Liberation Sans"), 10.0f, 0)));
  EXPECT_TRUE(look->SetFont(font));

  KrTest::TestOSWindow* window = app.windows.back().get();
  auto drawn = [&](const PointT<double>& textOffset, const RectT<LONG>& dirty) {
    renderer->RenderStart(window->context);
    // Clearing after RenderStart leaves just the calls of this one draw in the list.
    renderer->Clear();
    EXPECT_EQ(look->DrawLabelText(renderer.Get(), Dirty(dirty), textOffset), 0);
    renderer->RenderFinish(window->context);
    std::vector<std::string> out;
    for (const ZQTest::RenderCall& call : renderer->Only({"DrawText"})) {
      // The arguments hold the pen as "(x,y)"; the three positions cut out the two numbers.
      const size_t open = call.args.find('('), comma = call.args.find(',', open), close = call.args.find(')');
      const int x = std::stoi(call.args.substr(open + 1, comma - open - 1)) + static_cast<int>(call.state.offset.x);
      const int y = std::stoi(call.args.substr(comma + 1, close - comma - 1)) + static_cast<int>(call.state.offset.y);
      // The clip is relative to the text box, not to the look. A dirty rectangle from x = 50 to
      // 100 starts at 50 - 4 = 46 and ends at the box's width, 92, which leaves 46.
      const RectT<LONG> clip = call.state.clip.ToLong();
      // The first word of the arguments is the text's length, 3 for "abc", and the colour is the
      // "#" with its eight hex digits, nine characters.
      out.push_back(call.args.substr(0, call.args.find(' ')) + " at " + std::to_string(x) + "," + std::to_string(y) +
                    " " + call.args.substr(call.args.find('#'), 9) + " clip " + std::to_string(clip.x) + "," +
                    std::to_string(clip.y) + "," + std::to_string(clip.width) + "x" + std::to_string(clip.height));
    }
    return out;
  };
  // 24 wide in a 92 x 36 box at (4, 2): (92 - 24) / 2 = 34 and (36 - 16) / 2
  // = 10 into the box; clipped to the box (text box coordinates).
  EXPECT_EQ(drawn({0, 0}, RectT<LONG>(0, 0, 100, 40)), (std::vector<std::string>{"3 at 38,12 #FF0000FF clip 0,0,92x36"}));
  // The text offset moves the pen back; a dirty rectangle narrows the clip.
  EXPECT_EQ(drawn({5, 3}, RectT<LONG>(50, 0, 50, 40)), (std::vector<std::string>{"3 at 33,9 #FF0000FF clip 46,0,46x36"}));
  // Dirty only outside the text box (the look's top rows): nothing.
  EXPECT_TRUE(drawn({0, 0}, RectT<LONG>(0, 0, 100, 2)).empty());

  // Wrapping on: the words go on lines of their own at the box width.
  RCPtr<LLook> wrapped = LLook::Create(TextLook(ink), true);
  // The box is 60 - 8 = 52 wide. Nine characters need 72 and do not fit, but each word needs 32,
  // so there are two lines and one DrawText for each.
  wrapped->SetSize(PointT<int32_t>(60, 40));
  wrapped->SetFont(font);
  wrapped->SetText(u"abcd efgh");
  EXPECT_EQ(wrapped->GetText()->GetLineCount(), 2);
  renderer->Clear();
  wrapped->DrawLabelText(renderer.Get(), Dirty(RectT<LONG>(0, 0, 60, 40)), PointT<double>());
  EXPECT_EQ(renderer->Only({"DrawText"}).size(), 2u);

  // Without text properties: no text object, nothing to draw, SetText 1.
  RCPtr<LLookDescriptor> plain(new LLookDescriptor(u"plain"));
  plain->SetClientPart(LDockedPart::CreateClientPart(ColourPart(1, 1, 0, LColor(1, 1, 1, 1)), 0, 0, 0, 0));
  RCPtr<LLook> none = LLook::Create(plain, false);
  EXPECT_FALSE(none->GetText());
  // True here does not mean that the text was stored: without a text object SetText and SetFont
  // return nonzero as well.
  EXPECT_TRUE(none->SetText(u"x"));
  EXPECT_TRUE(none->SetFont(font));
  EXPECT_EQ(none->DrawLabelText(renderer.Get(), Dirty(RectT<LONG>(0, 0, 10, 10)), PointT<double>()), 1);
  // Re-described without text properties, a look drops its text object.
  look->SetDescriptor(plain, false);
  EXPECT_FALSE(look->GetText());

  // A bitmap foreground is not drawn: the look throws.
  const RCPtr<ZQ::LBitmap> image = ZQ::LBitmap::CreateFilledBitmap(2, 2, LColor(0, 0, 0, 1));
  RCPtr<LVisualPartDescriptor> bitmapInk = ColourPart(2, 2, 0, LColor(0, 0, 0, 1));
  RCPtr<LVisualPart> bitmapPart = LVisualPart::Create(u"ink", image, 0, nullptr, 1.0f, nullptr);
  bitmapPart->SetOwnerDescriptor(bitmapInk);
  // The descriptor was made for a colour, but a look takes the part from the cache when there is
  // one. Putting the bitmap part there gives the look a bitmap foreground.
  bitmapInk->cachedVisualPart = bitmapPart;
  RCPtr<LLook> bitmapLook = LLook::Create(TextLook(bitmapInk), false);
  bitmapLook->SetSize(PointT<int32_t>(100, 40));
  // No text was set on this look, so the exception does not depend on having something to draw.
  EXPECT_EQ(ZQTest::ThrownMessage<std::domain_error>([&] {
              bitmapLook->DrawLabelText(renderer.Get(), Dirty(RectT<LONG>(0, 0, 100, 40)), PointT<double>());
            }),
            "Domain Error : Bitmap fill for text foreground part not yet implemented. : ZQ::LLook::DrawLabelText : "
            "ControlBase\\Look : Line 293");
}

}  // namespace
