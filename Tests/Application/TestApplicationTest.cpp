/*
 * Checks the application object that the window tests run on, with a simulated clock in place of
 * real time. Each test creates its own application in a reference-counted pointer, and the object
 * registers itself as the process-wide one that free functions such as GetAppCursor rely on.
 * Windows opened through it are listed as root windows, and the tests set their public fields to
 * play the platform's part. The last test follows a key press through the hot key manager and the
 * notification center to a registered client.
 */
#include "TestApplication.h"

#include <gtest/gtest.h>

#include "Notification/NotificationDistributor.h"
#include "SimClock.h"

using KrTest::TestApplication;
using KrTest::TestOSWindow;
using ZQ::PointT;
using ZQ::RectT;
using ZQ::ZQ_E_FAIL;
using ZQ::ZQ_S_OK;

namespace {

class TestApplicationTest : public ::testing::Test {
 protected:
  // Starting at 5 s rather than zero lets the tests tell the absolute millisecond count from the
  // seconds elapsed for the application.
  void SetUp() override { Sim::Clock::Instance().Reset(5 * Sim::kSecond); }
};

}  // namespace

TEST_F(TestApplicationTest, IsTheApplicationWhileItLives) {
  EXPECT_EQ(ZQ::LFrameworkApp::GetApp(), nullptr);
  {
    // The inner block holds the only pointer to the application, so leaving it must clear what
    // GetApp returns.
    ZQ::RCPtr<TestApplication> app(new TestApplication());
    EXPECT_EQ(ZQ::LFrameworkApp::GetApp(), app.Get());
    EXPECT_EQ(app->GetRootModuleEngine(), nullptr);
  }
  EXPECT_EQ(ZQ::LFrameworkApp::GetApp(), nullptr);
}

TEST_F(TestApplicationTest, ClockFollowsTheSimulatedClock) {
  ZQ::RCPtr<TestApplication> app(new TestApplication());
  const int32_t start = app->GetMilliseconds();
  EXPECT_EQ(start, 5000);
  // The clock already stands at 5 s, yet elapsed time is 0; the two advances below bring it to 1.5
  // and then 1.5 + 0.25 = 1.75.
  EXPECT_DOUBLE_EQ(app->GetElapsedSeconds(), 0.0);
  Sim::Clock::Instance().Advance(1500 * Sim::kMillisecond);
  EXPECT_EQ(app->GetMilliseconds(), start + 1500);
  EXPECT_DOUBLE_EQ(app->GetElapsedSeconds(), 1.5);
  Sim::Clock::Instance().Advance(250 * Sim::kMillisecond);
  EXPECT_DOUBLE_EQ(app->GetElapsedSeconds(), 1.75);
}

TEST_F(TestApplicationTest, RootWindowsAndTheActiveOne) {
  ZQ::RCPtr<TestApplication> app(new TestApplication());
  EXPECT_EQ(app->FindActiveRootWindow(), nullptr);
  TestOSWindow* first = app->OpenWindow(RectT<LONG>(100, 50, 640, 480));
  TestOSWindow* second = app->OpenWindow(RectT<LONG>(300, 200, 200, 100));
  ASSERT_EQ(app->GetRootWindowCount(), 2);
  EXPECT_EQ(app->GetRootWindow(0), first->GetRootWindow());
  // An index equal to the count gives null, so valid indexes here are 0 and 1.
  EXPECT_EQ(app->GetRootWindow(2), nullptr);
  EXPECT_EQ(app->AddRootWindow(second->GetRootWindow()), 1);  // listed once
  EXPECT_EQ(app->FindActiveRootWindow(), nullptr);
  first->active = true;
  EXPECT_EQ(app->FindActiveRootWindow(), first->GetRootWindow());
  second->active = true;
  EXPECT_EQ(app->FindActiveRootWindow(), second->GetRootWindow());  // the last active one

  // The pointer: the active window's, in screen pixels; else the platform's.
  second->pointer = PointT<LONG>(7, 9);
  // The window's origin (300, 200) plus its pointer (7, 9) gives (307, 209).
  EXPECT_EQ(app->GetAppCursorPos(), PointT<LONG>(307, 209));
  first->active = second->active = false;
  app->cursorPos = PointT<LONG>(11, 12);
  EXPECT_EQ(app->GetAppCursorPos(), PointT<LONG>(11, 12));

  EXPECT_TRUE(app->RemoveRootWindow(first->GetRootWindow()));
  EXPECT_FALSE(app->RemoveRootWindow(first->GetRootWindow()));
  // Removal closes the gap: the second window moves from index 1 to 0.
  EXPECT_EQ(app->GetRootWindow(0), second->GetRootWindow());
}

TEST_F(TestApplicationTest, InvalidateClipsToTheWindow) {
  ZQ::RCPtr<TestApplication> app(new TestApplication());
  TestOSWindow* window = app->OpenWindow(RectT<LONG>(0, 0, 100, 80));
  KrTest::TestRootWindow* root = window->GetTestRootWindow();
  root->Invalidate(RectT<LONG>(200, 10, 10, 10));  // wholly outside: nothing
  root->Invalidate(RectT<LONG>(10, 10, 0, 5));     // empty: nothing
  EXPECT_TRUE(root->dirty.IsEmpty());
  EXPECT_TRUE(window->invalidated.empty());
  // Spans x -5 to 15 and y 70 to 90; clipping to the 100 by 80 window leaves 0 to 15 and 70 to 80.
  // The dirty list stores that as edges, while the window is told a position and size, 15 by 10.
  root->Invalidate(RectT<LONG>(-5, 70, 20, 20));
  ASSERT_EQ(root->dirty.GetCount(), 1);
  EXPECT_EQ(root->dirty.GetFirst()->rect, (ZQ::EdgeRect{0, 70, 15, 80}));
  ASSERT_EQ(window->invalidated.size(), 1u);
  EXPECT_EQ(window->invalidated[0], RectT<LONG>(0, 70, 15, 10));
}

TEST_F(TestApplicationTest, CursorsByNameAndTheStatusText) {
  ZQ::RCPtr<TestApplication> app(new TestApplication());
  const ZQ::CursorHandle arrow = ZQ::GetAppCursor(u"UI_CURSOR_ARROW");
  EXPECT_NE(arrow, nullptr);
  EXPECT_EQ(ZQ::GetAppCursor(u"UI_CURSOR_ARROW"), arrow);
  EXPECT_NE(ZQ::GetAppCursor(u"UI_CURSOR_NO_DROP"), arrow);
  EXPECT_EQ(app->SetStatusText(u"Ready"), ZQ_S_OK);
  EXPECT_EQ(app->statusText, ZQ::WString(u"Ready"));
  app->fontFails = true;
  // The outputs start with non-default values so that the checks can see the failing call reset
  // them.
  ZQ::WString face(u"x");
  double points = 1;
  int32_t style = 1;
  EXPECT_EQ(app->GetDefaultFont(face, points, style), ZQ_E_FAIL);
  EXPECT_TRUE(face.IsEmpty());
  EXPECT_EQ(points, 0);
  EXPECT_EQ(style, 0);
}

namespace {

class NameRecorder : public ZQ::LNotificationClient {
 public:
  void Receive(const ZQ::RCPtr<ZQ::LNotificationDistributor>&,
               const ZQ::RCPtr<ZQ::LNotification>& n) override {
    names.push_back(ZQ::WString(n->GetNameID()));
  }
  std::vector<ZQ::WString> names;
};

}  // namespace

TEST_F(TestApplicationTest, ApplicationHotKeysArePostedToTheApplicationCenter) {
  ZQ::RCPtr<TestApplication> app(new TestApplication());
  // The key text is in place before startup runs, and no other step in this test binds the key.
  app->strings->SetString(u"GHK.NID_APP_EXIT_REQ", ZQ::WString(u"ALT+VKEY_F4"));
  ASSERT_EQ(app->RunApplicationStartup(), ZQ_S_OK);
  ZQ::RCPtr<NameRecorder> recorder(new NameRecorder());
  auto center = app->GetNotificationCenter();
  ASSERT_NE(recorder->Register(ZQ::RCPtr<ZQ::LNotificationDistributor>(center.Get()), u"NID_APP_EXIT_REQ"),
            nullptr);
  EXPECT_EQ(app->GetHotKeyManager()->OnKey(ZQ::KeyCode::FromKey(0x73, true, false, ZQ::KeyCode::kModAlt)),
            ZQ_S_OK);
  EXPECT_TRUE(recorder->names.empty());  // posted, not sent
  // Delivers what the key press queued; until this call the recorder has received nothing.
  ZQ::LNotificationCenterManager::GetInstance()->ProcessAll(false);
  ASSERT_EQ(recorder->names.size(), 1u);
  EXPECT_EQ(recorder->names[0], ZQ::WString(u"NID_APP_EXIT_REQ"));
  // Ends the registration while both the recorder and the application still exist.
  recorder->UnregisterAll();
}
