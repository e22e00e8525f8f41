// Ctrl-C and SIGTERM while probing: the first one ends the probing and lets the run
// finish normally (output file, summary); a second one ends the process at once.
#pragma once

#include <signal.h>

namespace vetra {

// Blocks SIGINT and SIGTERM except while the loop waits (see interruptWaitMask), so
// a signal is never lost between a check and the wait.
void catchInterrupts();

// True once SIGINT or SIGTERM arrived.
bool interrupted();

// The signal mask to wait with: the caught signals unblocked. Null when not catching.
const sigset_t* interruptWaitMask();

// Back to the default dispositions, unblocked: from now on a signal ends the process.
void releaseInterrupts();

}  // namespace vetra
