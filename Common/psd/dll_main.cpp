// The module's DLL entry point (Windows only).  The module keeps no state
// of its own, so there is nothing to set up or tear down for any process or
// thread.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
