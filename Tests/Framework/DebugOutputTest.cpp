// The debug streams with their three sinks (the debugger record of the
// platform layer, the console, UDP datagrams to a listener on 127.0.0.1)
// and the command-line switch that chooses them.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Debug/DebugOutput.h"
#include "winsock2.h"
#include "ObjectBase/StringT.h"
#include "kr_win32.h"
#include "windows.h"

namespace {

using namespace ZQ;
using ::testing::ElementsAre;

TEST(DebugSwitch, CommandLineForms) {
  struct Case {
    const char16_t* line;
    bool console;
    int port;
    const char* host;
  };
  const Case cases[] = {
      {u"kr4400.exe -debug_console", true, -1, "PRIOR"},
      {u"KR4400.EXE -DEBUG_CONSOLE:9000", false, 9000, "PRIOR"},
      {u"KR4400.EXE -DEBUG_CONSOLE:9000:myhost", false, 9000, "MYHOST"},
      {u"KR4400.EXE -debug_console:9000:myhost -other", false, 9000, "MYHOST"},
      {u"KR4400.EXE -DEBUG_CONSOLE:9000 -HOST:abc", false, 9000, "PRIOR"},  // the colon lies beyond the blank
      {u"KR4400.EXE -DEBUG_CONSOLE:9000:", false, 9000, "PRIOR"},           // an empty host keeps the stored one
      {u"KR4400.EXE -DEBUG_CONSOLE:00", false, 0, "PRIOR"},
      {u"KR4400.EXE -DEBUG_CONSOLE:5", false, -7, "PRIOR"},  // a one-digit port does nothing
      {u"KR4400.EXE -DEBUG_CONSOLE:5 -x", false, -7, "PRIOR"},
      {u"KR4400.EXE -DEBUG_CONSOLE:", false, -7, "PRIOR"},
      {u"KR4400.EXE -DEBUG", false, -7, "PRIOR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(AString(WString(c.line)).GetString()));
    DebugOutput output;
    output.SetNetworkTarget("PRIOR", -7);
    ApplyDebugConsoleSwitch(c.line, output);
    EXPECT_EQ(output.narrowTarget == &std::cerr, c.console);
    EXPECT_EQ(output.wideTarget != &output.wideStream, c.console);
    EXPECT_EQ(output.GetPort(), c.console ? -7 : c.port);
    EXPECT_EQ(output.GetHost(), c.host);
  }
}

TEST(DebugSwitch, ReadsTheProcessCommandLine) {
  DebugOutput& output = DebugOutput::Instance();
  KrWin32::SetCommandLine("kr4400.exe -Debug_Console:9123:localhost");
  ApplyDebugConsoleSwitch();
  EXPECT_EQ(output.GetPort(), 9123);
  EXPECT_EQ(output.GetHost(), "LOCALHOST");
  output.SetNetworkTarget("", -1);
}

// The console: the process gets its console, the output buffer 500 lines
// (its width unchanged), and the runtime's files write to the console's
// standard handles.
TEST(DebugConsole, OpensTheConsoleAndRebindsTheRuntimesFiles) {
  KrWin32::ResetConsole();
  ASSERT_TRUE(AllocConsole());
  CONSOLE_SCREEN_BUFFER_INFO before{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &before));
  KrWin32::ResetConsole();

  // The console's error handle is a file here, so what the rebound stderr
  // writes can be read back; the process's own stream comes back after.
  char path[] = "/tmp/kr-console-XXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ::close(made);
  const HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE errorBefore = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, file));
  std::fflush(stderr);
  const int savedError = ::dup(2);
  ASSERT_GE(savedError, 0);

  DebugOutput output;
  output.OpenConsole();
  std::fputs("through the console", stderr);  // unbuffered: no flush needed
  ::dup2(savedError, 2);
  ::close(savedError);
  SetStdHandle(STD_ERROR_HANDLE, errorBefore);
  CloseHandle(file);

  EXPECT_TRUE(KrWin32::ConsoleAllocated());
  EXPECT_FALSE(AllocConsole());  // one console per process
  CONSOLE_SCREEN_BUFFER_INFO after{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &after));
  EXPECT_EQ(after.dwSize.Y, 500);
  EXPECT_EQ(after.dwSize.X, before.dwSize.X);
  EXPECT_EQ(output.narrowTarget, &std::cerr);
  FILE* written = std::fopen(path, "r");
  ASSERT_NE(written, nullptr);
  char text[64] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, written);
  std::fclose(written);
  ::unlink(path);
  EXPECT_EQ(std::string(text, n), "through the console");
  KrWin32::ResetConsole();
}

class DebuggerSink : public ::testing::Test {
 protected:
  void SetUp() override { KrWin32::ClearDebugOutput(); }
  static std::vector<size_t> Lengths() {
    std::vector<size_t> lengths;
    for (const std::string& s : KrWin32::DebugOutput()) lengths.push_back(s.size());
    return lengths;
  }
};

TEST_F(DebuggerSink, FlushesInPiecesOfAtMost1023) {
  DebugOutput output;
  output.narrowStream << std::string(3000, 'n') << std::flush;
  EXPECT_THAT(Lengths(), ElementsAre(1023, 1023, 954));
  KrWin32::ClearDebugOutput();
  output.wideStream << std::u16string(2046, u'w') << std::flush;
  EXPECT_THAT(Lengths(), ElementsAre(1023, 1023));  // the flush emits the second piece
  KrWin32::ClearDebugOutput();
  // Character by character the text is collected whole until the flush.
  for (int i = 0; i < 1500; ++i) output.narrowStream.put('c');
  output.narrowStream.flush();
  EXPECT_THAT(Lengths(), ElementsAre(1500));
  KrWin32::ClearDebugOutput();
  output.wideStream << u"Gr\u00fc\u00dfe \u20ac \U0001F3B5" << std::flush;
  EXPECT_THAT(KrWin32::DebugOutput(), ElementsAre("Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x8e\xb5"));
}

TEST_F(DebuggerSink, WrittenStreamsFlushOnceMoreWhenDestroyed) {
  {
    DebugOutput output;
    output.narrowStream << "left over";
  }
  EXPECT_THAT(KrWin32::DebugOutput(), ElementsAre("left over"));  // the wide stream was never written
  KrWin32::ClearDebugOutput();
  {
    DebugOutput output;
    output.wideStream << u"sent" << std::flush;
  }
  EXPECT_THAT(KrWin32::DebugOutput(), ElementsAre("sent", ""));
}

TEST_F(DebuggerSink, ThreadsWritingOneStreamKeepTheirRunsWhole) {
  DebugOutput output;
  std::vector<std::thread> writers;
  for (char letter : {'A', 'B', 'C', 'D'}) {
    writers.emplace_back([&output, letter] {
      const std::string line = std::string(40, letter) + "\n";
      for (int i = 0; i < 300; ++i) {
        output.narrowStream << line;
        if (i % 7 == 0) output.narrowStream.flush();
      }
    });
  }
  for (auto& w : writers) w.join();
  output.narrowStream.flush();
  std::string all;
  for (const std::string& s : KrWin32::DebugOutput()) {
    EXPECT_LE(s.size(), 1023u);
    all += s;
  }
  ASSERT_EQ(all.size(), 4u * 300u * 41u);
  for (size_t at = 0; at < all.size(); at += 41) {
    ASSERT_EQ(all.substr(at, 41), std::string(40, all[at]) + "\n") << "at " << at;
  }
}

// A UDP listener on 127.0.0.1.
class Listener {
 public:
  Listener() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The next datagram; "<none>" when none comes within a few seconds.
  std::string Next() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "<none>";
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
  }
  int fd;
  int port;
};

class NetworkSink : public ::testing::Test {
 protected:
  void SetUp() override { DebugOutput::CloseNetwork(); }
  void TearDown() override {
    DebugOutput::CloseNetwork();
    Ws2::SetResolver(nullptr);
  }
  static void ExpectAnnouncement(Listener& listener, const char* address) {
    EXPECT_EQ(listener.Next(), "*** APPLICATION Launched on ");
    EXPECT_EQ(listener.Next(), address);
    EXPECT_EQ(listener.Next(), "***\n");
  }
};

TEST_F(NetworkSink, SwitchSendsAnnouncementThenPiecesAndUtf8) {
  Listener listener;
  DebugOutput output;
  const std::u16string line = u"kr4400.exe -DEBUG_CONSOLE:" +
                              std::u16string(WString(std::to_string(listener.port).c_str()).GetString()) +
                              u":127.0.0.1";
  ApplyDebugConsoleSwitch(line.c_str(), output);
  ASSERT_EQ(output.GetPort(), listener.port);
  KrWin32::ClearDebugOutput();
  output.narrowStream << std::string(3000, 'x') << std::flush;
  ExpectAnnouncement(listener, "127.0.0.1");
  EXPECT_EQ(listener.Next(), std::string(1023, 'x'));
  EXPECT_EQ(listener.Next(), std::string(1023, 'x'));
  EXPECT_EQ(listener.Next(), std::string(954, 'x'));
  output.wideStream << u"Gr\u00fc\u00dfe \u20ac" << std::flush;
  EXPECT_EQ(listener.Next(), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac");
  EXPECT_TRUE(KrWin32::DebugOutput().empty());  // nothing went to the debugger
}

TEST_F(NetworkSink, EmptyFirstFlushOnlyAnnounces) {
  Listener listener;
  DebugOutput output;
  output.SetNetworkTarget("127.0.0.1", listener.port);
  output.narrowStream << std::flush;
  ExpectAnnouncement(listener, "127.0.0.1");
  output.narrowStream << "next" << std::flush;
  EXPECT_EQ(listener.Next(), "next");  // no empty datagram came between
}

// A resolver that knows only the machine's own name, KRHOST, at 127.0.0.1.
std::vector<std::string> looked;
hostent* StubByName(const char* name) {
  looked.push_back(name);
  static in_addr address;
  static char* list[2];
  static hostent entry;
  if (std::string(name) != "KRHOST") return nullptr;
  address.s_addr = htonl(INADDR_LOOPBACK);
  list[0] = reinterpret_cast<char*>(&address);
  list[1] = nullptr;
  entry.h_addrtype = AF_INET;
  entry.h_length = 4;
  entry.h_addr_list = list;
  return &entry;
}
int StubOwnName(char* name, int length) {
  std::strncpy(name, "KRHOST", static_cast<size_t>(length));
  return 0;
}
int NoOwnName(char*, int) { return -1; }

TEST_F(NetworkSink, UnknownOrMissingHostFallsBackToTheMachineName) {
  struct Case {
    const char* host;
    bool ownNameKnown;
    std::vector<std::string> lookups;
  };
  for (const Case& c : {Case{nullptr, true, {"KRHOST"}}, Case{"NOWHERE", true, {"NOWHERE", "KRHOST"}},
                        Case{"NOWHERE", false, {"NOWHERE"}}}) {
    SCOPED_TRACE(c.host ? c.host : "(no host)");
    DebugOutput::CloseNetwork();
    const Ws2::Resolver stub{&StubByName, c.ownNameKnown ? &StubOwnName : &NoOwnName};
    Ws2::SetResolver(&stub);
    looked.clear();
    Listener listener;
    DebugOutput output;
    output.SetNetworkTarget(c.host, listener.port);
    output.narrowStream << "via fallback" << std::flush;
    ExpectAnnouncement(listener, "127.0.0.1");  // the machine's address, or the loopback at last
    EXPECT_EQ(listener.Next(), "via fallback");
    EXPECT_EQ(looked, c.lookups);
  }
}

}  // namespace
