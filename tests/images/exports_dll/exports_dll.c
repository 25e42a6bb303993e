/* A DLL for vorn's import and export report tests. exports_dll.def lays out its exports:
 * named ones, ordinal-only ones, a gap in the ordinal range and a data export, from ordinal
 * base 16. It is linked without the C runtime, so its import table holds only what this file
 * calls: functions by name from KERNEL32 and USER32, and one function by ordinal from
 * companion.dll (see companion.def). */
#include <windows.h>

__declspec(dllimport) int __stdcall companion_entry(int value);

unsigned exported_counter = 0;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}

unsigned elapsed_ticks(unsigned since)
{
    ++exported_counter;
    return GetTickCount() - since;
}

int text_length(const char *text)
{
    return lstrlenA(text);
}

int show_message(const char *text)
{
    return MessageBoxA(NULL, text, "exports_dll", MB_OK | MB_ICONINFORMATION);
}

int a_function_name_longer_than_thirty_six_characters(int x)
{
    return x * 3 + 1;
}

int ordinal_only_square(int x)
{
    return x * x;
}

int ordinal_only_cube(int x)
{
    return x * x * x;
}

int via_companion(int x)
{
    return companion_entry(x) + 1;
}
