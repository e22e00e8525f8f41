// One event loop per core, and the hand-over between them and the reader: the only
// unit with threads and locks. The main thread reads and de-duplicates the list and
// hands the lines over; every loop takes lines when it has room, so a loop that is done
// with its share takes the next ones and none starves while lines wait. Each loop owns
// its epoll set, timer, multi handles and probes; what the loops share is this
// hand-over, the descriptor budget and the working lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "probe.h"
#include "transfer_loop.h"

namespace vetra {

class Handover {
 public:
  explicit Handover(DescriptorBudget& budget) : budget_(budget) {}

  // --- the main thread ---
  // Moves `lines` to the end of the waiting line (leaving it empty) and wakes the loops.
  void hand(std::vector<std::string>& lines);
  // No more lines will come: a loop with nothing left may end.
  void endInput();
  // Ctrl-C: every loop ends its probes now.
  void stop();
  // Working lines delivered since the last call, in the order they succeeded, appended
  // to `out`. Into an empty `out` they are swapped, which allocates nothing.
  void takeResults(std::deque<std::string>& out);
  // Lines that never got a probe (after a stop), once every loop has ended.
  std::int64_t leftover() const;

  // --- the loops ---
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // The input has ended, no line waits and no loop holds one it took.
  bool drained() const;
  // Moves up to `max` waiting lines to `out`: held-back host names first when a name
  // slot is free, then lines in the order they were read. The loop holds them until it
  // settles them.
  void take(std::vector<std::string>& out, std::size_t max);
  // The loop is done with what it took: out[from..] go back to the head of the line, in
  // their order (no room for them now); the others were started or held back. Clears out.
  void settle(std::vector<std::string>& out, std::size_t from);
  // A probe the system refused a socket: its line goes first again.
  void retry(std::string&& line);
  // A host-name line that must wait for a name slot: it waits in a line of its own, so
  // the addresses behind it go on.
  void holdName(std::string&& line);
  bool namesHeld() const { return namesHeld_.load(std::memory_order_relaxed) > 0; }
  // Takes one of the slots that bound concurrent host-name lookups; lookups that outlived
  // their probe still hold theirs. False when none is free.
  bool takeNameSlot();
  void freeNameSlot() { named_.fetch_sub(1, std::memory_order_relaxed); }
  // A working proxy: its success line goes to the console and the line to the writer,
  // in one order for both. The main thread is woken when the first of a burst waits.
  void deliver(std::string&& line, double seconds);

  // Set-up: the eventfds that wake the loops, and the threads that are ours.
  void addWaker(int fd) { wakers_.push_back(fd); }
  void setResultsWaker(int fd) { resultsWaker_ = fd; }
  void setOwnThreads(int n) { ownThreads_ = n; }

 private:
  void wakeAll();
  int lookupsOutside();

  DescriptorBudget& budget_;
  std::vector<int> wakers_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;  // guards the two lines, inHand_ and inputEnded_
  std::deque<std::string> lines_;
  std::deque<std::string> names_;
  std::int64_t inHand_ = 0;  // taken by a loop, not settled yet
  bool inputEnded_ = false;
  std::atomic<std::int64_t> namesHeld_{0};  // names_.size()

  std::atomic<int> named_{0};  // host-name probes in flight, over every loop
  int ownThreads_ = 0;
  std::atomic<std::int64_t> sampledAt_{0};
  std::atomic<int> outside_{0};

  std::mutex resultsMutex_;
  std::deque<std::string> results_;
  int resultsWaker_ = -1;  // the main thread's eventfd: working lines wait
};

// What the status line shows of the probing, summed over the loops.
struct LoopFigures {
  std::int64_t finished = 0;
  std::int64_t working = 0;
  std::int64_t unavailable = 0;
  std::int64_t inFlight = 0;
};

class Loops {
 public:
  Loops();
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Sizes the descriptor budget and starts one loop per CPU the process may run on
  // (taskset narrows it). Returns false and fills *err when not even one can start.
  bool start(std::string* err);

  Handover& handover() { return handover_; }
  // Readable when a loop has ended.
  int endedFd() const { return endedFd_; }
  // Readable when working lines wait to be taken (Handover::takeResults).
  int resultsFd() const { return resultsFd_; }
  bool allEnded() const { return ended_.load() == static_cast<int>(loops_.size()); }
  // Waits for every loop to end.
  void join();
  LoopFigures figures() const;
  // Why the probes that did not work failed, summed over the loops; after join() only.
  FailureTally failureTally() const;

 private:
  struct Loop;
  void run(Loop& loop);

  DescriptorBudget budget_;
  Handover handover_{budget_};
  std::vector<std::unique_ptr<Loop>> loops_;
  int endedFd_ = -1;
  int resultsFd_ = -1;
  std::atomic<int> ended_{0};
};

}  // namespace vetra
