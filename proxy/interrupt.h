// Ctrl-C, SIGTERM and SIGHUP while probing: the first one ends the probing and lets
// the run finish normally (output file, summary); a second one ends the process at
// once. A signal the caller chose to ignore (nohup, a script's background job) stays
// ignored. The signals are taken on the main thread through a signalfd, so a busy
// loop never misses one.
#pragma once

namespace vetra {

// Blocks the caught signals in the calling thread (and so in every thread started
// from it afterwards) and returns a signalfd that reads them; -1 if none is caught or
// the signalfd cannot be made (the signals are then left as they were).
int catchInterrupts();

// Reads what the signalfd holds. On the first signal the interrupt is noted and the
// default action comes back on this thread, so that a second signal ends the process.
void takeInterrupts(int sigfd);

// True once one of the caught signals arrived.
bool interrupted();

// Puts back the dispositions and the mask the process started with; a signal still
// pending counts as the interrupt of the run that is ending, not as a new one.
void releaseInterrupts(int sigfd);

}  // namespace vetra
