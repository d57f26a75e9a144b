// The memory files a client hands the machine service: its signal words
// (kSignals), whose words the service moves for each signal of the client's
// events, and its shared pages (kShare), which the driver maps. The service
// takes only files sealed against shrinking (a client that cut one short
// would take the pages from under the service) and long enough: signal
// words once per session (anything else drops the connection), pages
// refused in the reply; the service goes on serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ServiceProcess.h"
#include "kr_machine_protocol.h"

namespace {

using namespace MachineTest;
using namespace std::chrono_literals;
using KrMachine::kSignalWords;

const std::string kService = KR_MACHINE_SERVICE;
constexpr size_t kLength = kSignalWords * sizeof(uint32_t);

// A memory file of length bytes, sealed against shrinking or not.
int MemoryFile(size_t length, bool sealed) {
  int fd = ::memfd_create("krm-test-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, off_t(length)) != 0) return -1;
  if (sealed && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) return -1;
  return fd;
}

class Connection {
 public:
  explicit Connection(const std::string& socket) : fd_(KrMachine::ConnectTo(socket)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Hello() { return Ask(KrMachine::kHello, Greeting(), -1); }
  // Hands over a file as the signal words; true when the service took them.
  bool HandOver(int file) { return Ask(KrMachine::kSignals, {}, file); }
  bool Answers() { return Ask(KrMachine::kStatus, {}, -1); }
  // Shares a file's first length bytes at a page-aligned base; the
  // service's result (0: taken), or -1 when it answered nothing.
  int Share(int file, uint64_t length) {
    KrMachine::Writer w;
    w.U64(uint64_t(1) << 32).U64(length);
    if (!Ask(KrMachine::kShare, w.Data(), file) || reply_.size() != 4) return -1;
    KrMachine::Reader r(reply_);
    return int(r.U32());
  }

 private:
  static std::vector<uint8_t> Greeting() {
    return KrMachine::Writer().U32(KrMachine::kProtocolVersion).U32(64).U64(0).Data();
  }
  bool Ask(uint32_t kind, const std::vector<uint8_t>& payload, int pass) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint32_t answered = 0;
    return KrMachine::SendFrameWithFd(fd_, kind, payload, pass) && KrMachine::ReadFrame(fd_, &answered, &reply_) &&
           answered == KrMachine::kReply;
  }
  int fd_;
  std::vector<uint8_t> reply_;
};

class MachineServiceSharedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Start(kService, {"--socket", socket, "--registry", "none"}));
    ASSERT_TRUE(service.WaitForOutput("listening on", 60s)) << service.Output();
  }
  void TearDown() override {
    Connection after(socket);
    ASSERT_TRUE(after.Hello());
    EXPECT_TRUE(after.Answers()) << "the service goes on serving";
    ASSERT_TRUE(service.Signal(SIGTERM));
    EXPECT_EQ(service.Wait(60s), 0) << service.Output();
    ::unlink(socket.c_str());
  }
  const std::string socket = Unique("files-socket");
  Process service;
};

TEST_F(MachineServiceSharedFiles, OnlySealedWholeSignalWordsAreTakenOncePerSession) {
  struct Case {
    const char* what;
    size_t length;
    bool sealed;
    bool taken;
  };
  const Case cases[] = {
      {"sealed, whole", kLength, true, true},
      {"not sealed: the client could cut it short", kLength, false, false},
      {"sealed but short", kLength - 4096, true, false},
      {"sealed and longer", 2 * kLength, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(socket);
    ASSERT_TRUE(connection.Hello());
    int file = MemoryFile(c.length, c.sealed);
    ASSERT_GE(file, 0);
    EXPECT_EQ(connection.HandOver(file), c.taken);
    if (c.taken) {
      EXPECT_TRUE(connection.Answers());
      int again = MemoryFile(kLength, true);
      EXPECT_FALSE(connection.HandOver(again)) << "a second hand-over in one session";
      ::close(again);
    }
    ::close(file);
  }
  Connection none(socket);
  ASSERT_TRUE(none.Hello());
  EXPECT_FALSE(none.HandOver(-1)) << "signal words without their file";
}

TEST_F(MachineServiceSharedFiles, OnlySealedPagesAreShared) {
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* what;
    size_t fileLength;
    bool sealed;
    int result;
  };
  const Case cases[] = {
      {"sealed", 4 * page, true, 0},
      {"not sealed: the client could cut it short", 4 * page, false, 1},
      {"sealed but shorter than shared", 2 * page, true, 1},
  };
  Connection connection(socket);
  ASSERT_TRUE(connection.Hello());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int file = MemoryFile(c.fileLength, c.sealed);
    ASSERT_GE(file, 0);
    EXPECT_EQ(connection.Share(file, 4 * page), c.result);
    ::close(file);
  }
}

}  // namespace
