// Ctrl-C, SIGTERM and SIGHUP: the first one ends the run early and lets it finish
// normally (output file, summary); a deliberate second one ends the process at once,
// while copies of the first that the system sends with it are let pass.
// A signal the caller chose to ignore (nohup, a script's background job) stays ignored.
// Ctrl-Z (SIGTSTP) is taken by the same thread: the status line is erased, then the
// process stops as it would have.
//
// The signals are blocked in every thread and taken by a thread of their own through a
// signalfd, for the whole process: whatever the other threads wait on (the loops, a
// console that stopped reading, a FIFO), a signal is always taken, and whoever waits
// learns of it through interruptFd().
#pragma once

namespace vetra {

// Blocks the caught signals in the calling thread (and so in every thread started from
// it afterwards) and starts the thread that takes them. Call it before any other
// thread starts. Returns interruptFd(), or -1 if no signal is caught or the thread
// cannot start (the signals are then left as they were).
int catchInterrupts();

// An eventfd that turns readable at the first interrupt and stays so (nobody reads
// it): poll it beside whatever you wait on. -1 while no signal is caught.
int interruptFd();

// True once one of the caught signals arrived.
bool interrupted();

// How long a writer may still wait for a slow reader (the console, a FIFO), for poll():
// -1 (as long as it takes) until the first interrupt, then what is left of a short
// grace, and 0 once that is over.
int writeGraceMs();

// What was found is on disk and the summary is out: from now on every signal ends the
// process at once by its default action, the first one and a late copy of it included
// (the ad feed may wait 15 s).
void releaseInterrupts();

}  // namespace vetra
