// The user's locale as a setting of the machine.
#include <atomic>

#include "Win32Internal.h"
#include "kr_win32.h"

namespace KrWin32 {

namespace {
std::atomic<DWORD> userLcid{0x0409};
}  // namespace

void SetUserDefaultLCID(DWORD lcid) { userLcid.store(lcid); }

}  // namespace KrWin32

LCID WINAPI GetUserDefaultLCID() { return KrWin32::userLcid.load(); }
