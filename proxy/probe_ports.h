// What a probe set needs from outside itself: lines to probe and a place for the ones
// that work. The probe set runs on one thread and knows no other; whoever owns the
// threads (loops.cc) provides both and does its own locking behind them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vetra {

class LineSource {
 public:
  // Moves up to `max` waiting lines to `out`; they are the caller's until it settles
  // them.
  virtual void take(std::vector<std::string>& out, std::size_t max) = 0;
  // Done with what was taken: out[from..] go back to the head of the line, in their
  // order (no room for them now); the others were started or held back. Clears out.
  virtual void settle(std::vector<std::string>& out, std::size_t from) = 0;
  // A line whose probe could not run for want of descriptors: it goes first again.
  virtual void retry(std::string&& line) = 0;

 protected:
  ~LineSource() = default;
};

class VerdictSink {
 public:
  // A working proxy's line, and how long its probe took.
  virtual void deliver(std::string&& line, double seconds) = 0;

 protected:
  ~VerdictSink() = default;
};

}  // namespace vetra
