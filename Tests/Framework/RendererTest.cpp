/*
 * Checks the renderer's state handling with a recording renderer that logs calls together with
 * their arguments, nesting depth and the state in force. A started context sits on the renderer's
 * context stack, and the state operations act on the innermost one. Each context has its own stack
 * of saved states: pushes save to it and PopState restores from it, which CAutoClip ties to a
 * scope. Further tests cover the renderer factory, the type 2 renderer, which leaves the context
 * stack and state alone, and the handles and change marks of shape objects.
 */
#include "Renderer/Renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingRenderer.h"
#include "Renderer/D3D9/D3D9Renderer.h"
#include "ThrownMessage.h"

namespace {

using ZQ::LRenderContextInfo;
using ZQ::LStencil;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQ::RenderState;
using ZQ::ZQ_E_NOTIMPL;
using ZQ::ZQ_S_OK;
using ZQTest::LRecordingRenderer;
using ZQTest::ThrownMessage;

// Gives each test a renderer with one started 800 x 600 context, so the context depth begins at 1.
struct Frame {
  RCPtr<LRecordingRenderer> renderer{new LRecordingRenderer()};
  RCPtr<LRenderContextInfo> context;

  Frame() {
    EXPECT_EQ(renderer->InitRenderContextInfo(RectT<LONG>(0, 0, 800, 600), nullptr, 0, &context), ZQ_S_OK);
    EXPECT_EQ(renderer->RenderStart(context), ZQ_S_OK);
    // Drops the calls logged during setup, so the tests can compare the log with their own calls
    // alone.
    renderer->Clear();
  }
  // Always the state of this outer context, even while another context has been started on top of
  // it.
  RenderState& State() { return context->state; }
};

// A state as the table writes it: offset, clip, opacity, stencil, flag.
struct Expected {
  PointT<double> offset;
  RectT<double> clip;
  float opacity;
  // Compared by address: a different stencil of the same size does not pass.
  const LStencil* stencil;
  bool stencilActive;
};

void ExpectState(const RenderState& s, const Expected& e, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(s.offset, e.offset) << s.offset.x << "," << s.offset.y;
  EXPECT_EQ(s.clip, e.clip) << ZQTest::Text(s.clip);
  EXPECT_EQ(s.opacity, e.opacity);
  EXPECT_EQ(s.stencil.Get(), e.stencil);
  EXPECT_EQ(s.stencilActive, e.stencilActive);
}

TEST(RenderState, ANewContextHasTheUnboundedClipInSinglePrecisionAndFullOpacity) {
  Frame f;
  const RenderState& s = f.State();
  // -5e15 has no exact float; neighbouring floats are 2^29 apart there, and this is the nearest.
  // The width is exactly twice the amount, so the clip is centred on zero.
  EXPECT_EQ(s.clip.x, -5000000136282112.0);
  EXPECT_EQ(s.clip.y, -5000000136282112.0);
  EXPECT_EQ(s.clip.width, 10000000272564224.0);
  EXPECT_EQ(s.clip.height, 10000000272564224.0);
  EXPECT_EQ(s.opacity, 1.0f);
  EXPECT_EQ(s.offset, PointT<double>(0, 0));
  EXPECT_FALSE(s.stencilActive);
  EXPECT_FALSE(s.stencil);
  EXPECT_TRUE(f.context->savedStates.empty());
}

TEST(RenderState, NestedPushesThenAsManyPopsRestoreEveryStateExactly) {
  Frame f;
  LRecordingRenderer& r = *f.renderer;
  const RCPtr<LStencil> first(new LStencil(64, 32));
  const RCPtr<LStencil> second(new LStencil(16, 8));
  const RectT<double> none(ZQ::kUnboundedClipOrigin, ZQ::kUnboundedClipOrigin, ZQ::kUnboundedClipSize,
                           ZQ::kUnboundedClipSize);

  // Each push, and the state it leaves, worked out by hand.
  std::vector<Expected> before;
  // before[i] holds the state that push number i has to save, so popping in reverse order can be
  // checked against the same entries.
  before.push_back({{0, 0}, none, 1.0f, nullptr, false});
  r.PushState();
  f.State().opacity *= 0.5f;  // callers multiply the opacity in
  ExpectState(f.State(), {{0, 0}, none, 0.5f, nullptr, false}, "PushState");

  before.push_back({{0, 0}, none, 0.5f, nullptr, false});
  // Origin (10.4, 20.6) rounds to (10, 21); the clip is narrowed to the
  // bounds, snapped to {10, 20, 90, 30} and moved into the new origin.
  r.PushClip(RectT<double>(10.4, 20.6, 100, 50), RectT<double>(0, 0, 100, 50), first, true);
  // The right and bottom edges, 100 and 50, come from the second rectangle, giving 100 - 10 = 90
  // and 50 - 20 = 30. The clip's y is -1 because its edge floors 20.6 to 20 while the origin
  // rounds it to 21.
  ExpectState(f.State(), {{10, 21}, {0, -1, 90, 30}, 0.5f, first.Get(), true}, "relative PushClip");

  before.push_back({{10, 21}, {0, -1, 90, 30}, 0.5f, first.Get(), true});
  // (2.5, -2.5) translates by (3, -3) and the clip moves back by it.
  r.PushOffset(PointT<double>(2.5, -2.5));
  // The offset becomes (10 + 3, 21 - 3), and the clip's origin becomes (0 - 3, -1 + 3), so the
  // clip covers the same pixels as before.
  ExpectState(f.State(), {{13, 18}, {-3, 2, 90, 30}, 0.5f, first.Get(), true}, "PushOffset");

  before.push_back({{13, 18}, {-3, 2, 90, 30}, 0.5f, first.Get(), true});
  // A second stencil while one is active: a fresh one of its size.
  r.PushClip(RectT<double>(5, 5, 20, 20), RectT<double>(0, 0, 40, 40), second, true);
  ASSERT_TRUE(f.State().stencil);
  // A raw pointer is enough for the comparisons below, since the current state or a saved one
  // holds the stencil while it is expected.
  const LStencil* fresh = f.State().stencil.Get();
  EXPECT_NE(fresh, second.Get());
  EXPECT_EQ((std::vector<LONG>{fresh->width, fresh->height, fresh->rect.x, fresh->rect.y, fresh->rect.width,
                               fresh->rect.height}),
            (std::vector<LONG>{16, 8, 0, 0, 16, 8}));
  // The offset is (13 + 5, 18 + 5). The bounds {5, 5, 20, 20} lie inside both the clip in force
  // and the given one, so all of them remain and move to the new origin.
  ExpectState(f.State(), {{18, 23}, {0, 0, 20, 20}, 0.5f, fresh, true}, "second relative PushClip");

  before.push_back({{18, 23}, {0, 0, 20, 20}, 0.5f, fresh, true});
  // Relative false: the offset lands on the bounds' rounded origin, the
  // clip stays as given.
  r.PushClip(RectT<double>(30.2, 40.7, 10, 10), RectT<double>(1, 2, 3, 4), nullptr, false);
  // Passing no stencil does not switch the active one off: fresh stays in force with its flag set.
  ExpectState(f.State(), {{30, 41}, {1, 2, 3, 4}, 0.5f, fresh, true}, "absolute PushClip");
  EXPECT_EQ(f.context->savedStates.size(), 5u);

  for (int i = static_cast<int>(before.size()) - 1; i >= 0; --i) {
    r.PopState();
    ExpectState(f.State(), before[i], "after the pop back to state " + std::to_string(i));
  }
  EXPECT_TRUE(f.context->savedStates.empty());
  r.PopState();  // nothing saved: nothing changes
  ExpectState(f.State(), before[0], "an extra pop");

  // The saved offset comes back exactly, also where adding the difference
  // back would lose it.
  r.Translate(PointT<double>(0.1, 0.25));
  r.PushState();
  // 0.1 + 1e17 is 1e17 in double precision, so subtracting 1e17 again would give 0. PopState has
  // to put back the saved offset itself.
  r.Translate(PointT<double>(1e17, -1e17));
  r.PopState();
  EXPECT_EQ(f.State().offset, PointT<double>(0.1, 0.25));
}

TEST(RenderState, BaseOperationsGoThroughTheVirtualSlotsAndDrawingSeesTheStateInForce) {
  Frame f;
  LRecordingRenderer& r = *f.renderer;
  const RCPtr<LStencil> stencil(new LStencil(4, 4));
  r.PushClip(RectT<double>(10, 10, 50, 50), RectT<double>(0, 0, 20, 20), stencil, true);
  r.FillRect(RectT<LONG>(1, 2, 3, 4), LColor(1, 0, 0, 1), false);
  r.PopState();

  std::vector<std::string> names;
  // Marks a call made from inside another one with ">", so the list shows which operations
  // PushClip and PopState go through.
  for (const ZQTest::RenderCall& c : r.calls) names.push_back(std::string(c.depth, '>') + c.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"PushClip", ">SetClipRect", ">Translate", ">SetStencil", "FillRect",
                                      "PopState", ">Translate", ">SetClipRect", ">SetStencil"}));
  const auto fills = r.Only({"FillRect"});
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].args, "{1,2,3,4} #FFFF0000 false");
  // The log keeps the state as it was during the fill, so it can still be checked after the pop.
  // {10, 10, 50, 50} and {0, 0, 20, 20} overlap in {10, 10, 10, 10}, which moves to {0, 0, 10,
  // 10}.
  ExpectState(fills[0].state, {{10, 10}, {0, 0, 10, 10}, 1.0f, stencil.Get(), true}, "state of the fill");
  EXPECT_EQ(r.calls[2].args, "(10,10)");
  // PopState passes the difference back to the saved offset, 0 - 10 on each axis, not the saved
  // offset itself.
  EXPECT_EQ(r.calls[6].args, "(-10,-10)");
}

TEST(RenderState, PushOffsetWithoutASavedStateDoesNothingAndNeitherDoesItsPop) {
  Frame f;
  // With nothing saved the offset is not applied, and nothing is saved either. The matching pop
  // finds an empty stack, so the pair stays balanced.
  f.renderer->PushOffset(PointT<double>(7, 9));
  f.renderer->PopState();
  EXPECT_EQ(f.renderer->Names(), (std::vector<std::string>{"PushOffset", "PopState"}));
  EXPECT_EQ(f.State().offset, PointT<double>(0, 0));
  EXPECT_TRUE(f.context->savedStates.empty());

  // The same through CAutoClip's offset flavor, inside a saved state it
  // does translate, and its scope undoes it.
  RCPtr<ZQ::LRenderer> renderer(f.renderer);
  f.renderer->PushState();
  {
    ZQ::PushClipInfo info;
    info.flavor = ZQ::PushClipInfo::kOffset;
    info.offset = PointT<double>(-1.5, 0.49);
    ZQ::CAutoClip scope(renderer, info);
    // Halves round away from zero: -1.5 becomes -2, and 0.49 becomes 0.
    EXPECT_EQ(f.State().offset, PointT<double>(-2, 0));
  }
  EXPECT_EQ(f.State().offset, PointT<double>(0, 0));
  // The scope popped only the state it had saved; the one pushed before it is still there.
  EXPECT_EQ(f.context->savedStates.size(), 1u);
}

TEST(RenderContextStack, MisusedStartsAndFinishesThrowAndLeaveTheStackAsItWas) {
  Frame f;
  LRecordingRenderer& r = *f.renderer;
  RCPtr<LRenderContextInfo> inner;
  ASSERT_EQ(r.InitRenderContextInfo(RectT<LONG>(0, 0, 32, 32), nullptr, 1, &inner), ZQ_S_OK);
  ASSERT_EQ(r.RenderStart(inner), ZQ_S_OK);

  // A context already anywhere on the stack cannot be started again, and only the innermost can be
  // finished. Here inner is on top of f.context, so both kinds of misuse can be tried with either
  // one.
  struct Case {
    const char* what;
    bool start;
    RCPtr<LRenderContextInfo> context;
    std::string message;
  };
  const Case cases[] = {
      {"null start", true, nullptr,
       "Runtime Error : Render context is NULL : ZQ::LRenderer::RenderStart : Renderer\\Renderer : Line 231"},
      {"start of the outer context", true, f.context,
       "Runtime Error : Render context reentered. : ZQ::LRenderer::RenderStart : Renderer\\Renderer : Line "
       "237"},
      {"start of the top context", true, inner,
       "Runtime Error : Render context reentered. : ZQ::LRenderer::RenderStart : Renderer\\Renderer : Line "
       "237"},
      {"finish of the outer context", false, f.context,
       "Runtime Error : RenderFinish context does not match RenderStart context : "
       "ZQ::LRenderer::RenderFinish : "
       "Renderer\\Renderer : Line 250"},
      {"finish of null", false, nullptr,
       "Runtime Error : RenderFinish context does not match RenderStart context : "
       "ZQ::LRenderer::RenderFinish : "
       "Renderer\\Renderer : Line 250"},
  };
  const int outerCount = f.context->GetRefCount();  // the table holds some references too
  const int innerCount = inner->GetRefCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = ThrownMessage<std::runtime_error>([&] {
      if (c.start) {
        r.RenderStart(c.context);
      } else {
        r.RenderFinish(c.context);
      }
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(r.GetContextDepth(), 2);
    EXPECT_EQ(r.GetCurrentContext(), inner.Get());
  }
  // A rejected call must not keep a reference to the context it was given, so both counts are back
  // at the values taken before the loop.
  EXPECT_EQ(f.context->GetRefCount(), outerCount);
  EXPECT_EQ(inner->GetRefCount(), innerCount);

  // The state operations act on the innermost context.
  r.Translate(PointT<double>(3, 4));
  EXPECT_EQ(inner->state.offset, PointT<double>(3, 4));
  EXPECT_EQ(f.State().offset, PointT<double>(0, 0));
  // Contexts have to be finished in reverse order of their start, inner before outer.
  EXPECT_EQ(r.RenderFinish(inner), ZQ_S_OK);
  EXPECT_EQ(r.RenderFinish(f.context), ZQ_S_OK);
  EXPECT_EQ(r.GetContextDepth(), 0);
  // With an empty stack no context can match, so this gives the same error as finishing the wrong
  // one.
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { r.RenderFinish(f.context); }),
            "Runtime Error : RenderFinish context does not match RenderStart context : "
            "ZQ::LRenderer::RenderFinish : "
            "Renderer\\Renderer : Line 250");
  // Without a context the state operations touch nothing.
  r.PushState();
  r.PushClip(RectT<double>(1, 1, 1, 1), RectT<double>(1, 1, 1, 1), nullptr, true);
  r.PopState();
  // Succeeds without a context but reaches none: the finished one keeps its 800 x 600 viewport.
  EXPECT_EQ(r.SetViewport(RectT<LONG>(1, 2, 3, 4)), ZQ_S_OK);
  EXPECT_EQ(f.context->viewport, RectT<LONG>(0, 0, 800, 600));
}

TEST(CAutoClip, EachFlavorIsUndoneByOnePopAndAnUnknownOneThrowsHoldingNothing) {
  Frame f;
  RCPtr<ZQ::LRenderer> renderer(f.renderer);
  // The baseline already includes f.renderer and the local holder; a live scope adds exactly one
  // more.
  const int count = renderer->GetRefCount();
  for (int flavor : {0, 1, 2}) {
    SCOPED_TRACE(flavor);
    f.renderer->PushState();  // so that the offset flavor saves too
    // Clears the push above from the log, so the count after the scope covers the scope's own
    // calls.
    f.renderer->Clear();
    {
      ZQ::PushClipInfo info;
      info.flavor = flavor;
      info.bounds = RectT<double>(4, 4, 8, 8);
      info.clip = RectT<double>(0, 0, 8, 8);
      info.relative = true;
      info.offset = PointT<double>(4, 4);
      ZQ::CAutoClip scope(renderer, info);
      // One state saved by the push above and one by the scope, whichever flavor is used.
      EXPECT_EQ(f.context->savedStates.size(), 2u);
      EXPECT_EQ(renderer->GetRefCount(), count + 1);
    }
    EXPECT_EQ(f.context->savedStates.size(), 1u);
    EXPECT_EQ(renderer->GetRefCount(), count);
    // One push and one pop. The same number for each flavor shows that the destructor needs no
    // separate way to undo each of them.
    EXPECT_EQ(f.renderer->Only({"PushState", "PushClip", "PushOffset", "PopState"}).size(), 2u);
    EXPECT_EQ(f.State().offset, PointT<double>(0, 0));
    f.renderer->PopState();
  }

  ZQ::PushClipInfo unknown;
  unknown.flavor = 3;
  EXPECT_EQ(
      ThrownMessage<std::runtime_error>([&] { ZQ::CAutoClip scope(renderer, unknown); }),
      "Runtime Error : Unknown PushClip flavor : ZQ::CAutoClip::CAutoClip : Renderer\\Renderer : Line 404");
  // The scope's destructor does not run when its constructor throws, so the reference to the
  // renderer must be released on that path too.
  EXPECT_EQ(renderer->GetRefCount(), count);
  EXPECT_TRUE(f.context->savedStates.empty());

  // The second form: the root window's clip of the dirty bounds.
  {
    ZQ::CAutoClip scope(renderer, RectT<double>(0, 0, 800, 600), RectT<double>(10, 20, 30, 40), nullptr,
                        false);
    // The final false means not relative, so the clip keeps the coordinates given instead of
    // moving to a new origin.
    EXPECT_EQ(f.State().clip, RectT<double>(10, 20, 30, 40));
  }
  EXPECT_TRUE(f.context->savedStates.empty());
}

// The stub with its drawing slots watched: the shared FillAndFrameRect
// would call FillRect and DrawRect.
class WatchedD3D9 : public ZQ::LD3D9Renderer {
 public:
  void FillRect(const RectT<LONG>& rect, const LColor& colour, bool blend) override {
    // Counts before forwarding, so any path that reaches this slot shows up, even if the base
    // class draws nothing.
    ++draws;
    LD3D9Renderer::FillRect(rect, colour, blend);
  }
  void DrawRect(const RectT<LONG>& rect, const LColor& colour, float width) override {
    ++draws;
    LD3D9Renderer::DrawRect(rect, colour, width);
  }
  int draws = 0;
};

TEST(LRendererCreate, TypeTwoIsTheDrawingStubAndUnknownTypesThrowTheDomainError) {
  for (int type : {3, -1, 1000}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ThrownMessage<std::domain_error>(
                  [&] { ZQ::LRenderer::Create(type, RectT<LONG>(0, 0, 100, 100), nullptr); }),
              "Domain Error : ZQ::LRenderer::Create : Renderer\\Renderer : Line 114");
  }
  RCPtr<ZQ::LRenderer> stub = ZQ::LRenderer::Create(2, RectT<LONG>(0, 0, 100, 100), nullptr);
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->GetRendererType(), 2);
  EXPECT_NE(dynamic_cast<ZQ::LD3D9Renderer*>(stub.Get()), nullptr);

  RCPtr<WatchedD3D9> watched(new WatchedD3D9());
  RCPtr<LRenderContextInfo> context;
  ASSERT_EQ(watched->InitRenderContextInfo(RectT<LONG>(0, 0, 64, 48), nullptr, 0, &context), ZQ_S_OK);
  ASSERT_TRUE(context);
  // The renderer makes its own kind of context, although the caller receives it through the
  // general holder.
  EXPECT_NE(dynamic_cast<ZQ::LD3D9RenderContextInfo*>(context.Get()), nullptr);
  EXPECT_EQ(context->GetMaxSurfaceSize(), PointT<LONG>(0, 0));
  EXPECT_EQ(context->viewport, RectT<LONG>(0, 0, 64, 48));
  EXPECT_EQ(watched->RenderStart(context), ZQ_S_OK);
  EXPECT_EQ(watched->GetContextDepth(), 0);  // nothing is pushed
  watched->FillAndFrameRect(RectT<LONG>(0, 0, 10, 10), LColor(1, 1, 1, 1), LColor(0, 0, 0, 1), 1.0f);
  // Zero shows that the combined operation is overridden as well and does not reach the two
  // separate slots.
  EXPECT_EQ(watched->draws, 0);
  watched->PushClip(RectT<double>(1, 1, 5, 5), RectT<double>(0, 0, 5, 5), nullptr, true);
  watched->PushOffset(PointT<double>(1, 1));
  watched->PopState();
  // Two pushes and one pop would leave (1, 1) if the stack were working: (1, 1) after PushClip,
  // (2, 2) after PushOffset, then one step back. Zero shows that all three calls left the context
  // alone.
  EXPECT_EQ(context->state.offset, PointT<double>(0, 0));
  EXPECT_EQ(watched->DrawSurface(context, PointT<LONG>(0, 0), RectT<LONG>(0, 0, 1, 1)), ZQ_E_NOTIMPL);
  EXPECT_EQ(watched->CopySurface(context, PointT<LONG>(0, 0)), ZQ_E_NOTIMPL);
  EXPECT_EQ(watched->RenderFinish(context), ZQ_S_OK);
}

TEST(Shapes, EveryShapeObjectHasItsOwnHandleAndEditsMarkItChanged) {
  ZQ::PolylineT<float> line;
  line.Add(PointT<float>(1, 2));
  ZQ::PolylineT<float> copy(line);
  EXPECT_NE(line.GetHandle(), copy.GetHandle());
  EXPECT_NE(line.GetHandle(), 0);
  EXPECT_EQ(copy.GetCount(), 1);
  const int handle = copy.GetHandle();
  // Clears the mark first, so the assignment below must be what sets it again.
  copy.SetChanged(false);
  copy = line;
  // Assignment takes over the contents but not the identity: copy keeps the handle it had before.
  EXPECT_EQ(copy.GetHandle(), handle);
  EXPECT_TRUE(copy.IsChanged());

  ZQ::ColorRectListT<float> rects;
  rects.SetChanged(false);
  rects.Add(RectT<float>(0, 0, 2, 2), 0xFF00FF00u);
  EXPECT_TRUE(rects.IsChanged());
  EXPECT_EQ(rects.GetColors()[0], 0xFF00FF00u);
  EXPECT_NE(rects.GetHandle(), line.GetHandle());
}

}  // namespace
