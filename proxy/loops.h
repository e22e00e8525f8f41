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
#include "probe_ports.h"
#include "transfer_loop.h"

namespace vetra {

// The eventfds that wake the loops, one each.
class Wakers {
 public:
  void add(int fd) { fds_.push_back(fd); }
  void all() const;

 private:
  std::vector<int> fds_;
};

// The waiting lines, shared by the reader and every loop, in the order they were read.
class LineQueue {
 public:
  explicit LineQueue(const Wakers& wakers) : wakers_(wakers) {}

  // --- the main thread ---
  // Moves `lines` to the end of the waiting line (leaving it empty) and wakes the loops.
  void hand(std::vector<std::string>& lines);
  // No more lines will come: a loop with nothing left may end.
  void endInput();
  // Lines that never got a probe (after a stop, or out of memory), once every loop
  // has ended.
  std::int64_t leftover() const;

  // --- the loops ---
  // The input has ended, no line waits and no loop holds one it took.
  bool drained() const;
  // See LineSource.
  void take(std::vector<std::string>& out, std::size_t max);
  void settle(std::vector<std::string>& out, std::size_t from);
  void retry(std::string&& line);

 private:
  const Wakers& wakers_;
  mutable std::mutex mutex_;  // guards lines_, inHand_ and inputEnded_
  std::deque<std::string> lines_;
  std::int64_t inHand_ = 0;  // taken by a loop, not settled yet
  std::int64_t dropped_ = 0;  // lines that retry() had no memory to keep
  bool inputEnded_ = false;
};

// The working lines on their way to the main thread, printed as they are delivered.
class ResultSink {
 public:
  // Its success line goes to the console and the line to the writer, in one order for
  // both. The main thread is woken when the first of a burst waits.
  void deliver(std::string&& line, double seconds);
  // Working lines delivered since the last call, in the order they succeeded, appended
  // to `out`. Into an empty `out` they are swapped, which allocates nothing.
  void takeResults(std::deque<std::string>& out);
  // Set-up: the main thread's eventfd.
  void setWaker(int fd) { waker_ = fd; }

 private:
  std::mutex mutex_;
  std::deque<std::string> results_;
  int waker_ = -1;  // the main thread's eventfd: working lines wait
};

// What the reader and the loops share: the parts above and the stop flag. The probe
// sets see it only as their source of lines and sink for verdicts.
class Handover final : public LineSource, public VerdictSink {
 public:
  // --- the main thread ---
  void hand(std::vector<std::string>& lines) { lines_.hand(lines); }
  void endInput() { lines_.endInput(); }
  // Ctrl-C: every loop ends its probes now.
  void stop();
  void takeResults(std::deque<std::string>& out) { results_.takeResults(out); }
  std::int64_t leftover() const { return lines_.leftover(); }

  // --- the loops ---
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  bool drained() const { return lines_.drained(); }

  // --- the probe sets ---
  void take(std::vector<std::string>& out, std::size_t max) override { lines_.take(out, max); }
  void settle(std::vector<std::string>& out, std::size_t from) override {
    lines_.settle(out, from);
  }
  void retry(std::string&& line) override { lines_.retry(std::move(line)); }
  void deliver(std::string&& line, double seconds) override {
    results_.deliver(std::move(line), seconds);
  }

  // Set-up: the eventfds that wake the loops and the main thread.
  void addWaker(int fd) { wakers_.add(fd); }
  void setResultsWaker(int fd) { results_.setWaker(fd); }

 private:
  Wakers wakers_;
  LineQueue lines_{wakers_};
  ResultSink results_;
  std::atomic<bool> stopping_{false};
};

// What the status line shows of the probing, summed over the loops.
struct LoopFigures {
  std::int64_t finished = 0;
  std::int64_t working = 0;
  std::int64_t unavailable = 0;
  std::int64_t inFlight = 0;
};

// What to say of an open-file limit too low for a single probe: the limit, and the one
// that will do. `toOpen`: descriptors of our own that are not open yet but must be.
std::string descriptorShortage(int toOpen);

class Loops {
 public:
  Loops();
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Sizes the descriptor budget and starts one loop per CPU the process may run on
  // (taskset narrows it), fewer when the open-file limit leaves too few descriptors for
  // them. Returns false and fills *err when not even one can start; tooFewDescriptors()
  // then tells whether the limit is why.
  bool start(std::string* err);
  bool tooFewDescriptors() const { return tooFewDescriptors_; }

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
  Handover handover_;
  std::vector<std::unique_ptr<Loop>> loops_;
  int endedFd_ = -1;
  int resultsFd_ = -1;
  std::atomic<int> ended_{0};
  bool tooFewDescriptors_ = false;
};

}  // namespace vetra
