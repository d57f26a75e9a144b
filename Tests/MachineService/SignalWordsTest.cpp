// The signal words a client hands the machine service (kSignals): a memory
// file both map, whose words the service moves for each signal of the
// client's events. The service takes only a file sealed against shrinking
// (a client that cut it short would take the pages from under the
// service's signals), of the full size, once per session; anything else
// drops the connection, and the service goes on serving.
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
int WordsFile(size_t length, bool sealed) {
  int fd = ::memfd_create("krm-test-words", MFD_CLOEXEC | MFD_ALLOW_SEALING);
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

 private:
  static std::vector<uint8_t> Greeting() {
    return KrMachine::Writer().U32(KrMachine::kProtocolVersion).U32(64).U64(0).Data();
  }
  bool Ask(uint32_t kind, const std::vector<uint8_t>& payload, int pass) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint32_t answered = 0;
    std::vector<uint8_t> reply;
    return KrMachine::SendFrameWithFd(fd_, kind, payload, pass) && KrMachine::ReadFrame(fd_, &answered, &reply) &&
           answered == KrMachine::kReply;
  }
  int fd_;
};

TEST(MachineServiceSignalWords, OnlySealedWholeWordsAreTakenOncePerSession) {
  const std::string socket = Unique("words-socket");
  Process service;
  ASSERT_TRUE(service.Start(kService, {"--socket", socket, "--registry", "none"}));
  ASSERT_TRUE(service.WaitForOutput("listening on", 60s)) << service.Output();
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
    int file = WordsFile(c.length, c.sealed);
    ASSERT_GE(file, 0);
    EXPECT_EQ(connection.HandOver(file), c.taken);
    if (c.taken) {
      EXPECT_TRUE(connection.Answers());
      int again = WordsFile(kLength, true);
      EXPECT_FALSE(connection.HandOver(again)) << "a second hand-over in one session";
      ::close(again);
    }
    ::close(file);
  }
  Connection none(socket);
  ASSERT_TRUE(none.Hello());
  EXPECT_FALSE(none.HandOver(-1)) << "signal words without their file";
  Connection after(socket);
  ASSERT_TRUE(after.Hello());
  EXPECT_TRUE(after.Answers()) << "the service goes on serving";
  ASSERT_TRUE(service.Signal(SIGTERM));
  EXPECT_EQ(service.Wait(60s), 0) << service.Output();
  ::unlink(socket.c_str());
}

}  // namespace
