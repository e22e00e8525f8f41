#include "interrupt.h"

namespace vetra {
namespace {

volatile sig_atomic_t gotSignal = 0;
bool catching = false;
sigset_t waitMask;
sigset_t savedMask;

void onSignal(int) { gotSignal = 1; }

}  // namespace

void catchInterrupts() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, &savedMask);
  waitMask = savedMask;
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND: the handler is used once; the second signal takes the default.
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  catching = true;
}

bool interrupted() { return gotSignal != 0; }

const sigset_t* interruptWaitMask() { return catching ? &waitMask : nullptr; }

void releaseInterrupts() {
  if (!catching) return;
  catching = false;
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
}

}  // namespace vetra
