#include "Debug/DebugOutput.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "Utilities/Text/Utf8.h"
#include "Utilities/Text/WideText.h"
#include "io.h"
#include "windows.h"
#include "winsock2.h"

namespace ZQ {

namespace {

// The process's one UDP socket and its destination.
struct NetworkSink {
  Mutex lock;
  Ws2::SOCKET socket = Ws2::INVALID_SOCKET;
  sockaddr_in destination{};
};

NetworkSink& Sink() {
  // Never destroyed: the debug streams flush into it during static
  // destruction.
  static NetworkSink* sink = new NetworkSink();
  return *sink;
}

// The first IPv4 address of name as dotted text, or "" when it has none.
std::string FirstAddress(const char* name) {
  if (!name) return std::string();
  hostent* entry = Ws2::gethostbyname(name);
  if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list ||
      !entry->h_addr_list[0]) {
    return std::string();
  }
  in_addr address;
  std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  return Ws2::inet_ntoa(address);
}

void SendText(Ws2::SOCKET s, const sockaddr_in& to, const char* text, size_t length) {
  if (Ws2::sendto(s, text, static_cast<int>(length), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
      Ws2::SOCKET_ERROR) {
    (void)Ws2::WSAGetLastError();  // dropped
  }
}

// UTF-16 to UTF-8 on standard error: the console's wide error stream. A
// high surrogate waits for its partner.
class WideConsoleBuf : public std::basic_streambuf<wchar> {
 protected:
  std::streamsize xsputn(const wchar* text, std::streamsize count) override {
    MutexLock hold(lock);
    units.append(text, static_cast<size_t>(count));
    Write();
    return count;
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const wchar unit = traits_type::to_char_type(ch);
    xsputn(&unit, 1);
    return ch;
  }

 private:
  void Write() {
    size_t ready = units.size();
    if (ready > 0 && units[ready - 1] >= 0xD800 && units[ready - 1] <= 0xDBFF) --ready;
    const std::string bytes = Text::Utf16ToUtf8String(units.data(), ready);
    std::cerr.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    units.erase(0, ready);
  }
  Mutex lock;
  std::u16string units;
};

std::basic_ostream<wchar>& WideConsole() {
  static WideConsoleBuf* buffer = new WideConsoleBuf();
  static std::basic_ostream<wchar>* stream = new std::basic_ostream<wchar>(buffer);
  return *stream;
}

}  // namespace

// ---- the stream buffers

void DebugOutput::Emit(const std::string& text) {
  if (port <= 0) {
    OutputDebugStringA(text.c_str());
  } else {
    SendDatagram(host.empty() ? nullptr : host.c_str(), port, text.c_str());
  }
}

void DebugOutput::Emit(const std::u16string& text) {
  if (port <= 0) {
    OutputDebugStringW(text.c_str());
  } else {
    const std::string bytes = Text::Utf16ToUtf8String(text.data(), text.size());
    SendDatagram(host.empty() ? nullptr : host.c_str(), port, bytes.c_str());
  }
}

template <class CharT>
basic_debugbuf<CharT>::basic_debugbuf(DebugOutput* owner) : owner(owner) {
  // No put area: every character comes through xsputn or overflow, under
  // the lock.
  this->setp(nullptr, nullptr);
}

template <class CharT>
basic_debugbuf<CharT>::~basic_debugbuf() {
  if (written) sync();
}

template <class CharT>
std::streamsize basic_debugbuf<CharT>::xsputn(const CharT* text, std::streamsize count) {
  if (count <= 0) return 0;
  MutexLock hold(lock);
  written = true;
  std::streamsize done = 0;
  while (done < count) {
    if (static_cast<std::streamsize>(pending.size()) > DebugOutput::kPieceLength - 1) sync();
    const std::streamsize room = DebugOutput::kPieceLength - static_cast<std::streamsize>(pending.size());
    const std::streamsize piece = std::min(room, count - done);
    pending.append(text + done, static_cast<size_t>(piece));
    done += piece;
  }
  return done;
}

template <class CharT>
typename basic_debugbuf<CharT>::int_type basic_debugbuf<CharT>::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  MutexLock hold(lock);
  written = true;
  pending.push_back(traits_type::to_char_type(ch));
  return ch;
}

template <class CharT>
int basic_debugbuf<CharT>::sync() {
  MutexLock hold(lock);
  owner->Emit(pending);
  pending.clear();
  return 0;
}

template <class CharT>
basic_dostream<CharT>::basic_dostream(DebugOutput* owner)
    : std::basic_ostream<CharT>(nullptr), buffer(new basic_debugbuf<CharT>(owner)) {
  this->init(buffer);
}

template <class CharT>
basic_dostream<CharT>::~basic_dostream() {
  this->rdbuf(nullptr);
  delete buffer;
}

template class basic_debugbuf<char>;
template class basic_debugbuf<wchar>;
template class basic_dostream<char>;
template class basic_dostream<wchar>;

// ---- the debug output object

DebugOutput::DebugOutput()
    : narrowStream(this), wideStream(this), narrowTarget(&narrowStream), wideTarget(&wideStream) {}

DebugOutput::~DebugOutput() { host.clear(); }

namespace {
DebugOutput processOutput;
}  // namespace

DebugOutput& DebugOutput::Instance() { return processOutput; }

namespace {
constexpr SHORT kConsoleLines = 500;

// Rebinds one of the runtime's files to a standard handle of the console,
// unbuffered.
void RebindToConsole(FILE* stream, DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_TEXT);
  if (fd < 0) return;
  std::fflush(stream);
  _dup2(fd, _fileno(stream));
  _close(fd);
  std::setvbuf(stream, nullptr, _IONBF, 0);
}
}  // namespace

void DebugOutput::OpenConsole() {
  AllocConsole();
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(output, &info)) {
    info.dwSize.Y = kConsoleLines;
    SetConsoleScreenBufferSize(output, info.dwSize);
  }
  RebindToConsole(stdout, STD_OUTPUT_HANDLE);
  RebindToConsole(stdin, STD_INPUT_HANDLE);
  RebindToConsole(stderr, STD_ERROR_HANDLE);
  std::ios::sync_with_stdio(true);
  narrowTarget = &std::cerr;
  wideTarget = &WideConsole();
}

void DebugOutput::SetNetworkTarget(const char* newHost, int newPort) {
  if (newHost) host = newHost;
  port = newPort;
}

void DebugOutput::SendDatagram(const char* host, int port, const char* text) {
  NetworkSink& sink = Sink();
  MutexLock hold(sink.lock);
  if (sink.socket == Ws2::INVALID_SOCKET) {
    Ws2::WSADATA data;
    Ws2::WSAStartup(0x0202, &data);
    std::string dotted = FirstAddress(host);
    if (dotted.empty()) {
      char own[64] = {};
      if (Ws2::gethostname(own, sizeof own) == 0) {
        own[sizeof own - 1] = 0;
        dotted = FirstAddress(own);
      }
    }
    if (dotted.empty()) dotted = "127.0.0.1";
    sink.destination = sockaddr_in{};
    sink.destination.sin_family = AF_INET;
    sink.destination.sin_addr.s_addr = Ws2::inet_addr(dotted.c_str());
    sink.destination.sin_port = htons(static_cast<uint16_t>(port));
    sink.socket = Ws2::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sink.socket == Ws2::INVALID_SOCKET) return;
    for (const std::string& part : {std::string("*** APPLICATION Launched on "), dotted, std::string("***\n")})
      SendText(sink.socket, sink.destination, part.data(), part.size());
  }
  if (text && *text) SendText(sink.socket, sink.destination, text, std::strlen(text));
}

void DebugOutput::CloseNetwork() {
  NetworkSink& sink = Sink();
  MutexLock hold(sink.lock);
  if (sink.socket != Ws2::INVALID_SOCKET) Ws2::closesocket(sink.socket);
  sink.socket = Ws2::INVALID_SOCKET;
}

// ---- the command-line switch

void ApplyDebugConsoleSwitch(const wchar* commandLine, DebugOutput& output) {
  if (!commandLine) return;
  std::string line = Text::Utf16ToUtf8String(commandLine, Text::Length(commandLine));
  for (char& c : line) c = Text::ToUpper(c);
  static const std::string kSwitch = "-DEBUG_CONSOLE";
  if (line.find(kSwitch) == std::string::npos) return;
  const size_t colonForm = line.find(kSwitch + ":");
  if (colonForm == std::string::npos) {
    output.OpenConsole();
    return;
  }
  const size_t t = colonForm + kSwitch.size() + 1;
  const size_t colon = line.find(':', t);
  const size_t blank = line.find(' ', t);
  const size_t portEnd = colon != std::string::npos ? colon : (blank != std::string::npos ? blank : line.size());
  if (portEnd - t < 2) return;
  const int port = std::atoi(line.substr(t, portEnd - t).c_str());
  std::string host;
  if (colon != std::string::npos && (blank == std::string::npos || colon < blank)) {
    const size_t hostEnd = line.find(' ', colon + 1);
    host = line.substr(colon + 1, (hostEnd == std::string::npos ? line.size() : hostEnd) - colon - 1);
  }
  output.SetNetworkTarget(host.empty() ? nullptr : host.c_str(), port);
}

void ApplyDebugConsoleSwitch() { ApplyDebugConsoleSwitch(GetCommandLineW(), DebugOutput::Instance()); }

}  // namespace ZQ
