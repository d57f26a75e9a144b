// One run of a program that keeps its settings in two ini files: it reads
// "RendererType" from AppSettings.ini (all users) and "CurrentSkinIndex"
// from UserSettings.ini (this user), prints them, and with "write" stores 0
// and 2 and ends at once, closing nothing.
//   IniRunProgram <machine root> read|write
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ObjectBase/StringT.h"
#include "System/File.h"
#include "System/IniFileManager.h"
#include "kr_win32.h"

using namespace ZQ;

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  KrWin32::SetMachineRoot(argv[1]);
  const bool write = std::strcmp(argv[2], "write") == 0;
  RCPtr<LIniFileManager> settings = LIniFileManager::Create();
  if (settings->Load(WString()) != 0) return 65;  // the library beside the program
  const WString common(KrWin32::PlatformPath(KrWin32::MapPath("C:\\ProgramData\\Corvix\\KR4400")).c_str());
  const WString user(
      KrWin32::PlatformPath(KrWin32::MapPath("C:\\Users\\Default\\AppData\\Roaming\\Corvix\\KR4400")).c_str());
  if (FileUtils::DirectoryExists(common) < 0 || FileUtils::DirectoryExists(user) < 0) return 66;
  ULONG app = 0;
  ULONG mine = 0;
  if (settings->OpenIniFile(common + WString(u"\\AppSettings.ini"), u"1.0", u"KR4400", app) != 0) return 67;
  if (settings->OpenIniFile(user + WString(u"\\UserSettings.ini"), u"1.0", u"KR4400", mine) != 0) return 68;
  LONG renderer = -1;
  LONG skin = -1;
  settings->GetIniValueInt(app, u"RendererType", 1, renderer);
  settings->GetIniValueInt(mine, u"CurrentSkinIndex", 0, skin);
  std::printf("RendererType=%d CurrentSkinIndex=%d\n", static_cast<int>(renderer), static_cast<int>(skin));
  std::fflush(stdout);
  if (write) {
    if (settings->SetIniValueInt(app, u"RendererType", 0) != 0) return 69;
    if (settings->SetIniValueInt(mine, u"CurrentSkinIndex", 2) != 0) return 70;
    _exit(0);
  }
  return 0;
}
