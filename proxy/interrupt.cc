#include "interrupt.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>

namespace vetra {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> gotSignal{false};
sigset_t caught;     // the signals we took over
sigset_t savedMask;  // the mask the process started with

}  // namespace

int catchInterrupts() {
  sigemptyset(&caught);
  for (int sig : kSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&caught, sig);
  }
  if (sigisemptyset(&caught)) return -1;
  if (pthread_sigmask(SIG_BLOCK, &caught, &savedMask) != 0) return -1;
  int fd = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    sigemptyset(&caught);
  }
  return fd;
}

void takeInterrupts(int sigfd) {
  signalfd_siginfo info;
  bool any = false;
  while (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  if (!any || gotSignal.exchange(true)) return;
  // Exec left these at their default action (we never catch an ignored one), so
  // unblocking here hands the next one to that action: the process ends.
  pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
}

bool interrupted() { return gotSignal.load(std::memory_order_relaxed); }

void releaseInterrupts(int sigfd) {
  if (sigfd < 0) return;
  if (!gotSignal) {
    signalfd_siginfo info;
    while (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) gotSignal = true;
  }
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  close(sigfd);
}

}  // namespace vetra
