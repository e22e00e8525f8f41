// A proxy that plays the judge itself, one behaviour per listening port:
//   work:PORT    reads the request, answers 200 with the marker, closes
//   nomark:PORT  same, but the body lacks the marker
//   slow:PORT    same as work, 300 ms after the request ended
//   hang:PORT    listens and never accepts: the kernel completes the handshake and
//                parks the connection in the accept queue, so tens of thousands of
//                silent proxies cost this process no descriptor at all
// Single thread, epoll, non-blocking. SIGTERM/SIGINT write the counters and exit.
// Usage: fixture STATS_FILE KIND:PORT...   (prints "ready" on stdout once listening)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum kind { WORK, NOMARK, SLOW, HANG, KINDS };
static const char *kind_names[KINDS] = {"work", "nomark", "slow", "hang"};

#define SLOW_MS 300
#define MAX_LISTENERS 64

#define BODY_MARK "<html><body><h1>AZ Environment variables 1.04</h1></body></html>\n"
#define BODY_PLAIN "<html><body><h1>Welcome to the guest network</h1></body></html>\n"
#define HEAD(body) \
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n" \
    "Content-Length: %zu\r\n\r\n%s"

struct conn {            // indexed by descriptor
    uint8_t kind;
    uint8_t matched;     // bytes of "\r\n\r\n" seen so far
    uint8_t first;       // nothing read yet
    uint32_t gen;        // bumped on close, so a delayed answer never hits a reused fd
};

struct delayed { int fd; uint32_t gen; int64_t due_ms; };

static struct conn *conns;
static struct delayed *queue;  // ring; every entry waits the same delay, so FIFO is ordered
static size_t queue_cap, queue_head, queue_len;
static int listen_fd[MAX_LISTENERS], listen_kind[MAX_LISTENERS], listen_port[MAX_LISTENERS];
static int listeners;
static char reply_mark[512], reply_plain[512];
static size_t reply_mark_len, reply_plain_len;
static volatile sig_atomic_t stop;

static struct {
    uint64_t accepted[KINDS], answered[KINDS];
    uint64_t absolute_form, origin_form, closed_early, write_short;
    uint64_t open, open_peak;
} stats;

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void on_signal(int sig) { (void)sig; stop = 1; }

static void close_conn(int fd) {
    conns[fd].gen++;
    stats.open--;
    close(fd);
}

static void answer(int fd) {
    int k = conns[fd].kind;
    const char *r = k == NOMARK ? reply_plain : reply_mark;
    size_t len = k == NOMARK ? reply_plain_len : reply_mark_len;
    // A few hundred bytes always fit an empty send buffer; a short write is counted.
    if (write(fd, r, len) == (ssize_t)len) stats.answered[k]++;
    else stats.write_short++;
    close_conn(fd);
}

static void request_ended(int ep, int fd) {
    if (conns[fd].kind != SLOW) { answer(fd); return; }
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);  // the request is whole: nothing more to read
    if (queue_len == queue_cap) { answer(fd); return; }
    queue[(queue_head + queue_len++) % queue_cap] =
        (struct delayed){fd, conns[fd].gen, now_ms() + SLOW_MS};
}

static void conn_readable(int ep, int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) { stats.closed_early++; close_conn(fd); return; }
        struct conn *c = &conns[fd];
        if (c->first) {
            c->first = 0;
            if (n >= 11 && memcmp(buf, "GET http://", 11) == 0) stats.absolute_form++;
            else stats.origin_form++;
        }
        for (ssize_t i = 0; i < n; i++) {
            char want = (c->matched & 1) ? '\n' : '\r';
            c->matched = buf[i] == want ? c->matched + 1 : (buf[i] == '\r' ? 1 : 0);
            if (c->matched == 4) { request_ended(ep, fd); return; }
        }
    }
}

static void listener_readable(int ep, int li, int max_fd) {
    for (int i = 0; i < 512; i++) {
        int fd = accept4(listen_fd[li], NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (fd >= max_fd) { close(fd); continue; }
        conns[fd] = (struct conn){.kind = (uint8_t)listen_kind[li], .first = 1,
                                  .gen = conns[fd].gen};
        struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)fd};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        stats.accepted[listen_kind[li]]++;
        if (++stats.open > stats.open_peak) stats.open_peak = stats.open;
    }
}

static int run_due(void) {  // answers every delayed request whose time has come
    int64_t now = now_ms();
    while (queue_len) {
        struct delayed *d = &queue[queue_head];
        if (d->due_ms > now) return (int)(d->due_ms - now);
        if (conns[d->fd].gen == d->gen) answer(d->fd);
        queue_head = (queue_head + 1) % queue_cap;
        queue_len--;
    }
    return -1;
}

static int open_listener(const char *kind_port) {
    const char *colon = strchr(kind_port, ':');
    if (!colon || listeners == MAX_LISTENERS) return -1;
    int k = 0;
    while (k < KINDS && strncmp(kind_port, kind_names[k], (size_t)(colon - kind_port))) k++;
    int port = atoi(colon + 1);
    if (k == KINDS || port <= 0 || port > 65535) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port),
                            .sin_addr.s_addr = htonl(INADDR_ANY)};
    // The kernel clamps the backlog to net.core.somaxconn, which run.sh raises.
    if (bind(fd, (struct sockaddr *)&a, sizeof a) || listen(fd, 1 << 20)) {
        perror(kind_port);
        return -1;
    }
    listen_fd[listeners] = fd;
    listen_kind[listeners] = k;
    listen_port[listeners++] = port;
    return 0;
}

static void write_stats(const char *path) {
    FILE *f = fopen(path, "w");
    if (!f) return;
    for (int k = 0; k < KINDS; k++)
        fprintf(f, "accepted_%s=%llu\nanswered_%s=%llu\n", kind_names[k],
                (unsigned long long)stats.accepted[k], kind_names[k],
                (unsigned long long)stats.answered[k]);
    // For a listener, TCP_INFO reports its accept queue: length now, and its limit.
    unsigned long long parked = 0, limit = 0;
    for (int i = 0; i < listeners; i++) {
        if (listen_kind[i] != HANG) continue;
        struct tcp_info ti;
        socklen_t len = sizeof ti;
        if (getsockopt(listen_fd[i], IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
            parked += ti.tcpi_unacked;
            limit = ti.tcpi_sacked;
        }
    }
    fprintf(f, "hang_parked=%llu\nhang_backlog=%llu\n", parked, limit);
    fprintf(f, "absolute_form=%llu\norigin_form=%llu\nclosed_early=%llu\nwrite_short=%llu\n"
               "open_peak=%llu\n",
            (unsigned long long)stats.absolute_form, (unsigned long long)stats.origin_form,
            (unsigned long long)stats.closed_early, (unsigned long long)stats.write_short,
            (unsigned long long)stats.open_peak);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    fprintf(f, "cpu_s=%.3f\n", ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
                                   ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
    fclose(f);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s STATS_FILE KIND:PORT...\n", argv[0]);
        return 2;
    }
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    int max_fd = (int)rl.rlim_cur;
    conns = calloc((size_t)max_fd, sizeof *conns);
    queue_cap = (size_t)max_fd;
    queue = calloc(queue_cap, sizeof *queue);
    reply_mark_len = (size_t)snprintf(reply_mark, sizeof reply_mark, HEAD(BODY_MARK),
                                      strlen(BODY_MARK), BODY_MARK);
    reply_plain_len = (size_t)snprintf(reply_plain, sizeof reply_plain, HEAD(BODY_PLAIN),
                                       strlen(BODY_PLAIN), BODY_PLAIN);

    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 2; i < argc; i++) {
        if (open_listener(argv[i])) {
            fprintf(stderr, "bad listener %s\n", argv[i]);
            return 2;
        }
        if (listen_kind[listeners - 1] == HANG) continue;
        struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (1ull << 32) | (listeners - 1)};
        epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd[listeners - 1], &ev);
    }
    struct sigaction sa = {.sa_handler = on_signal};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);
    printf("ready\n");
    fflush(stdout);

    struct epoll_event evs[256];
    while (!stop) {
        int n = epoll_wait(ep, evs, 256, run_due());
        for (int i = 0; i < n; i++) {
            uint64_t d = evs[i].data.u64;
            if (d >> 32) listener_readable(ep, (int)(d & 0xffffffff), max_fd);
            else conn_readable(ep, (int)d);
        }
    }
    write_stats(argv[1]);
    return 0;
}
