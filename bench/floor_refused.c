// The refused floor: what a refused probe costs at the least. One thread makes COUNT
// non-blocking connects to ports where nothing listens, WINDOW of them in flight at once,
// each to its own address 127.x.y.z numbered as gen_list numbers proxies, ports taken
// round-robin. Each one is socket + connect + epoll (add, wait) + the error read from the
// socket + close: what any prober must do to learn that a proxy refused.
// Stops after COUNT connects or LIMIT_S seconds, whichever comes first, and prints
// key=value lines: connects ended, how they ended (refused / other), the wall time and
// its own CPU (getrusage) over the loop alone, and the CPU per connect in µs.
// Usage: floor_refused COUNT WINDOW LIMIT_S PORT[,PORT...]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_PORTS 16

static int ports[MAX_PORTS], nports;
static long started, ended, refused, other, start_failed;

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static double cpu_s(struct rusage *ru, int sys) {
    struct timeval *tv = sys ? &ru->ru_stime : &ru->ru_utime;
    return (double)tv->tv_sec + tv->tv_usec / 1e6;
}

static void ended_with(int err) {
    ended++;
    if (err == ECONNREFUSED) refused++;
    else other++;
}

// Starts connect number `started`; returns 1 when it is in flight on the epoll set.
static int start_one(int ep) {
    long i = started++;
    struct sockaddr_in a = {.sin_family = AF_INET,
                            .sin_port = htons((uint16_t)ports[i % nports])};
    a.sin_addr.s_addr = htonl((127u << 24) | (uint32_t)(1 + i / (254 * 256)) << 16 |
                              (uint32_t)(i / 254 % 256) << 8 | (uint32_t)(1 + i % 254));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) { start_failed++; return 0; }
    int r = connect(fd, (struct sockaddr *)&a, sizeof a);
    if (r != 0 && errno == EINPROGRESS) {
        struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) return 1;
        start_failed++;
    } else {
        ended_with(r == 0 ? 0 : errno);  // settled at once: nothing to wait for
    }
    close(fd);
    return 0;
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s COUNT WINDOW LIMIT_S PORT[,PORT...]\n", argv[0]);
        return 2;
    }
    long count = atol(argv[1]), window = atol(argv[2]);
    double limit = atof(argv[3]);
    for (char *p = strtok(argv[4], ","); p && nports < MAX_PORTS; p = strtok(NULL, ","))
        ports[nports++] = atoi(p);
    if (count <= 0 || window <= 0 || limit <= 0 || nports == 0) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    // The window needs its descriptors; a soft limit of 1024 is common.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) { perror("epoll_create1"); return 1; }
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    double start = now_s(), wall;
    long in_flight = 0, peak = 0;
    struct epoll_event evs[256];
    for (;;) {
        wall = now_s() - start;
        int late = wall > limit;
        while (!late && in_flight < window && started < count) in_flight += start_one(ep);
        if (in_flight > peak) peak = in_flight;
        if (in_flight == 0) break;
        int n = epoll_wait(ep, evs, 256, 1000);
        if (n < 0 && errno != EINTR) { perror("epoll_wait"); return 1; }
        for (int k = 0; k < n; k++) {
            int fd = evs[k].data.fd, err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            ended_with(err);
            close(fd);  // also takes it out of the epoll set
            in_flight--;
        }
        // Past the time limit the ones in flight are left to end; a refused connect on
        // loopback ends at once, so this wait is short.
        if (late && now_s() - start > 2 * limit) break;
    }
    wall = now_s() - start;
    getrusage(RUSAGE_SELF, &after);
    double user = cpu_s(&after, 0) - cpu_s(&before, 0), sys = cpu_s(&after, 1) - cpu_s(&before, 1);
    printf("connects=%ld\nrefused=%ld\nother=%ld\nstart_failed=%ld\nunfinished=%ld\n", ended,
           refused, other, start_failed, in_flight);
    printf("window=%ld\npeak_in_flight=%ld\nwall_s=%.3f\nuser_s=%.3f\nsys_s=%.3f\n", window,
           peak, wall, user, sys);
    printf("us_per_connect=%.2f\n", ended ? (user + sys) / (double)ended * 1e6 : 0.0);
    return refused == count ? 0 : 1;
}
