/* A DLL for vorn's test images: named exports, ordinal-only exports and a data export, with
 * gaps in the ordinal range, laid out by ordinals.def. Built at -O2 by build.sh. */
#include <windows.h>

int ordinals_version = 0x0102;

static unsigned rotate_left(unsigned v, unsigned n)
{
    return (v << (n & 31)) | (v >> ((32 - n) & 31));
}

__declspec(dllexport) unsigned __stdcall checksum_block(const unsigned char *p, unsigned n)
{
    unsigned sum = 0;
    for (unsigned i = 0; i < n; ++i)
        sum = rotate_left(sum, 5) ^ p[i];
    return sum;
}

int add_saturated(int a, int b)
{
    long long s = (long long)a + b;
    if (s > 0x7FFFFFFF)
        return 0x7FFFFFFF;
    if (s < -0x7FFFFFFF - 1)
        return -0x7FFFFFFF - 1;
    return (int)s;
}

unsigned long long divide_u64(unsigned long long n, unsigned d)
{
    return d ? n / d : 0;
}

/* Exported by ordinal only. */
int hidden_square(int v)
{
    return v * v;
}

/* Exported by ordinal only. */
short hidden_mix16(short a, short b)
{
    return (short)((a << 3) ^ (b >> 2) ^ 0x5A5A);
}

const char *describe(int code)
{
    switch (code) {
    case 0: return "none";
    case 1: return "small";
    case 2: return "medium";
    case 3: return "large";
    case 4: return "huge";
    case 5: return "vast";
    default: return "unknown";
    }
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}
