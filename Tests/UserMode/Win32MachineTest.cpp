// What the programs show and start (recorded), and time on the virtual clock.
#include <gtest/gtest.h>

#include "SimClock.h"
#include "kr_win32.h"
#include "mmsystem.h"
#include "windows.h"

namespace {

// Makes Win32 calls for message boxes, windows, program starts, debug text, timer periods and
// time, then reads back through KrWin32 what the calls left behind. Those records live outside the
// tests, so the tests that count entries clear them first or begin with none. Time comes from the
// Sim::Clock singleton, which is moved here by Advance and Reset, so the counters can be compared
// with exact numbers instead of ranges.
TEST(Win32Machine, MessageBoxesAreRecordedAndAnswered) {
  KrWin32::ClearMessageBoxes();
  const char* text =
      "The ASIO sample rate is not supported by one of the interfaces!\nPlease check your sync settings in the "
      "Control Panel.";
  EXPECT_EQ(MessageBoxA(nullptr, text, "Kelvra ASIO driver", MB_OK), IDOK);
  // The answer set here is what the next box returns. The first box got IDOK without any setting.
  KrWin32::SetMessageBoxAnswer(IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, u"Gr\u00fc\u00dfe", nullptr, MB_YESNO | MB_ICONQUESTION), IDNO);
  // The answer is shared state, so it goes back to IDOK before other code shows a box.
  KrWin32::SetMessageBoxAnswer(IDOK);
  auto boxes = KrWin32::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "Kelvra ASIO driver");
  EXPECT_EQ(boxes[0].text, text);
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK));
  EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId());
  // Records hold UTF-8 whichever form was called. The literal is split because "\x9F" followed
  // directly by e would be read as one longer hex escape.
  EXPECT_EQ(boxes[1].text, "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(boxes[1].caption, "Error");  // the platform's caption when none is given
  KrWin32::ClearMessageBoxes();
  EXPECT_TRUE(KrWin32::MessageBoxes().empty());
}

TEST(Win32Machine, WindowsFoundShownAndRaised) {
  KrWin32::ClearWindows();
  // The third argument makes the window visible from the start; panel, added without it, starts
  // hidden.
  HWND other = KrWin32::AddWindow("Other", "Other window", true);
  HWND panel = KrWin32::AddWindow("{f4032bc1-5036-4556-a305-7022ad85a20f}_ControlPanel", "KR4400");
  // Class names match without regard to case.
  EXPECT_EQ(FindWindowA("{F4032BC1-5036-4556-A305-7022AD85A20F}_controlpanel", nullptr), panel);
  EXPECT_EQ(FindWindowW(nullptr, u"KR4400"), panel);
  // With both class and title given, one window must match both. Here each belongs to a different
  // window.
  EXPECT_EQ(FindWindowA("Other", "KR4400"), nullptr);
  EXPECT_EQ(FindWindowA("Missing", nullptr), nullptr);
  // ShowWindow returns whether the window was visible before, not whether the call worked, so the
  // first call gives false and the second true.
  EXPECT_FALSE(ShowWindow(panel, SW_SHOW));  // was hidden
  EXPECT_TRUE(ShowWindow(panel, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(panel));
  EXPECT_TRUE(SetForegroundWindow(panel));
  EXPECT_EQ(GetForegroundWindow(), panel);
  KrWin32::WindowRecord record;
  ASSERT_TRUE(KrWin32::GetWindowRecord(panel, &record));
  EXPECT_EQ(record.lastShowCommand, SW_SHOW);
  // One SetForegroundWindow call gives a count of one; the two ShowWindow calls before it add
  // nothing.
  EXPECT_EQ(record.foregroundCount, 1);
  EXPECT_TRUE(ShowWindow(other, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(other));
  KrWin32::RemoveWindow(panel);
  EXPECT_FALSE(IsWindow(panel));
  EXPECT_FALSE(ShowWindow(panel, SW_SHOW));
  EXPECT_FALSE(SetForegroundWindow(panel));
  // Removing the foreground window leaves no foreground at all; it does not pass to the other
  // window.
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  KrWin32::ClearWindows();
}

TEST(Win32Machine, StartedProgramsAreRecorded) {
  KrWin32::ClearStartedPrograms();
  // WinExec reports success by a value above 31; values up to 31 are errors.
  EXPECT_GT(WinExec("C:\\Program Files\\Halvorn\\KR4400.exe", SW_SHOWNORMAL), 31u);
  EXPECT_LE(WinExec("", SW_SHOWNORMAL), 31u);
  auto started = KrWin32::StartedPrograms();
  // The refused empty command line leaves no record, so only the first start counts.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].commandLine, "C:\\Program Files\\Halvorn\\KR4400.exe");
  EXPECT_EQ(started[0].showCommand, static_cast<UINT>(SW_SHOWNORMAL));
}

TEST(Win32Machine, CreateProcessRecordsTheApplicationAsGiven) {
  KrWin32::ClearStartedPrograms();
  char folder[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, folder, sizeof folder);
  std::string program(folder, n);  // a file that exists: this program
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // Without this flag wShowWindow is ignored, and the show command checked at the end would not
  // come from it.
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(program.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process));
  EXPECT_NE(process.hProcess, nullptr);
  // A wait of zero only polls. The timeout shows that the process handle is not signalled, so the
  // program does not count as ended.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The caller owns both the thread and the process handle and has to close each.
  EXPECT_TRUE(CloseHandle(process.hThread));
  EXPECT_TRUE(CloseHandle(process.hProcess));
  // Cleared so that the error checked below can only come from the failing call.
  SetLastError(0);
  EXPECT_FALSE(CreateProcessA("C:\\No Such\\Program.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(CreateProcessA(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  auto started = KrWin32::StartedPrograms();
  // The missing file and the call with neither application nor command line both fail and leave no
  // record.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].applicationName, program);
  EXPECT_EQ(started[0].commandLine, "");
  EXPECT_EQ(started[0].showCommand, static_cast<UINT>(SW_SHOWNORMAL));
}

TEST(Win32Machine, CommandLineAndDebugOutput) {
  std::string host = GetCommandLineA();
  EXPECT_NE(host.find("UserMode_Win32MachineTest"), std::string::npos);  // the program's own arguments
  // This replaces what GetCommandLine returns, so the host's own arguments have to be checked
  // before it.
  KrWin32::SetCommandLine("KR4400.exe -debug_console:4400:127.0.0.1 \xC3\xBC");
  EXPECT_STREQ(GetCommandLineA(), "KR4400.exe -debug_console:4400:127.0.0.1 \xC3\xBC");
  EXPECT_EQ(std::u16string(GetCommandLineW()), u"KR4400.exe -debug_console:4400:127.0.0.1 \u00fc");
  KrWin32::ClearDebugOutput();
  OutputDebugStringA("first\n");
  OutputDebugStringW(u"zw\u00f6lf");
  OutputDebugStringA(nullptr);
  // The null string adds no entry, and the wide text is kept as UTF-8.
  EXPECT_EQ(KrWin32::DebugOutput(), (std::vector<std::string>{"first\n", "zw\xC3\xB6lf"}));
}

TEST(Win32Machine, TimeFollowsTheVirtualClock) {
  Sim::Clock& clock = Sim::Clock::Instance();
  clock.Reset();
  LARGE_INTEGER frequency, counter;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 10000000);
  clock.Advance(1500 * Sim::kMillisecond + 250 * Sim::kMicrosecond);
  ASSERT_TRUE(QueryPerformanceCounter(&counter));
  // 1500 ms and 250 us are 1,500,250 us; at 10,000,000 counts a second, or 10 per us, that is
  // 15,002,500.
  EXPECT_EQ(counter.QuadPart, 15002500);
  // The millisecond counts drop the extra 250 us.
  EXPECT_EQ(GetTickCount(), 1500u);
  EXPECT_EQ(GetTickCount64(), 1500u);
  EXPECT_EQ(timeGetTime(), 1500u);
  clock.Reset(int64_t{0x100000005} * Sim::kMillisecond);  // the 32-bit millisecond counts wrap
  EXPECT_EQ(timeGetTime(), 5u);
  // 0x100000005 is 2^32 + 5: the 32-bit count keeps 5, the 64-bit count keeps the whole value.
  EXPECT_EQ(GetTickCount64(), 0x100000005u);
  clock.Reset();
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

TEST(Win32Machine, TimerPeriodsAreCountedUntilEnded) {
  EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
  // Equal periods are kept as separate entries, one for each begin, and the refused period 0 adds
  // none.
  EXPECT_EQ(KrWin32::TimerPeriods(), (std::vector<UINT>{1, 1}));
  EXPECT_EQ(timeEndPeriod(5), static_cast<MMRESULT>(TIMERR_NOCANDO));  // never begun
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  // Ending a period removes one entry of that value, so each begin needs its own end.
  EXPECT_EQ(KrWin32::TimerPeriods(), (std::vector<UINT>{1}));
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_TRUE(KrWin32::TimerPeriods().empty());
}

}  // namespace
