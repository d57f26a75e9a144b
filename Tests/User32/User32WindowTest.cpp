// The window stand-in: "STATIC" popups with memory images, device contexts
// and the screen's resolution, update rectangles, resizing, and the X mode
// (under Xvfb) showing what was presented.
#include <gtest/gtest.h>

#include <vector>

#include "kr_user32.h"
#include "winuser.h"

namespace {

// Calls the window functions, then reads their effect back through the queries and the KrUser32
// hooks. Window count, context count, screen resolution and mode are shared by the whole process,
// so each test destroys the windows it makes, and the changed resolution is put back. The last
// test depends on that: the mode cannot be switched while a window is alive.
const WCHAR kStatic[] = {'S', 'T', 'A', 'T', 'I', 'C', 0};
const WCHAR kStaticLower[] = {'s', 't', 'a', 't', 'i', 'c', 0};
const WCHAR kButton[] = {'B', 'U', 'T', 'T', 'O', 'N', 0};

// The default style leaves out WS_VISIBLE; only the X test passes it, to have pixels it can read
// back.
HWND Popup(int width, int height, DWORD style = WS_POPUP) {
  return CreateWindowExW(0, kStatic, nullptr, style, 0, 0, width, height, nullptr, nullptr, nullptr, nullptr);
}

TEST(User32Window, OnlyStaticWindowsAreMadeEachWithAnOpaqueImage) {
  // The count is compared with this starting value and not with zero, so windows other tests hold
  // do not matter.
  const size_t before = KrUser32::LiveWindowCount();
  EXPECT_EQ(CreateWindowExW(0, kButton, nullptr, WS_POPUP, 0, 0, 4, 4, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
  EXPECT_EQ(CreateWindowExW(0, nullptr, nullptr, WS_POPUP, 0, 0, 4, 4, nullptr, nullptr, nullptr, nullptr), nullptr);
  HWND lower = CreateWindowExW(0, kStaticLower, nullptr, WS_POPUP, 0, 0, 0, -3, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(lower, nullptr) << "class names are compared without case";
  RECT client{};
  ASSERT_TRUE(GetClientRect(lower, &client));
  EXPECT_EQ(client.right, 1) << "a size below 1 makes an image of 1";
  EXPECT_EQ(client.bottom, 1);

  HWND window = Popup(3, 2);
  KrUser32::Image image;
  ASSERT_TRUE(KrUser32::GetWindowImage(window, &image));
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(image.pixels[i], 0xFF000000u);

  EXPECT_TRUE(MoveWindow(window, 5, 5, 7, 4, FALSE));
  ASSERT_TRUE(GetClientRect(window, &client));
  EXPECT_EQ(client.right, 7);
  EXPECT_EQ(client.bottom, 4);
  // The image is fetched again because the struct filled before the move still says 3 by 2.
  ASSERT_TRUE(KrUser32::GetWindowImage(window, &image));
  EXPECT_EQ(image.width, 7);

  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(GetClientRect(window, &client));
  EXPECT_FALSE(KrUser32::GetWindowImage(window, &image));
  EXPECT_TRUE(DestroyWindow(lower));
  EXPECT_EQ(KrUser32::LiveWindowCount(), before);
}

TEST(User32Window, DeviceContextsAnswerTheScreensResolution) {
  HDC screen = GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 96);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), 96);
  EXPECT_EQ(WindowFromDC(screen), nullptr);
  // The context opened before the change must answer 120, so the resolution may not be fixed at
  // GetDC. It goes back to 96 for the tests that run later.
  KrUser32::SetScreenDpi(120);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 120);
  KrUser32::SetScreenDpi(96);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 0) << "released twice";
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 0) << "a released context answers nothing";

  HWND window = Popup(30, 20);
  HDC dc = GetDC(window);
  EXPECT_EQ(WindowFromDC(dc), window);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 30);
  // The refused release leaves the context alive, which the count below needs: destroying the
  // window must lower it by exactly one.
  EXPECT_EQ(ReleaseDC(nullptr, dc), 0) << "the context belongs to the window";
  // The address of a local is a handle that no call handed out. GetDC must refuse it and not fall
  // back to the screen, as it does for null.
  EXPECT_EQ(GetDC(reinterpret_cast<HWND>(&dc)), nullptr);
  const size_t dcs = KrUser32::LiveDcCount();
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(KrUser32::LiveDcCount(), dcs - 1) << "a window's contexts end with it";
}

TEST(User32Window, UpdateRectanglesGrowClipAndValidate) {
  HWND window = Popup(40, 30);
  RECT update{};
  EXPECT_FALSE(GetUpdateRect(window, &update, FALSE));
  const RECT a{2, 3, 10, 8};
  // This one reaches past the left and bottom edges of the 40 by 30 client area and counts as {0,
  // 20, 15, 30}. Joined with the first, {2, 3, 10, 8}, it gives the single rectangle {0, 3, 15,
  // 30}.
  const RECT b{-5, 20, 15, 99};
  EXPECT_TRUE(InvalidateRect(window, &a, FALSE));
  EXPECT_TRUE(InvalidateRect(window, &b, FALSE));
  ASSERT_TRUE(GetUpdateRect(window, &update, FALSE));
  EXPECT_EQ(update.left, 0);
  EXPECT_EQ(update.top, 3);
  EXPECT_EQ(update.right, 15);
  EXPECT_EQ(update.bottom, 30);
  const RECT part{0, 0, 5, 5};
  EXPECT_TRUE(ValidateRect(window, &part));
  EXPECT_TRUE(GetUpdateRect(window, nullptr, FALSE)) << "a rectangle short of the update leaves it";
  EXPECT_TRUE(ValidateRect(window, nullptr));
  EXPECT_FALSE(GetUpdateRect(window, &update, FALSE));
  EXPECT_TRUE(InvalidateRect(window, nullptr, FALSE));
  ASSERT_TRUE(GetUpdateRect(window, &update, FALSE));
  EXPECT_EQ(update.right, 40);
  EXPECT_EQ(update.bottom, 30);
  EXPECT_TRUE(DestroyWindow(window));
}

TEST(User32Window, TheXModeShowsWhatIsPresented) {
  if (!KrUser32::SetMode(KrUser32::Mode::kX11)) GTEST_SKIP() << "no X display (the test command runs Xvfb)";
  HWND window = Popup(16, 8, WS_POPUP | WS_VISIBLE);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(KrUser32::SetMode(KrUser32::Mode::kHeadless)) << "the mode is fixed while windows exist";
  KrUser32::Image image;
  ASSERT_TRUE(KrUser32::GetWindowImage(window, &image));
  for (int i = 0; i < 16 * 8; ++i) image.pixels[i] = 0xFF102030;
  KrUser32::Present(window, 0, 0, 16, 8);
  // Changed in memory only. The second Present covers just column 9 of row 5, so the screen must
  // keep the old colour at index 0 and show green at 5 * 16 + 9 = 89.
  image.pixels[0] = 0xFFFFFFFF;  // not presented
  image.pixels[5 * 16 + 9] = 0xFF00FF00;
  KrUser32::Present(window, 9, 5, 1, 1);
  std::vector<uint32_t> shown;
  int width = 0, height = 0;
  ASSERT_TRUE(KrUser32::ReadWindowPixels(window, &shown, &width, &height));
  ASSERT_EQ(shown.size(), 16u * 8u);
  EXPECT_EQ(shown[0], 0xFF102030u);
  EXPECT_EQ(shown[5 * 16 + 9], 0xFF00FF00u);
  EXPECT_EQ(shown[16 * 8 - 1], 0xFF102030u);
  EXPECT_TRUE(DestroyWindow(window));
}

}  // namespace
