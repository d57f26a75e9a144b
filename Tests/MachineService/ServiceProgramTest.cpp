// The machine service as a user runs it: kr4400-machine started with its
// own socket and registry file, asked for its status, stopped by a signal.
// Its socket is private to the user, a socket a service left behind is
// replaced and one a service answers on is not, and its registry comes
// back from the file it saved.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "ServiceProcess.h"
#include "kr_machine_protocol.h"

namespace {

using namespace MachineTest;
using namespace std::chrono_literals;

const std::string kService = KR_MACHINE_SERVICE;

struct Paths {
  std::string socket = Unique("socket");
  std::string registry = Unique("registry.txt");
  ~Paths() {
    ::unlink(socket.c_str());
    ::unlink(registry.c_str());
  }
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(MachineServiceProgram, ServesUntilSignalledAndKeepsItsRegistry) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    Paths paths;
    {
      std::ofstream seed(paths.registry);
      seed << "[HKLM\\Software\\KrTest]\n\"Kept\"=dword:0000002a\n";
    }
    Process service;
    ASSERT_TRUE(service.Start(kService, {"--socket", paths.socket, "--registry", paths.registry}));
    ASSERT_TRUE(service.WaitForOutput("listening on " + paths.socket, 60s)) << service.Output();
    EXPECT_TRUE(S_ISSOCK(ModeOf(paths.socket)));
    EXPECT_EQ(ModeOf(paths.socket) & 0777, 0600u);

    std::string status;
    ASSERT_EQ(RunToEnd(kService, {"--socket", paths.socket, "--status"}, &status), 0) << status;
    EXPECT_NE(status.find("device: present, started"), std::string::npos) << status;
    EXPECT_NE(status.find("Stereo Out 1-2"), std::string::npos) << status;

    // A second service on the same socket is refused; the first goes on.
    std::string second;
    EXPECT_EQ(RunToEnd(kService, {"--socket", paths.socket, "--registry", "none"}, &second), 1);
    EXPECT_NE(second.find("already listens"), std::string::npos) << second;
    ASSERT_EQ(RunToEnd(kService, {"--socket", paths.socket, "--status"}, &status), 0) << status;

    ASSERT_TRUE(service.Signal(signal));
    EXPECT_EQ(service.Wait(60s), 0) << service.Output();
    EXPECT_EQ(ModeOf(paths.socket), 0u) << "the socket is removed";
    // Saved at exit, privately: the value it loaded and the installer's keys.
    std::string saved = ReadText(paths.registry);
    EXPECT_EQ(ModeOf(paths.registry) & 0777, 0600u);
    EXPECT_NE(saved.find("[Machine\\Software\\KrTest]\n\"Kept\"=dword:0000002a"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Halvorn\\Audio\\Drivers"), std::string::npos) << saved;
    // Asking a service that is gone fails in words.
    EXPECT_EQ(RunToEnd(kService, {"--socket", paths.socket, "--status"}, &status), 1);
    EXPECT_NE(status.find("no machine service answers"), std::string::npos) << status;
  }
}

// Raw messages on a connection of the service's socket.
class RawClient {
 public:
  explicit RawClient(const std::string& socket) : fd_(KrMachine::ConnectTo(socket)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Send(uint32_t kind, const std::vector<uint8_t>& payload) { return KrMachine::SendFrame(fd_, kind, payload); }
  bool SendBytes(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  bool Hello() {
    std::vector<uint8_t> reply;
    uint32_t kind = 0;
    return Send(KrMachine::kHello, KrMachine::Writer().U32(KrMachine::kProtocolVersion).U32(64).U64(0).Data()) &&
           KrMachine::ReadFrame(fd_, &kind, &reply) && kind == KrMachine::kReply;
  }
  // True when the service answers a status request on this connection.
  bool Answers() {
    std::vector<uint8_t> reply;
    uint32_t kind = 0;
    return Send(KrMachine::kStatus, {}) && KrMachine::ReadFrame(fd_, &kind, &reply) && kind == KrMachine::kReply;
  }
  // True when the service closed the connection.
  bool Closed() {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A message that does not fit its kind, its length or its place is refused
// by dropping the connection that sent it; the service goes on serving.
TEST(MachineServiceProgram, RefusesMalformedMessagesByDroppingTheirConnection) {
  Paths paths;
  Process service;
  ASSERT_TRUE(service.Start(kService, {"--socket", paths.socket, "--registry", "none"}));
  ASSERT_TRUE(service.WaitForOutput("listening on", 60s)) << service.Output();
  using KrMachine::Writer;
  const uint32_t kRead = (0x2Fu << 16) | (1u << 14) | (5u << 2) | 3u;
  auto control = [](uint32_t code, const std::vector<uint8_t>& input, uint32_t frames) {
    Writer w;
    w.U64(1).U32(code).Bytes(input.data(), input.size()).U32(0).Bytes(nullptr, 0).U32(frames);
    return w.Data();
  };
  std::vector<uint8_t> shortInput = control(0x2F0003, {1, 2, 3}, 0);
  shortInput[12] = 0xE8;  // the input's length says 1000 bytes
  std::vector<uint8_t> header(12, 0);
  header[0] = KrMachine::kStatus;
  header[4] = header[5] = header[6] = header[7] = 0xFF;  // a payload far past the largest
  struct Case {
    const char* what;
    bool greet;
    uint32_t kind;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> raw;  // sent as it is instead
  } cases[] = {
      {"a request before the greeting", false, KrMachine::kStatus, {}, {}},
      {"a greeting of a 16-bit client", false, KrMachine::kHello, Writer().U32(1).U32(16).U64(0).Data(), {}},
      {"a greeting of another protocol", false, KrMachine::kHello, Writer().U32(99).U32(64).U64(0).Data(), {}},
      {"a greeting into a session that does not exist", false, KrMachine::kHello,
       Writer().U32(1).U32(64).U64(0x7777).Data(), {}},
      {"an input longer than its message", true, KrMachine::kControl, shortInput, {}},
      {"bytes left over", true, KrMachine::kPlug, Writer().U32(0).U32(0).Data(), {}},
      {"a stream request of too many frames", true, KrMachine::kControl, control(kRead, {}, 65), {}},
      {"a stream request without frames", true, KrMachine::kControl, control(kRead, {}, 0), {}},
      {"a frame count the message has no room for", true, KrMachine::kControl, control(kRead, {}, 3), {}},
      {"an unknown kind", true, 77, {}, {}},
      {"a payload past the largest", true, 0, {}, header},
  };
  for (const Case& c : cases) {
    RawClient client(paths.socket);
    ASSERT_TRUE(client.Valid()) << c.what;
    if (c.greet) {
      ASSERT_TRUE(client.Hello()) << c.what;
    }
    const bool sent = c.raw.empty() ? client.Send(c.kind, c.payload) : client.SendBytes(c.raw);
    ASSERT_TRUE(sent) << c.what;
    EXPECT_TRUE(client.Closed()) << c.what;
    RawClient next(paths.socket);
    EXPECT_TRUE(next.Hello() && next.Answers()) << "after " << c.what;
  }
  ASSERT_TRUE(service.Signal(SIGTERM));
  EXPECT_EQ(service.Wait(60s), 0) << service.Output();
}

TEST(MachineServiceProgram, ReplacesAStaleSocketAndNothingElse) {
  Paths paths;
  {
    // A socket whose service is gone (bound, never unlinked).
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths.socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  Process service;
  ASSERT_TRUE(service.Start(kService, {"--socket", paths.socket, "--registry", "none"}));
  ASSERT_TRUE(service.WaitForOutput("listening on", 60s)) << service.Output();
  ASSERT_TRUE(service.Signal(SIGTERM));
  EXPECT_EQ(service.Wait(60s), 0) << service.Output();

  // A file that is not a socket is left alone.
  { std::ofstream(paths.socket) << "not a socket"; }
  std::string output;
  EXPECT_EQ(RunToEnd(kService, {"--socket", paths.socket, "--registry", "none"}, &output), 1);
  EXPECT_NE(output.find("is not a socket"), std::string::npos) << output;
  EXPECT_EQ(ReadText(paths.socket), "not a socket");
}

TEST(MachineServiceProgram, AMalformedRegistryIsNamedAndKept) {
  Paths paths;
  { std::ofstream(paths.registry) << "[HKLM\\Software\\Broken\n"; }
  std::string output;
  EXPECT_EQ(RunToEnd(kService, {"--socket", paths.socket, "--registry", paths.registry}, &output), 1);
  EXPECT_NE(output.find("did not load: line 1"), std::string::npos) << output;
  EXPECT_EQ(ReadText(paths.registry), "[HKLM\\Software\\Broken\n");
  EXPECT_EQ(ModeOf(paths.socket), 0u);
}

TEST(MachineServiceProgram, ListensInTheRuntimeFolderByDefault) {
  std::string runtime = Unique("runtime");
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime}};
  Process service;
  ASSERT_TRUE(service.Start(kService, {"--registry", "none"}, env));
  ASSERT_TRUE(service.WaitForOutput("listening on " + runtime + "/kr4400-machine.sock", 60s)) << service.Output();
  EXPECT_EQ(ModeOf(runtime + "/kr4400-machine.sock") & 0777, 0600u);
  std::string status;
  EXPECT_EQ(RunToEnd(kService, {"--status"}, &status, env), 0) << status;
  ASSERT_TRUE(service.Signal(SIGINT));
  EXPECT_EQ(service.Wait(60s), 0) << service.Output();
  std::filesystem::remove_all(runtime);
}

// Where a program looks for the service: the runtime folder when it is a
// folder of this user, else a folder of the user's own under /tmp; the
// variable that names a socket, or turns the service off.
TEST(MachineServicePaths, DefaultAndNamedSockets) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
    explicit Saved(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
    }
    ~Saved() {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  } runtime("XDG_RUNTIME_DIR"), named("KR_MACHINE_SOCKET");
  const std::string fallback = "/tmp/kr4400-machine-" + std::to_string(::getuid()) + "/machine.sock";
  std::string mine = Unique("runtime-paths");
  std::filesystem::create_directories(mine);
  struct Case {
    const char* runtime;  // null: unset
    std::string expected;
  } cases[] = {
      {nullptr, fallback},
      {"", fallback},
      {"relative/folder", fallback},
      {"/no/such/folder", fallback},
      {mine.c_str(), mine + "/kr4400-machine.sock"},
  };
  for (const Case& c : cases) {
    if (c.runtime)
      ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(KrMachine::DefaultSocketPath(), c.expected) << (c.runtime ? c.runtime : "(unset)");
  }
  ::unsetenv("KR_MACHINE_SOCKET");
  EXPECT_EQ(KrMachine::ClientSocketPath(), mine + "/kr4400-machine.sock");
  ::setenv("KR_MACHINE_SOCKET", "/tmp/elsewhere.sock", 1);
  EXPECT_EQ(KrMachine::ClientSocketPath(), "/tmp/elsewhere.sock");
  for (const char* off : {"none", ""}) {
    ::setenv("KR_MACHINE_SOCKET", off, 1);
    EXPECT_EQ(KrMachine::ClientSocketPath(), std::nullopt) << off;
  }
  std::filesystem::remove_all(mine);
}

}  // namespace
