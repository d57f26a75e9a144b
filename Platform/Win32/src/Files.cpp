// Paths, files and devices: CreateFile with share modes, ReadFile,
// WriteFile, GetFileSize, and DeviceIoControl routed through the
// device-path table.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>

#include "Win32Internal.h"
#include "kr_machine_link.h"
#include "kr_win32.h"

namespace KrWin32 {

namespace {

constexpr DWORD kRead = 1, kWrite = 2, kDelete = 4;

// What an access mask asks for, as read/write/delete bits.
DWORD AccessBits(DWORD access) {
  DWORD bits = 0;
  if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE)) bits |= kRead;
  if (access & (GENERIC_WRITE | GENERIC_ALL)) bits |= kWrite;
  if (access & (DELETE | GENERIC_ALL)) bits |= kDelete;
  return bits;
}

// The share bits in the same order (FILE_SHARE_READ/WRITE/DELETE are 1/2/4).
DWORD ShareBits(DWORD share) { return share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE); }

struct OpenRecord {
  DWORD access;  // kRead/kWrite/kDelete
  DWORD share;
};

struct DeviceEntry {
  std::string path;
  DeviceHandlers handlers;
};

struct State {
  std::mutex mutex;
  std::string machineRoot;
  bool rootSet = false;
  // Opens by share key (a folded device path, or "file:" + host path).
  std::map<std::string, std::list<OpenRecord>> opens;
  std::map<std::string, std::shared_ptr<DeviceEntry>> devices;  // by folded path
};

State& GetState() {
  static State* state = new State();
  return *state;
}

class File : public Object {
 public:
  File() : Object(Kind::File) {}
  // The device or file itself is closed when nothing uses the object any
  // more: a request still running on another thread keeps it open.
  ~File() override {
    ReleaseShare();
    if (deviceOpen && device->handlers.close) device->handlers.close(context);
    if (fd >= 0) {
      ::close(fd);
      if (deleteOnClose) ::unlink(hostPath.c_str());
    }
  }
  // Closing the last handle ends the open's claim on the path at once.
  void LastHandleClosed() override { ReleaseShare(); }

  std::string shareKey;
  std::list<OpenRecord>::iterator record;
  bool registered = false;
  DWORD access = 0;  // kRead/kWrite/kDelete
  int fd = -1;
  std::string hostPath;
  bool deleteOnClose = false;
  std::shared_ptr<DeviceEntry> device;
  void* context = nullptr;
  bool deviceOpen = false;

 private:
  void ReleaseShare() {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (!registered) return;
    auto it = s.opens.find(shareKey);
    it->second.erase(record);
    if (it->second.empty()) s.opens.erase(it);
    registered = false;
  }
};

// The sharing rule: a new open is refused when it asks for an access an
// existing open does not share, or shares less than an existing open uses.
// An open for none of read, write and delete is not checked (and, recorded
// as sharing everything, stands in nobody's way).
bool SharingAllows(const std::list<OpenRecord>& existing, DWORD access, DWORD share) {
  if (access == 0) return true;
  for (const OpenRecord& r : existing) {
    if ((access & ~r.share) != 0) return false;
    if ((r.access & ~share) != 0) return false;
  }
  return true;
}

DWORD ErrnoToWin32(int e, bool parentMissing) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return parentMissing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

bool IsDevicePrefix(const std::string& path) {
  return path.size() >= 4 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
         (path[2] == '?' || path[2] == '.') && (path[3] == '\\' || path[3] == '/');
}

// The key of a host file among the opens: its path with links resolved.
std::string HostShareKey(const std::string& host) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::path(host), ec);
  if (ec) canonical = fs::path(host).lexically_normal();
  return "file:" + canonical.string();
}

// Reserves a place among the opens of key; false on a sharing violation.
bool Reserve(const std::string& key, DWORD access, DWORD share, std::list<OpenRecord>::iterator* out) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto& list = s.opens[key];
  if (!SharingAllows(list, access, share)) {
    if (list.empty()) s.opens.erase(key);
    return false;
  }
  *out = list.insert(list.end(), OpenRecord{access, access ? share : kRead | kWrite | kDelete});
  return true;
}

HANDLE OpenDevice(std::shared_ptr<DeviceEntry> device, const std::string& path, DWORD desired, DWORD share) {
  auto file = std::make_shared<File>();
  file->access = AccessBits(desired);
  file->shareKey = "device:" + FoldCase(device->path);
  if (!Reserve(file->shareKey, file->access, ShareBits(share), &file->record))
    return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  file->registered = true;
  file->device = std::move(device);
  DWORD error = ERROR_SUCCESS;
  if (file->device->handlers.open) error = file->device->handlers.open(path, desired, share, &file->context);
  if (error != ERROR_SUCCESS) return Fail(error, INVALID_HANDLE_VALUE);  // the reservation goes with file
  file->deviceOpen = true;
  return InsertHandle(std::move(file));
}

HANDLE OpenHostFile(const std::string& platformPath, DWORD desired, DWORD share, DWORD disposition,
                    DWORD flags) {
  namespace fs = std::filesystem;
  std::string host = MapPath(platformPath);
  std::error_code ec;
  auto file = std::make_shared<File>();
  file->access = AccessBits(desired);
  file->shareKey = HostShareKey(host);
  file->hostPath = host;

  int oflags = O_CLOEXEC;
  if ((file->access & kRead) && (file->access & kWrite))
    oflags |= O_RDWR;
  else if (file->access & kWrite)
    oflags |= O_WRONLY;
  else
    oflags |= O_RDONLY;
  struct stat st;
  bool existed = ::stat(host.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  switch (disposition) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!(file->access & kWrite)) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
      oflags |= O_TRUNC;
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  // Sharing is checked before anything on disk changes (a refused
  // CREATE_ALWAYS truncates nothing).
  if (!Reserve(file->shareKey, file->access, ShareBits(share), &file->record))
    return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  file->registered = true;
  int fd = ::open(host.c_str(), oflags, 0666);
  if (fd < 0) {
    int e = errno;
    bool parentMissing = !fs::exists(fs::path(host).parent_path().empty() ? fs::path(".") : fs::path(host).parent_path(), ec);
    return Fail(ErrnoToWin32(e, parentMissing), INVALID_HANDLE_VALUE);
  }
  file->fd = fd;
  file->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  HANDLE handle = InsertHandle(std::move(file));
  bool reportExisting = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

std::mutex& FallbackMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
DevicePathFallback& Fallback() {
  static DevicePathFallback* f = new DevicePathFallback;
  return *f;
}

// The handlers of a device path of the machine service (false when the
// process uses none): the fallback's, else the plain requests.
bool ServiceDevice(const std::string& path, DeviceHandlers* handlers) {
  DevicePathFallback fallback;
  {
    std::lock_guard lock(FallbackMutex());
    fallback = Fallback();
  }
  if (fallback) return fallback(path, handlers);
  if (!KrMachine::Remote()) return false;
  handlers->open = [](const std::string& p, DWORD access, DWORD share, void** context) -> DWORD {
    return KrMachine::Open(p, access, share, context);
  };
  handlers->close = [](void* context) { KrMachine::Close(context); };
  handlers->ioctl = [](void* context, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned) -> DWORD {
    uint32_t done = 0;
    DWORD error = KrMachine::Control(context, code, in, inSize, out, outSize, &done);
    *returned = done;
    return error;
  };
  return true;
}

HANDLE CreateFileUtf8(const std::string& path, DWORD desired, DWORD share, DWORD disposition, DWORD flags) {
  if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::shared_ptr<DeviceEntry> device;
  {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto it = s.devices.find(FoldCase(path));
    if (it != s.devices.end()) device = it->second;
  }
  if (device) {
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)
      return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    return OpenDevice(std::move(device), path, desired, share);
  }
  if (IsDevicePrefix(path)) {
    // Not a device of this process: perhaps one of the machine service's.
    auto entry = std::make_shared<DeviceEntry>();
    entry->path = path;
    if (!ServiceDevice(path, &entry->handlers)) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)
      return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    return OpenDevice(std::move(entry), path, desired, share);
  }
  return OpenHostFile(path, desired, share, disposition, flags);
}

void ReleaseReservation(const std::string& key, std::list<OpenRecord>::iterator record) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.opens.find(key);
  it->second.erase(record);
  if (it->second.empty()) s.opens.erase(it);
}

BOOL DeleteFileUtf8(const std::string& path) {
  std::string host = MapPath(path);
  // Deleting is an open for delete access: every open of the file must
  // share it.
  std::string key = HostShareKey(host);
  std::list<OpenRecord>::iterator record;
  if (!Reserve(key, kDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &record))
    return Fail(ERROR_SHARING_VIOLATION, FALSE);
  struct stat st;
  int e = 0;
  if (::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    e = EISDIR;  // a folder is not a file to delete
  else if (::unlink(host.c_str()) != 0)
    e = errno;
  ReleaseReservation(key, record);
  if (e != 0) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(host).parent_path();
    return Fail(ErrnoToWin32(e, !parent.empty() && !std::filesystem::exists(parent, ec)), FALSE);
  }
  return TRUE;
}

}  // namespace

void SetMachineRoot(const std::string& hostFolder) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.machineRoot = hostFolder;
  s.rootSet = true;
}

std::string MachineRoot() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (s.rootSet) return s.machineRoot;
  if (const char* env = std::getenv("KR_MACHINE_ROOT"); env && *env) return env;
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

std::string MapPath(const std::string& platformPath) {
  std::string p = platformPath;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    char drive = static_cast<char>(p[0] >= 'a' ? p[0] - 'a' + 'A' : p[0]);
    std::string rest = p.substr(2);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    std::string out = MachineRoot() + "/" + drive;
    if (!rest.empty()) out += "/" + rest;
    return out;
  }
  return p;
}

std::string PlatformPath(const std::string& hostPath) {
  std::string p = hostPath;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::string ProgramFolder() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return PlatformPath(path.substr(0, path.rfind('/')));
}

bool RegisterDevicePath(const std::string& path, DeviceHandlers handlers) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  std::string key = FoldCase(path);
  if (path.empty() || s.devices.count(key)) return false;
  auto entry = std::make_shared<DeviceEntry>();
  entry->path = path;
  entry->handlers = std::move(handlers);
  s.devices.emplace(key, std::move(entry));
  return true;
}

std::shared_ptr<void> ReserveDeviceSharing(const std::string& path, DWORD desiredAccess, DWORD shareMode) {
  struct Reservation {
    std::string key;
    std::list<OpenRecord>::iterator record;
    ~Reservation() {
      if (!key.empty()) ReleaseReservation(key, record);
    }
  };
  auto r = std::make_shared<Reservation>();
  r->key = "device:" + FoldCase(path);
  if (!Reserve(r->key, AccessBits(desiredAccess), ShareBits(shareMode), &r->record)) {
    r->key.clear();
    return nullptr;  // nothing reserved: the destructor must not release
  }
  return r;
}

void SetDevicePathFallback(DevicePathFallback fallback) {
  std::lock_guard lock(FallbackMutex());
  Fallback() = std::move(fallback);
}

bool UnregisterDevicePath(const std::string& path) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.devices.erase(FoldCase(path)) != 0;
}

HANDLE HandleOfDescriptor(int fd, bool read, bool write) {
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  auto file = std::make_shared<File>();
  file->fd = fd;
  file->access = (read ? kRead : 0) | (write ? kWrite : 0);
  return InsertHandle(file);
}

int DescriptorOfHandle(HANDLE handle) {
  auto file = LookupAs<File>(handle, Object::Kind::File);
  return file ? file->fd : -1;
}

}  // namespace KrWin32

using namespace KrWin32;

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  return CreateFileUtf8(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  return CreateFileUtf8(Narrow(lpFileName), dwDesiredAccess, dwShareMode, dwCreationDisposition,
                        dwFlagsAndAttributes);
}

namespace {
// ReadFile and WriteFile: checks the handle and arguments, then moves up to
// count bytes with op (read or write), looping over partial transfers.
template <class Op>
BOOL Transfer(HANDLE handle, DWORD need, bool bufferMissing, DWORD count, LPDWORD done, LPOVERLAPPED overlapped,
              Op op) {
  auto file = LookupAs<File>(handle, Object::Kind::File);
  if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (done) *done = 0;
  if (overlapped) return Fail(ERROR_NOT_SUPPORTED, FALSE);
  if (file->fd < 0) return Fail(ERROR_INVALID_FUNCTION, FALSE);
  if (!(file->access & need)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (bufferMissing && count) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  DWORD moved = 0;
  while (moved < count) {
    ssize_t n = op(file->fd, moved, count - moved);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ERROR_GEN_FAILURE, FALSE);
    }
    if (n == 0) break;
    moved += static_cast<DWORD>(n);
  }
  if (done) *done = moved;
  return TRUE;
}
}  // namespace

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return DeleteFileUtf8(lpFileName);
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return DeleteFileUtf8(Narrow(lpFileName));
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  return Transfer(hFile, kRead, !lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
                  [&](int fd, DWORD at, DWORD n) { return ::read(fd, static_cast<char*>(lpBuffer) + at, n); });
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  return Transfer(hFile, kWrite, !lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped,
                  [&](int fd, DWORD at, DWORD n) { return ::write(fd, static_cast<const char*>(lpBuffer) + at, n); });
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto file = LookupAs<File>(hFile, Object::Kind::File);
  if (!file) return Fail(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
  if (file->fd < 0) return Fail(ERROR_INVALID_FUNCTION, INVALID_FILE_SIZE);
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return Fail(ERROR_GEN_FAILURE, INVALID_FILE_SIZE);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
  auto file = LookupAs<File>(hDevice, Object::Kind::File);
  if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (lpOverlapped) return Fail(ERROR_NOT_SUPPORTED, FALSE);
  if (!lpBytesReturned) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *lpBytesReturned = 0;
  if ((!lpInBuffer && nInBufferSize) || (!lpOutBuffer && nOutBufferSize))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (!file->deviceOpen || !file->device->handlers.ioctl) return Fail(ERROR_INVALID_FUNCTION, FALSE);
  // The access the code demands (bits 14-15: read 1, write 2) must have been
  // granted to the handle.
  DWORD required = (dwIoControlCode >> 14) & 3;
  if (((required & 1) && !(file->access & kRead)) || ((required & 2) && !(file->access & kWrite)))
    return Fail(ERROR_ACCESS_DENIED, FALSE);
  DWORD returned = 0;
  DWORD error = file->device->handlers.ioctl(file->context, dwIoControlCode, lpInBuffer, nInBufferSize,
                                             lpOutBuffer, nOutBufferSize, &returned);
  *lpBytesReturned = returned > nOutBufferSize ? nOutBufferSize : returned;
  if (error != ERROR_SUCCESS) return Fail(error, FALSE);
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto file = LookupAs<File>(hFile, Object::Kind::File);
  if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (file->fd < 0) return Fail(ERROR_INVALID_FUNCTION, FALSE);
  if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return Fail(ERROR_GEN_FAILURE, FALSE);
  lpFileSize->QuadPart = static_cast<LONGLONG>(st.st_size);
  return TRUE;
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod) {
  auto file = LookupAs<File>(hFile, Object::Kind::File);
  if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (file->fd < 0) return Fail(ERROR_INVALID_FUNCTION, FALSE);
  int whence;
  switch (dwMoveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: return Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  const off_t position = ::lseek(file->fd, static_cast<off_t>(liDistanceToMove.QuadPart), whence);
  if (position < 0) return Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ERROR_GEN_FAILURE, FALSE);
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = static_cast<LONGLONG>(position);
  return TRUE;
}
