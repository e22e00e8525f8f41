// Runs one command, samples it while it runs and reports what it cost.
// Every PERIOD ms it counts the child's open descriptors (/proc/PID/fd) and reads its
// RSS and CPU time; the samples go to TRACE as "ms fds rss_kb cpu_ms". At the end it
// prints key=value lines: wall time, the child's user/sys CPU and peak RSS (wait4),
// peak descriptors and when they peaked, its most threads and the CPUs it was allowed
// at the last sample (so a run under taskset shows it took), and the sampler's own CPU.
// The child is killed after LIMIT seconds, or as soon as the runner is told to stop.
// Usage: runner LIMIT_S PERIOD_MS TRACE STDOUT_FILE -- COMMAND ARGS...
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig; stop = 1; }

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static long count_fds(int dirfd) {  // -1 once the process is gone
    // Since Linux 6.2 the size of /proc/PID/fd is the number of open descriptors: a
    // cheap bitmap count, where listing tens of thousands of entries costs a sampler
    // milliseconds of CPU per sample.
    struct stat st;
    if (fstat(dirfd, &st) == 0 && st.st_size > 0) return (long)st.st_size;
    static char buf[1 << 16];
    long n = 0;
    lseek(dirfd, 0, SEEK_SET);
    for (;;) {
        long got = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        if (got < 0) return -1;
        if (got == 0) break;
        for (long off = 0; off < got;) {
            unsigned short reclen = *(unsigned short *)(buf + off + 16);
            if (buf[off + 19] != '.') n++;
            off += reclen;
        }
    }
    return n;
}

static void read_threads(pid_t pid, long *threads, char *cpus, size_t size) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "r");
    if (!f) return;
    while (fgets(line, sizeof line, f)) {
        if (!strncmp(line, "Threads:", 8)) *threads = atol(line + 8);
        else if (!strncmp(line, "Cpus_allowed_list:", 18))
            snprintf(cpus, size, "%s", line + 18 + strspn(line + 18, " \t"));
    }
    fclose(f);
    cpus[strcspn(cpus, "\n")] = 0;
}

static void read_usage(pid_t pid, long *rss_kb, long *cpu_ms) {
    char path[64], text[1024];
    *rss_kb = *cpu_ms = -1;
    snprintf(path, sizeof path, "/proc/%d/statm", pid);
    FILE *f = fopen(path, "r");
    long pages, resident;
    if (f && fscanf(f, "%ld %ld", &pages, &resident) == 2)
        *rss_kb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    if (f) fclose(f);
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    f = fopen(path, "r");
    if (!f) return;
    size_t len = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[len] = 0;
    char *p = strrchr(text, ')');  // the command name may hold spaces
    unsigned long ut, st;
    if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
        *cpu_ms = (long)((ut + st) * 1000 / sysconf(_SC_CLK_TCK));
}

int main(int argc, char **argv) {
    if (argc < 7 || strcmp(argv[5], "--")) {
        fprintf(stderr, "usage: %s LIMIT_S PERIOD_MS TRACE STDOUT_FILE -- COMMAND...\n", argv[0]);
        return 2;
    }
    double limit = atof(argv[1]);
    long period_ms = atol(argv[2]);
    FILE *trace = fopen(argv[3], "w");
    int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!trace || out < 0) { perror("runner: output"); return 2; }
    struct sigaction sa = {.sa_handler = on_signal};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    double start = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the runner
        dup2(out, 1);
        execvp(argv[6], argv + 6);
        perror("runner: exec");
        _exit(127);
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", pid);
    int dirfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Waiting on a pidfd instead of sleeping ends the wall time at the exit, not a period later.
    struct pollfd exited = {.fd = (int)syscall(SYS_pidfd_open, pid, 0), .events = POLLIN};

    long peak_fds = 0, rss, cpu, threads = 0, peak_threads = 0;
    char cpus[128] = "-";
    double peak_at = 0, last_at_peak = 0;
    int status = 0, timed_out = 0;
    struct rusage ru;
    for (;;) {
        pid_t r = wait4(pid, &status, WNOHANG, &ru);
        if (r == pid) break;
        double t = now_s() - start;
        if (!timed_out && (stop || t > limit)) {
            kill(pid, SIGKILL);
            timed_out = 1;
        }
        long fds = dirfd >= 0 ? count_fds(dirfd) : -1;
        read_usage(pid, &rss, &cpu);
        read_threads(pid, &threads, cpus, sizeof cpus);
        if (threads > peak_threads) peak_threads = threads;
        if (fds > peak_fds) { peak_fds = fds; peak_at = t; }
        if (fds == peak_fds) last_at_peak = t;
        fprintf(trace, "%ld %ld %ld %ld\n", (long)(t * 1000), fds, rss, cpu);
        if (exited.fd < 0 || poll(&exited, 1, (int)period_ms) < 0) {
            struct timespec ts = {period_ms / 1000, (period_ms % 1000) * 1000000};
            nanosleep(&ts, NULL);
        }
    }
    double wall = now_s() - start;
    struct rusage self;
    getrusage(RUSAGE_SELF, &self);
    fclose(trace);
    printf("wall_s=%.3f\nuser_s=%.3f\nsys_s=%.3f\nmaxrss_kb=%ld\n", wall,
           ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
           ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6, ru.ru_maxrss);
    printf("peak_fds=%ld\npeak_fds_first_s=%.3f\npeak_fds_last_s=%.3f\n", peak_fds, peak_at,
           last_at_peak);
    printf("peak_threads=%ld\ncpus_allowed=%s\n", peak_threads, cpus);
    printf("sampler_cpu_s=%.3f\n", self.ru_utime.tv_sec + self.ru_utime.tv_usec / 1e6 +
                                       self.ru_stime.tv_sec + self.ru_stime.tv_usec / 1e6);
    printf("exit=%d\ntimed_out=%d\n",
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), timed_out);
    return 0;
}
