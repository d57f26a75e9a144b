// The debug output streams: an 8-bit and a wide (UTF-16) stream whose text
// goes, flush by flush, to the debugger, or as UDP datagrams to a listener
// once a network target is set. OpenConsole turns the targets to the
// console's error streams instead.
//
// A run written at once leaves the buffer in pieces of at most 1023
// characters, each emitted by its own flush. Each stream serialises its
// writers on a lock of its own, so threads may share the streams.
//
// The wide streams have no locale facets for UTF-16: write text and flush
// with std::flush (std::endl needs a widening facet).
#pragma once

#include <ostream>
#include <sstream>
#include <string>

#include "ObjectBase/ZQChar.h"
#include "Threads/Sync.h"

namespace ZQ {

class DebugOutput;

template <class CharT>
class basic_debugbuf : public std::basic_stringbuf<CharT> {
 public:
  using int_type = typename std::basic_stringbuf<CharT>::int_type;
  using traits_type = typename std::basic_stringbuf<CharT>::traits_type;

  // owner: whose network target the flushes follow.
  explicit basic_debugbuf(DebugOutput* owner);
  basic_debugbuf(const basic_debugbuf&) = delete;
  basic_debugbuf& operator=(const basic_debugbuf&) = delete;
  // Flushes once more when anything was ever written.
  ~basic_debugbuf() override;

 protected:
  std::streamsize xsputn(const CharT* text, std::streamsize count) override;
  // Single characters, collected without the piece limit.
  int_type overflow(int_type ch) override;
  // Emits the collected text; 0.
  int sync() override;

 private:
  DebugOutput* owner;
  Mutex lock;
  std::basic_string<CharT> pending;
  bool written = false;
};

template <class CharT>
class basic_dostream : public std::basic_ostream<CharT> {
 public:
  explicit basic_dostream(DebugOutput* owner);
  basic_dostream(const basic_dostream&) = delete;
  basic_dostream& operator=(const basic_dostream&) = delete;
  ~basic_dostream() override;

 private:
  basic_debugbuf<CharT>* buffer;
};

class DebugOutput {
 public:
  // Pieces a long write is cut into.
  static constexpr std::streamsize kPieceLength = 1023;

  DebugOutput();
  DebugOutput(const DebugOutput&) = delete;
  DebugOutput& operator=(const DebugOutput&) = delete;
  ~DebugOutput();

  // The process's debug output.
  static DebugOutput& Instance();

  // Points both targets to the console's error streams (going on without a
  // console when there is none).
  void OpenConsole();
  // A non-null host replaces the stored one (empty text empties it); the
  // port is stored as given; 0 or less keeps the output on the debugger.
  void SetNetworkTarget(const char* host, int port);
  // One datagram of text to port of host (null: this machine); the first
  // call opens the socket and announces the run.
  static void SendDatagram(const char* host, int port, const char* text);
  // Tests: closes the socket, so that the next datagram opens it again.
  static void CloseNetwork();

  std::ostream& Narrow() { return *narrowTarget; }
  std::basic_ostream<wchar>& Wide() { return *wideTarget; }
  const std::string& GetHost() const { return host; }
  int GetPort() const { return port; }

  basic_dostream<char> narrowStream;
  basic_dostream<wchar> wideStream;
  std::ostream* narrowTarget;
  std::basic_ostream<wchar>* wideTarget;

 private:
  template <class CharT>
  friend class basic_debugbuf;
  // One flush of a stream: to the debugger, or a datagram.
  void Emit(const std::string& text);
  void Emit(const std::u16string& text);

  std::string host;
  int port = -1;
};

// The command line's debug switch, read once at start-up: "-DEBUG_CONSOLE"
// opens the console; "-DEBUG_CONSOLE:<port>[:<host>]" sets the network
// target. The line is compared in upper case, so the host is upper case too.
void ApplyDebugConsoleSwitch(const wchar* commandLine, DebugOutput& output);
// The same on the process's command line and debug output.
void ApplyDebugConsoleSwitch();

extern template class basic_debugbuf<char>;
extern template class basic_debugbuf<wchar>;
extern template class basic_dostream<char>;
extern template class basic_dostream<wchar>;

}  // namespace ZQ
