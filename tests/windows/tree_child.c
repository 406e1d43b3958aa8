/* A stand-in for a Windows tool that hangs past its time-out after starting
   a process of its own. Started with "grandchild", it is that process: it
   touches the file named by its second argument for as long as it lives.
   Only the signature check's script hangs; any other script (the network
   shield's readings) ends at once with nothing, as Wine's own stub does,
   and an elevated one (the network actions) is recorded first. */
#include <windows.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && wcscmp(argv[1], L"grandchild") == 0) {
    for (;;) {
      HANDLE f = CreateFileW(argv[2], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
      if (f != INVALID_HANDLE_VALUE) {
        DWORD n;
        WriteFile(f, "x", 1, &n, NULL);
        CloseHandle(f);
      }
      Sleep(100);
    }
  }
  if (wcsstr(GetCommandLineW(), L"-Verb RunAs")) {
    /* An elevated action: its whole command line is kept, in UTF-8, one a
       line, in elevated.log beside this program. */
    wchar_t logPath[MAX_PATH];
    GetModuleFileNameW(NULL, logPath, MAX_PATH);
    wcscpy(wcsrchr(logPath, L'\\') + 1, L"elevated.log");
    HANDLE f = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f != INVALID_HANDLE_VALUE) {
      static char line[65536];
      int n = WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, sizeof line - 1, NULL, NULL);
      if (n > 0) {
        DWORD w;
        line[n - 1] = '\n';
        WriteFile(f, line, (DWORD)n, &w, NULL);
      }
      CloseHandle(f);
    }
    return 0;
  }
  if (!wcsstr(GetCommandLineW(), L"Get-AuthenticodeSignature")) return 0;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  wchar_t marker[MAX_PATH];
  wcscpy(marker, self);
  wcscpy(wcsrchr(marker, L'\\') + 1, L"grandchild.alive");
  wchar_t cmd[3 * MAX_PATH];
  swprintf(cmd, 3 * MAX_PATH, L"\"%ls\" grandchild \"%ls\"", self, marker);
  STARTUPINFOW si = {sizeof si};
  PROCESS_INFORMATION pi;
  if (CreateProcessW(self, cmd, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  Sleep(600000);
  return 0;
}
