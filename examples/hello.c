/* A small console program for trying vorn: a few imports, a real .text. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static unsigned checksum(const char *s)
{
    unsigned h = 2166136261u;
    while (*s) {
        /* The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which
           would change the upper bits of h. */
        h ^= (unsigned char)*s++;
        h *= 16777619u;
    }
    return h;
}

static int compare_ints(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    /* Gives 1, 0 or -1 without the overflow that x - y could hit for far-apart values. */
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    int values[8] = {42, -7, 19, 3, 88, 0, -31, 5};
    const char *name = argc > 1 ? argv[1] : "vorn";

    qsort(values, 8, sizeof values[0], compare_ints);
    for (int i = 0; i < 8; ++i)
        printf("%d%c", values[i], i == 7 ? '\n' : ' ');

    printf("hello, %s: %08X (%u bytes)\n", name, checksum(name), (unsigned)strlen(name));
    printf("tick count: %lu\n", (unsigned long)GetTickCount());
    return 0;
}
