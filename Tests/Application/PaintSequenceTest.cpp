// One repaint through the test application's platform window: invalidations
// collect in the root window's dirty list, the paint takes them with the
// window system's update rectangle into the render context, and the root
// window renders between RenderStart and RenderFinish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingRenderer.h"
#include "Renderer/D3D9/D3D9Renderer.h"
#include "SimClock.h"
#include "TestApplication.h"
#include "ThrownMessage.h"

namespace {

using KrTest::TestApplication;
using KrTest::TestOSWindow;
using KrTest::TestRootWindow;
using ZQ::EdgeRect;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQTest::LRecordingRenderer;

std::vector<EdgeRect> Rects(const ZQ::LRectList& list) {
  std::vector<EdgeRect> out;
  for (const ZQ::LRectList::Node* n = list.GetFirst(); n; n = n->next) out.push_back(n->rect);
  return out;
}

class PaintSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    Sim::Clock::Instance().Reset(0);
    window = app->OpenWindow(RectT<LONG>(0, 0, 100, 80));
    root = window->GetTestRootWindow();
  }

  RCPtr<TestApplication> app{new TestApplication()};
  TestOSWindow* window = nullptr;
  TestRootWindow* root = nullptr;
};

TEST_F(PaintSequence, InvalidationsAndTheUpdateRectangleReachTheContextNormalised) {
  RCPtr<LRecordingRenderer> renderer(new LRecordingRenderer());
  ASSERT_EQ(window->SetRenderer(renderer.Get()), ZQ::ZQ_S_OK);
  ASSERT_TRUE(window->context);
  EXPECT_EQ(window->context->viewport, RectT<LONG>(0, 0, 100, 80));
  EXPECT_EQ(renderer->calls.at(0).args, "{0,0,100,80} window 0");
  EXPECT_EQ(app->GetMeasurementRenderer(), renderer.Get());
  renderer->Clear();

  // Two overlapping invalidations; the window system also reports a strip
  // at the right as uncovered.
  root->Invalidate(RectT<LONG>(10, 10, 20, 20));
  root->Invalidate(RectT<LONG>(20, 20, 20, 20));
  window->updateRect = RectT<LONG>(70, 0, 10, 10);
  window->OnPaint();

  // The banded region, then the update rectangle in front.
  const std::vector<EdgeRect> region{{10, 10, 30, 20}, {10, 20, 40, 30}, {20, 30, 40, 40}};
  std::vector<EdgeRect> presented{{70, 0, 80, 10}};
  presented.insert(presented.end(), region.begin(), region.end());
  EXPECT_EQ(Rects(window->context->dirtyList), presented);
  // Only the region is drawn again; the uncovered strip is presented from
  // the back buffer.
  ASSERT_EQ(root->rendered.size(), 1u);
  EXPECT_EQ(root->rendered[0],
            (std::vector<RectT<LONG>>{{10, 10, 20, 10}, {10, 20, 30, 10}, {20, 30, 20, 10}}));
  EXPECT_TRUE(root->dirty.IsEmpty());
  EXPECT_EQ(window->updateRect, RectT<LONG>());

  // Rendered inside the frame, clipped to the region's bounds.
  std::vector<std::string> names;
  for (const ZQTest::RenderCall& c : renderer->calls) {
    if (c.depth == 0) names.push_back(c.name + " " + c.args);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"RenderStart {0,0,100,80}",
                                             "PushClip {0,0,100,80} {10,10,30,30} null false", "PopState ",
                                             "RenderFinish {0,0,100,80}"}));
  EXPECT_EQ(renderer->GetContextDepth(), 0);

  // The next paint without anything new renders an empty region.
  window->OnPaint();
  EXPECT_TRUE(window->context->dirtyList.IsEmpty());
  ASSERT_EQ(root->rendered.size(), 2u);
  EXPECT_TRUE(root->rendered[1].empty());
}

TEST_F(PaintSequence, ADirtyListThatIsTheViewportRendersTheWholeViewport) {
  RCPtr<LRecordingRenderer> renderer(new LRecordingRenderer());
  window->SetRenderer(renderer.Get());
  const std::vector<RectT<LONG>> whole{{0, 0, 100, 80}};

  // The left half changed, and the whole window was uncovered.
  root->Invalidate(RectT<LONG>(0, 0, 50, 80));
  window->updateRect = RectT<LONG>(0, 0, 100, 80);
  window->OnPaint();
  EXPECT_EQ(Rects(window->context->dirtyList), (std::vector<EdgeRect>{{0, 0, 100, 80}}));
  ASSERT_EQ(root->rendered.size(), 1u);
  EXPECT_EQ(root->rendered[0], whole);

  // A window marked for a full repaint.
  root->redrawAll = true;
  window->OnPaint();
  EXPECT_FALSE(root->redrawAll);
  ASSERT_EQ(root->rendered.size(), 2u);
  EXPECT_EQ(root->rendered[1], whole);

  // Not the viewport: the region alone.
  root->Invalidate(RectT<LONG>(0, 0, 50, 80));
  window->updateRect = RectT<LONG>(50, 0, 50, 70);
  window->OnPaint();
  ASSERT_EQ(root->rendered.size(), 3u);
  EXPECT_EQ(root->rendered[2], (std::vector<RectT<LONG>>{{0, 0, 50, 80}}));
}

TEST_F(PaintSequence, TheDirect3D9RendererDrawsNothingAndUnknownTypesFailWindowCreation) {
  EXPECT_EQ(window->CreateRenderer(2), ZQ::ZQ_S_OK);
  EXPECT_EQ(window->timerMs, 33);
  ZQ::LRenderer* renderer = window->GetRenderer();
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(renderer->GetRendererType(), 2);
  ASSERT_TRUE(window->context);
  EXPECT_EQ(window->context->GetMaxSurfaceSize(), ZQ::PointT<LONG>(0, 0));

  root->Invalidate(RectT<LONG>(5, 5, 10, 10));
  window->OnPaint();
  EXPECT_EQ(Rects(window->context->dirtyList), (std::vector<EdgeRect>{{5, 5, 15, 15}}));
  EXPECT_EQ(renderer->GetContextDepth(), 0);  // its RenderStart pushes nothing
  EXPECT_EQ(window->context->state.offset, ZQ::PointT<double>(0, 0));
  EXPECT_TRUE(window->context->savedStates.empty());
  EXPECT_EQ(renderer->DrawSurface(window->context, ZQ::PointT<LONG>(0, 0), RectT<LONG>(0, 0, 1, 1)),
            ZQ::ZQ_E_NOTIMPL);
  EXPECT_EQ(renderer->CopySurface(window->context, ZQ::PointT<LONG>(0, 0)), ZQ::ZQ_E_NOTIMPL);

  TestOSWindow* other = app->OpenWindow();
  EXPECT_EQ(ZQTest::ThrownMessage<std::domain_error>([&] { other->CreateRenderer(3); }),
            "Domain Error : ZQ::LRenderer::Create : Renderer\\Renderer : Line 114");
  EXPECT_EQ(other->GetRenderer(), nullptr);
}

}  // namespace
