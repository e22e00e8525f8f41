#include "interrupt.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "console.h"

namespace vetra {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ctrl-Z is taken too, so that the status line is erased before the process stops.
constexpr int kStop = SIGTSTP;

// A signal this soon after the first one is a copy of the same request, let pass until
// the summary is out. The system sends one request more than once: timeout(1) signals
// its child and then the child's group within microseconds; a closed terminal hangs up
// the session, and the shell passes SIGHUP on to its jobs milliseconds later. The sender
// does not tell copies apart (the shell's copy and the kernel's come from different
// senders, two presses of Ctrl-C both from the kernel); the time does. A person who
// presses Ctrl-C twice on purpose takes longer, and by then the first has ended the run.
constexpr std::int64_t kSameRequestNs = 500'000'000;

// After the first interrupt, a writer waits this long at most for a slow reader.
constexpr std::int64_t kWriteGraceNs = 250'000'000;

int sigFd = -1;
int latchFd = -1;
std::atomic<bool> gotSignal{false};
std::atomic<std::int64_t> firstAtNs{0};  // when the first interrupt was taken
std::atomic<bool> released{false};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Ends the process by the default action of `sig`, as if it had never been blocked.
[[noreturn]] void endProcess(int sig) {
  signal(sig, SIG_DFL);  // it is already: exec left it so, and we never catch an ignored one
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached
}

// Ctrl-Z: the status line goes, the process stops as it would have, and once it goes
// on (fg, bg) the status line may come back.
void stopHere() {
  holdStatus();
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, kStop);
  signal(kStop, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(kStop);  // the whole process stops here, until SIGCONT
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  releaseStatus();
}

void onSignal(int sig) {
  if (sig == kStop) return stopHere();
  std::int64_t now = nowNs();
  if (released.load()) endProcess(sig);
  if (!gotSignal.load()) {
    firstAtNs.store(now);
    gotSignal.store(true);
    std::uint64_t one = 1;
    (void)!write(latchFd, &one, sizeof one);
    return;
  }
  if (now - firstAtNs.load() < kSameRequestNs) return;
  endProcess(sig);
}

void takeSignals() {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = read(sigFd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) onSignal(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace

int catchInterrupts() {
  sigset_t caught;
  sigemptyset(&caught);
  for (int sig : kSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&caught, sig);
  }
  if (sigisemptyset(&caught)) return -1;
  struct sigaction stop {};
  if (sigaction(kStop, nullptr, &stop) == 0 && stop.sa_handler == SIG_DFL)
    sigaddset(&caught, kStop);
  sigset_t saved;
  if (pthread_sigmask(SIG_BLOCK, &caught, &saved) != 0) return -1;
  sigFd = signalfd(-1, &caught, SFD_CLOEXEC);
  latchFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool started = false;
  if (sigFd >= 0 && latchFd >= 0) {
    try {
      // It lives as long as the process: a signal is taken however late it comes.
      std::thread(takeSignals).detach();
      started = true;
    } catch (const std::system_error&) {
    }
  }
  if (!started) {
    if (sigFd >= 0) close(sigFd);
    if (latchFd >= 0) close(latchFd);
    sigFd = latchFd = -1;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  return latchFd;
}

int interruptFd() { return latchFd; }

bool interrupted() { return gotSignal.load(std::memory_order_relaxed); }

int writeGraceMs() {
  if (!gotSignal.load()) return -1;
  std::int64_t left = firstAtNs.load() + kWriteGraceNs - nowNs();
  return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

void releaseInterrupts() { released.store(true); }

}  // namespace vetra
