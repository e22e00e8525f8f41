// Writes the proxy list of a benchmark scenario, the lines that should work, and a few
// figures about the list. Deterministic: the same arguments give the same bytes.
//
// Groups, in any order:
//   KIND=COUNT@PORT,PORT...  COUNT proxies, each with its own address 127.x.y.z (z in
//                            1..254, from 127.1.0.1 upward, numbered across the groups),
//                            ports taken round-robin. A KIND ending in '+' answers with
//                            the marker: its lines go to EXPECTED.
//   junk=COUNT               COUNT distinct lines that are not host:port, in the shapes
//                            scraped lists carry (a space or a tab for the colon, a URL
//                            scheme, no port); about 20 bytes each.
//   repeat=COUNT             COUNT copies of lines drawn from the distinct ones above.
//   collide=COUNT            COUNT distinct lines of 16 bytes: eight decimal digits, then
//                            the 8 bytes of 0x9e3779b97f4a7c15 little-endian. A multiply
//                            hash with that multiplier and no seed sends all of them to
//                            one slot: a list built to collide.
//   plain=COUNT              the same digits with eight hex digits after them: an ordinary
//                            list of the same length and bytes per line, to compare with.
//                            Neither kind is host:port.
// The whole list is shuffled with SEED. A list line is held as a 64-bit (group, index)
// pair and formatted on output, so ten million lines cost 80 MB here, not gigabytes.
// On stdout: lines, distinct, repeats, probes (distinct host:port lines), expected,
// line_bytes (the distinct lines' bytes, line feeds excluded), as key=value.
// Usage: gen_list LIST EXPECTED SEED GROUP...
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_GROUPS 32
#define MAX_PORTS 16
#define INDEX_BITS 40

enum kind { PROXY, JUNK, REPEAT, COLLIDE, PLAIN };

struct group {
    enum kind kind;
    int expected;       // a proxy group whose lines should work
    uint64_t count;
    uint64_t base;      // number of its first proxy, or of its first junk line
    int ports[MAX_PORTS];
    int nports;
};

static struct group groups[MAX_GROUPS];
static int ngroups;

static uint64_t rng_state;

static uint64_t next_random(void) {  // splitmix64
    uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

static uint64_t random_below(uint64_t n) {  // n < 2^32 here, so the bias is negligible
    return (uint64_t)(((unsigned __int128)next_random() * n) >> 64);
}

// A bijection on 32 bits: distinct junk numbers give distinct addresses, spread widely.
static uint32_t scramble(uint32_t x) {
    x *= 0x9e3779b1u;
    x ^= x >> 15;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    return x;
}

static int format_line(uint64_t entry, char *buf, size_t size) {
    const struct group *g = &groups[entry >> INDEX_BITS];
    uint64_t j = entry & ((1ull << INDEX_BITS) - 1);
    if (g->kind == PROXY) {
        uint64_t i = g->base + j;
        return snprintf(buf, size, "127.%u.%u.%u:%d", (unsigned)(1 + i / (254 * 256)),
                        (unsigned)(i / 254 % 256), (unsigned)(1 + i % 254),
                        g->ports[j % (uint64_t)g->nports]);
    }
    if (g->kind == COLLIDE || g->kind == PLAIN) {
        char digits[16];
        snprintf(digits, sizeof digits, "%08u", (unsigned)(g->base + j));
        memcpy(buf, digits, 8);
        if (g->kind == PLAIN) {
            snprintf(digits, sizeof digits, "%08x", scramble((uint32_t)(g->base + j)));
            memcpy(buf + 8, digits, 8);
        } else {
            for (int k = 0; k < 8; k++) buf[8 + k] = (char)(0x9e3779b97f4a7c15ull >> 8 * k);
        }
        return 16;
    }
    uint64_t n = g->base + j;
    uint32_t a = scramble((uint32_t)n);
    unsigned o1 = a >> 24, o2 = (a >> 16) & 255, o3 = (a >> 8) & 255, o4 = a & 255;
    unsigned port = 1 + (a ^ (a >> 13)) % 65535;
    switch (n % 4) {  // no colon, a colon inside the host, or no port: never host:port
    case 0: return snprintf(buf, size, "%u.%u.%u.%u %u", o1, o2, o3, o4, port);
    case 1: return snprintf(buf, size, "http://%u.%u.%u.%u:%u", o1, o2, o3, o4, port);
    case 2: return snprintf(buf, size, "%u.%u.%u.%u:", o1, o2, o3, o4);
    default: return snprintf(buf, size, "%u.%u.%u.%u\t%u", o1, o2, o3, o4, port);
    }
}

static int parse_group(const char *arg, uint64_t *proxies, uint64_t *junk) {
    if (ngroups == MAX_GROUPS) return -1;
    struct group *g = &groups[ngroups];
    const char *eq = strchr(arg, '=');
    if (!eq) return -1;
    char *end;
    g->count = strtoull(eq + 1, &end, 10);
    if (end == eq + 1 || g->count >= (1ull << INDEX_BITS)) return -1;
    size_t name = (size_t)(eq - arg);
    if (name == 4 && !strncmp(arg, "junk", 4) && !*end) {
        g->kind = JUNK;
        g->base = *junk;
        *junk += g->count;
        if (*junk > UINT32_MAX) return -1;  // beyond that the addresses would repeat
    } else if (name == 6 && !strncmp(arg, "repeat", 6) && !*end) {
        g->kind = REPEAT;
    } else if (((name == 7 && !strncmp(arg, "collide", 7)) ||
                (name == 5 && !strncmp(arg, "plain", 5))) && !*end) {
        static uint64_t numbered[2];  // per kind: eight digits number the lines
        g->kind = *arg == 'c' ? COLLIDE : PLAIN;
        g->base = numbered[g->kind == PLAIN];
        numbered[g->kind == PLAIN] += g->count;
        if (numbered[g->kind == PLAIN] > 100000000) return -1;
    } else {
        if (*end != '@' || name == 0) return -1;
        g->kind = PROXY;
        g->expected = arg[name - 1] == '+';
        g->base = *proxies;
        *proxies += g->count;
        for (const char *p = end + 1; *p; p = *end ? end + 1 : end) {
            long port = strtol(p, &end, 10);
            if (end == p || port <= 0 || port > 65535 || g->nports == MAX_PORTS ||
                (*end && *end != ','))
                return -1;
            g->ports[g->nports++] = (int)port;
        }
        if (g->nports == 0) return -1;
    }
    ngroups++;
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s LIST EXPECTED SEED KIND=COUNT@PORT,... | junk=COUNT | "
                        "repeat=COUNT | collide=COUNT | plain=COUNT ...\n", argv[0]);
        return 2;
    }
    rng_state = strtoull(argv[3], NULL, 10);
    uint64_t proxies = 0, junk = 0, distinct = 0, repeats = 0;
    for (int i = 4; i < argc; i++) {
        if (parse_group(argv[i], &proxies, &junk)) {
            fprintf(stderr, "bad group: %s\n", argv[i]);
            return 2;
        }
        if (groups[ngroups - 1].kind == REPEAT) repeats += groups[ngroups - 1].count;
        else distinct += groups[ngroups - 1].count;
    }
    if (repeats && !distinct) {
        fprintf(stderr, "repeat needs distinct lines to copy\n");
        return 2;
    }
    uint64_t total = distinct + repeats;
    uint64_t *entries = malloc(total * sizeof *entries);
    if (!entries) { perror("gen_list"); return 1; }
    uint64_t n = 0;
    for (int g = 0; g < ngroups; g++)
        if (groups[g].kind != REPEAT)
            for (uint64_t j = 0; j < groups[g].count; j++)
                entries[n++] = (uint64_t)g << INDEX_BITS | j;
    while (n < total) entries[n++] = entries[random_below(distinct)];
    for (uint64_t i = total; i > 1; i--) {  // Fisher-Yates
        uint64_t k = random_below(i), t = entries[i - 1];
        entries[i - 1] = entries[k];
        entries[k] = t;
    }

    FILE *list = fopen(argv[1], "w"), *expected = fopen(argv[2], "w");
    if (!list || !expected) { perror("gen_list"); return 1; }
    static char listbuf[1 << 20];
    setvbuf(list, listbuf, _IOFBF, sizeof listbuf);
    char line[64];
    uint64_t expected_count = 0, line_bytes = 0;
    for (uint64_t i = 0; i < total; i++) {
        int len = format_line(entries[i], line, sizeof line);
        line[len] = '\n';
        fwrite(line, 1, (size_t)len + 1, list);
    }
    // The distinct lines once each, in group order: their bytes, and the expected ones.
    for (int g = 0; g < ngroups; g++) {
        if (groups[g].kind == REPEAT) continue;
        for (uint64_t j = 0; j < groups[g].count; j++) {
            int len = format_line((uint64_t)g << INDEX_BITS | j, line, sizeof line);
            line_bytes += (uint64_t)len;
            if (groups[g].expected) {
                fprintf(expected, "%s\n", line);
                expected_count++;
            }
        }
    }
    if (fclose(list) || fclose(expected)) { perror("gen_list"); return 1; }
    printf("lines=%" PRIu64 "\ndistinct=%" PRIu64 "\nrepeats=%" PRIu64 "\nprobes=%" PRIu64
           "\nexpected=%" PRIu64 "\nline_bytes=%" PRIu64 "\n",
           total, distinct, repeats, proxies, expected_count, line_bytes);
    free(entries);
    return 0;
}
