/* A console program of ordinary C for vorn's test images: string handling, 64-bit arithmetic,
 * dense switches (jump tables), structs, function pointers, x87 and SSE2 floating point, and
 * calls into kernel32 and the C runtime. Built at -O0, -O2 and -Os by build.sh. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Keeps the compiler from folding the work away. */
static volatile uint32_t sink32;
static volatile uint64_t sink64;
static volatile double sink_f;

/* The meaning of value depends on kind: the parsed number, the letter count of a word or the
   operator character. The text pointer refers into the scanned string and has no terminator of its
   own, so length marks its end. */
struct token {
    int kind;
    int value;
    const char *text;
    unsigned short length;
    unsigned char flags;
};

struct point {
    short x, y;
};

/* The area function decides how the points are read: polygon_area takes corners as the point
   count, at most 6, while box_area reads just the first two points as opposite corners. */
struct shape {
    const char *name;
    int corners;
    struct point at[6];
    double (*area)(const struct shape *);
};

/* ---- strings ---------------------------------------------------------------------------- */

static size_t copy_bounded(char *to, size_t room, const char *from)
{
    /* The test on n + 1 keeps one byte free for the terminator, so a long source is cut to room -
       1 characters. The result counts the characters copied, without the NUL. */
    size_t n = 0;
    if (room == 0)
        return 0;
    while (n + 1 < room && from[n] != '\0') {
        to[n] = from[n];
        ++n;
    }
    to[n] = '\0';
    return n;
}

static void reverse_in_place(char *s)
{
    size_t n = strlen(s);
    /* Stopping at n / 2 leaves the middle character of an odd length in place; going on to n would
       swap every pair back. */
    for (size_t i = 0; i < n / 2; ++i) {
        char t = s[i];
        s[i] = s[n - 1 - i];
        s[n - 1 - i] = t;
    }
}

static int count_words(const char *s)
{
    /* A word is counted where a non-space follows a space or the start, so runs of blanks add
       nothing. */
    int words = 0, inside = 0;
    for (; *s; ++s) {
        int space = *s == ' ' || *s == '\t' || *s == '\n';
        if (!space && !inside)
            ++words;
        inside = !space;
    }
    return words;
}

static void to_upper_ascii(char *s)
{
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z')
            *s = (char)(*s - 'a' + 'A');
}

static unsigned hash_fnv1a(const char *s)
{
    unsigned h = 2166136261u;
    while (*s) {
        /* The cast keeps bytes above 0x7F from being sign-extended into the upper bits of the hash
           where char is signed. */
        h ^= (unsigned char)*s++;
        h *= 16777619u;
    }
    return h;
}

static const char *find_last(const char *s, char c)
{
    /* Stays NULL when c does not occur. The loop ends before the terminator, so searching for NUL
       gives NULL too, unlike strrchr. */
    const char *hit = NULL;
    for (; *s; ++s)
        if (*s == c)
            hit = s;
    return hit;
}

/* ---- integer arithmetic ----------------------------------------------------------------- */

static uint64_t gcd64(uint64_t a, uint64_t b)
{
    /* When a is smaller than b the first round merely swaps them. 1071 and 462 go through 147 and
       21 to 0, giving 21. */
    while (b != 0) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

static int64_t scaled_ratio(int64_t num, int64_t den, int shift)
{
    if (den == 0)
        return 0;
    /* Shifting before dividing keeps shift fraction bits in the quotient: 1 / 3 with shift 4 gives
       16 / 3 = 5, in sixteenths. */
    return (num << shift) / den;
}

/* Doubles a for each bit of b and adds it where the bit is set, so the full product is never
   formed. m must be nonzero and at most 2^63, or the sum and the doubling could overflow. For 5 *
   6 mod 7, a runs 5, 3, 6 and r becomes 3, then 9 % 7 = 2. */
static uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m)
{
    uint64_t r = 0;
    a %= m;
    while (b) {
        if (b & 1)
            r = (r + a) % m;
        a = (a << 1) % m;
        b >>= 1;
    }
    return r;
}

static uint32_t isqrt32(uint32_t v)
{
    /* Finds the root one binary digit at a time, with bit stepping through powers of four. For v =
       10, bit starts at 4, r becomes 4 and v 6; then bit 1 fits, leaving r = 3. For v = 0 the
       first loop shifts bit down to 0 and the result is 0. */
    uint32_t r = 0, bit = 1u << 30;
    while (bit > v)
        bit >>= 2;
    while (bit) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

static uint32_t bit_mix(uint32_t x)
{
    /* Each xor-shift, odd multiplication and the final rotation by 7 can be undone, so distinct
       inputs give distinct results; 0 stays 0. */
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return (x << 7) | (x >> 25);
}

static int leading_zeros(uint32_t x)
{
    /* __builtin_clz is undefined for 0, hence the separate case. */
    return x ? __builtin_clz(x) : 32;
}

static uint32_t swap_bytes(uint32_t x)
{
    return __builtin_bswap32(x);
}

static short saturate16(int v)
{
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return (short)v;
}

static unsigned short checksum16(const unsigned char *p, size_t n)
{
    /* Each step rotates the 16-bit sum left by one and adds a byte, so the order of the bytes
       matters. The cast drops what the int arithmetic carries past bit 15: 0x8001 rotates to
       0x0003. */
    unsigned short sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = (unsigned short)((sum << 1 | sum >> 15) + p[i]);
    return sum;
}

/* ---- switches: dense ones become jump tables -------------------------------------------- */

static const char *weekday(int d)
{
    switch (d) {
    case 0: return "Sunday";
    case 1: return "Monday";
    case 2: return "Tuesday";
    case 3: return "Wednesday";
    case 4: return "Thursday";
    case 5: return "Friday";
    case 6: return "Saturday";
    default: return "?";
    }
}

static int apply_op(int op, int a, int b)
{
    /* The operator is its character code, as next_token stores it. A zero divisor gives 0, and so
       does an unknown operator, which discards a. Shift counts are masked to 0..31 because larger
       ones are undefined for a 32-bit int. */
    switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return b ? a / b : 0;
    case '%': return b ? a % b : 0;
    case '&': return a & b;
    case '|': return a | b;
    case '^': return a ^ b;
    case '<': return a << (b & 31);
    case '>': return a >> (b & 31);
    default: return 0;
    }
}

static int classify(unsigned char c)
{
    /* The high four bits choose the case; only rows 2 and 3 look at the whole byte, to split off
       the space and the digits. */
    switch (c >> 4) {
    case 0x0: case 0x1: return 0;
    case 0x2: return c == ' ' ? 1 : 2;
    case 0x3: return c <= '9' ? 3 : 2;
    case 0x4: case 0x5: return 4;
    case 0x6: case 0x7: return 5;
    case 0x8: case 0x9: case 0xA: case 0xB: return 6;
    default: return 7;
    }
}

/* ---- a tokenizer over structs ------------------------------------------------------------ */

enum { TOK_END, TOK_NUMBER, TOK_WORD, TOK_OP };

/* Reads one token and returns the position behind it, which the caller passes in again. At the end
   of the string it returns the terminator itself and leaves value unset. */
static const char *next_token(const char *s, struct token *t)
{
    while (*s == ' ')
        ++s;
    t->text = s;
    t->flags = 0;
    if (*s == '\0') {
        t->kind = TOK_END;
        t->length = 0;
        return s;
    }
    if (*s >= '0' && *s <= '9') {
        t->kind = TOK_NUMBER;
        /* strtol moves s past the digits through its second argument, which is what lets length be
           computed below. */
        t->value = (int)strtol(s, (char **)&s, 10);
    } else if ((*s | 0x20) >= 'a' && (*s | 0x20) <= 'z') {
        /* Setting bit 0x20 folds upper case onto lower case, so one range test covers both. */
        t->kind = TOK_WORD;
        while ((*s | 0x20) >= 'a' && (*s | 0x20) <= 'z')
            ++s;
        t->value = (int)(s - t->text);
        t->flags |= 1;
    } else {
        t->kind = TOK_OP;
        t->value = *s++;
    }
    t->length = (unsigned short)(s - t->text);
    return s;
}

/* Works strictly from left to right, without precedence; an operator stays in force until the next
   one, and a word adds its length whatever the operator is. The text in main runs 12, 36, 32, 16,
   23 and ends at 29 after the six letters of "answer". */
static int evaluate(const char *expr)
{
    struct token t;
    int acc = 0, op = '+';
    /* A last token that touches the terminator still has to be handled, so reaching NUL alone does
       not end the loop; the kind must be TOK_END as well. */
    while (*(expr = next_token(expr, &t)) != '\0' || t.kind != TOK_END) {
        if (t.kind == TOK_NUMBER)
            acc = apply_op(op, acc, t.value);
        else if (t.kind == TOK_OP)
            op = t.value;
        else if (t.kind == TOK_WORD)
            acc += t.length;
        if (t.kind == TOK_END)
            break;
    }
    return acc;
}

/* ---- floating point and function pointers ----------------------------------------------- */

static double polygon_area(const struct shape *s)
{
    /* Sums the cross products of neighbouring corners, the modulo joining the last corner to the
       first. The sign depends on the direction of travel and is removed at the end. The triangle
       in main sums to 1200, area 600. */
    double sum = 0.0;
    for (int i = 0; i < s->corners; ++i) {
        const struct point *a = &s->at[i], *b = &s->at[(i + 1) % s->corners];
        sum += (double)a->x * b->y - (double)b->x * a->y;
    }
    return sum < 0 ? -sum / 2 : sum / 2;
}

static double box_area(const struct shape *s)
{
    int w = s->at[1].x - s->at[0].x, h = s->at[1].y - s->at[0].y;
    return (double)w * h;
}

static double newton_sqrt(double v)
{
    /* Starting at or above the root lets the steps come down towards it: for 2 they run 2, 1.5,
       1.4167. The count is fixed, so v = 0 only halves x twenty times and returns about
       0.00000095, not 0. */
    double x = v > 1.0 ? v : 1.0;
    for (int i = 0; i < 20; ++i)
        x = 0.5 * (x + v / x);
    return x;
}

static float lerp(float a, float b, float t)
{
    return a + (b - a) * t;
}

static int round_to_int(double v)
{
    /* The cast truncates toward zero, so half is added away from zero first: -2.5 becomes -3. */
    return (int)(v < 0 ? v - 0.5 : v + 0.5);
}

/* SSE2 code puts 66, F2 and F3 prefixed two-byte opcodes into the image. Both compilers keep
 * x87 for scalar floating point; gcc can be told otherwise per function, clang only vectorises. */
#if defined(__clang__)
#define SSE2_CODE __attribute__((target("sse2")))
#else
#define SSE2_CODE __attribute__((target("sse2,fpmath=sse")))
#endif

SSE2_CODE static double dot_sse2(const double *a, const double *b, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

SSE2_CODE static float scale_sse2(float v, int k)
{
    return v * (float)k + 0.25f;
}

typedef int (*compare_fn)(const void *, const void *);

static int by_value(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    /* Comparing instead of subtracting avoids overflow for values far apart. */
    return (x > y) - (x < y);
}

static int by_value_desc(const void *a, const void *b)
{
    return by_value(b, a);
}

static int by_magnitude(const void *a, const void *b)
{
    /* Values of equal size but opposite sign, such as 1000 and -1000, compare equal, and qsort
       leaves their order unspecified. */
    int x = abs(*(const int *)a), y = abs(*(const int *)b);
    return (x > y) - (x < y);
}

static const compare_fn orders[] = {by_value, by_value_desc, by_magnitude};

static void sort_with(int *v, int n, unsigned which)
{
    /* The modulus must match the number of entries in orders. */
    qsort(v, (size_t)n, sizeof v[0], orders[which % 3]);
}

/* ---- a small table of records ----------------------------------------------------------- */

struct record {
    char name[12];
    int score;
    int64_t total;
    unsigned char grade;
};

static void grade_all(struct record *r, int n)
{
    for (int i = 0; i < n; ++i) {
        int s = r[i].score;
        r[i].grade = (unsigned char)(s >= 90 ? 'A' : s >= 75 ? 'B' : s >= 50 ? 'C' : 'F');
        /* Adds to the total instead of setting it, so a second call would count the score again. */
        r[i].total += (int64_t)s * 1000003;
    }
}

static int64_t average_total(const struct record *r, int n)
{
    int64_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += r[i].total;
    /* An empty table gives 0 instead of dividing by zero. In main the scores sum to 215, and
       215000645 / 3 truncates to 71666881. */
    return n ? sum / n : 0;
}

/* ---- main -------------------------------------------------------------------------------- */

int main(int argc, char **argv)
{
    char buffer[64];
    const char *input = argc > 1 ? argv[1] : "the quick brown fox jumps over the lazy dog";
    int values[10] = {42, -7, 19, 3, 88, 0, -31, 5, 1000, -1000};
    struct record people[3] = {
        {"ada", 95, 0, 0}, {"brian", 71, 0, 0}, {"chen", 49, 0, 0},
    };
    struct shape shapes[2] = {
        {"triangle", 3, {{0, 0}, {40, 0}, {0, 30}}, polygon_area},
        {"box", 2, {{-5, -5}, {15, 25}}, box_area},
    };
    double a[4] = {1.5, 2.5, -3.0, 4.25}, b[4] = {2.0, -1.0, 0.5, 8.0};
    LARGE_INTEGER counter;
    char env[32];
    DWORD got;

    /* An argument longer than 63 characters is cut here, so the word count and hash cover the cut
       text, while checksum16 below reads the whole input. */
    copy_bounded(buffer, sizeof buffer, input);
    printf("words: %d, hash: %08X\n", count_words(buffer), hash_fnv1a(buffer));
    reverse_in_place(buffer);
    to_upper_ascii(buffer);
    printf("reversed: %s (last O at %d)\n", buffer,
           find_last(buffer, 'O') ? (int)(find_last(buffer, 'O') - buffer) : -1);

    for (unsigned k = 0; k < 3; ++k) {
        /* Sorts in place, so each round starts from the order the previous one left. */
        sort_with(values, 10, k);
        for (int i = 0; i < 10; ++i)
            printf("%d%c", values[i], i == 9 ? '\n' : ' ');
    }

    printf("gcd: %llu, ratio: %lld, mulmod: %llu\n",
           (unsigned long long)gcd64(1071ull * 1000000007ull, 462ull * 1000000007ull),
           (long long)scaled_ratio(-123456789012ll, 1000, 4),
           (unsigned long long)mul_mod(0xFFFFFFFFFFFFull, 0x123456789ull, 1000000007ull));
    printf("isqrt: %u, mix: %08X, clz: %d, bswap: %08X, sat: %d, sum16: %04X\n",
           isqrt32(99999999u), bit_mix(12345u), leading_zeros(0x00F00000u), swap_bytes(0x11223344u),
           saturate16(-40000), checksum16((const unsigned char *)input, strlen(input)));

    /* Goes one past Saturday so that the default case is printed too. */
    for (int d = 0; d < 8; ++d)
        printf("%s%c", weekday(d), d == 7 ? '\n' : ',');
    printf("eval: %d, class: %d%d%d\n", evaluate("12 * 3 - 4 / 2 ^ 7 answer"),
           classify('A'), classify('7'), classify(0xE9));

    for (int i = 0; i < 2; ++i)
        printf("%s: %.2f\n", shapes[i].name, shapes[i].area(&shapes[i]));
    printf("sqrt: %.6f, lerp: %.3f, round: %d, dot: %.3f, scale: %.2f\n", newton_sqrt(2.0),
           (double)lerp(1.0f, 3.0f, 0.25f), round_to_int(-2.5), dot_sse2(a, b, 4),
           (double)scale_sse2(1.5f, 3));

    /* Has to run before the grades and the average are printed, since both start at zero. */
    grade_all(people, 3);
    for (int i = 0; i < 3; ++i)
        printf("%-8s %3d %c\n", people[i].name, people[i].score, people[i].grade);
    printf("average total: %lld\n", (long long)average_total(people, 3));

    QueryPerformanceCounter(&counter);
    /* Only the returned length is used. If PATH does not fit in env, it is the size needed,
       including the terminator. */
    got = GetEnvironmentVariableA("PATH", env, sizeof env);
    sink64 = (uint64_t)counter.QuadPart;
    sink32 = GetTickCount() ^ GetCurrentProcessId() ^ got;
    /* The mask limits the argument to 0..65535, within reach of the twenty fixed steps. */
    sink_f = newton_sqrt((double)(sink32 & 0xFFFF));
    printf("module: %p\n", (void *)GetModuleHandleA(NULL));
    return 0;
}
