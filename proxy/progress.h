// Live progress of a long run: one status line on standard error, redrawn at most ten
// times a second, only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>

namespace vetra {

struct ProgressFigures {
  std::int64_t linesRead = 0;
  std::int64_t probesDone = 0;
  std::int64_t probesStarted = 0;  // asked for, running or waiting for room
  std::int64_t working = 0;
  std::int64_t failed = 0;
  std::int64_t inFlight = 0;
};

// Standard error is a terminal that can be drawn on: it is one, and not TERM=dumb.
bool wantStatusLine();

class Progress {
 public:
  Progress();  // on when standard error is a terminal, unless TERM=dumb

  // How long the loop may sleep so that the line stays fresh: 100 ms, or -1 when off.
  int maxWaitMs() const { return enabled_ ? 100 : -1; }

  // Redraws the line if it is on and the last draw is at least 100 ms old.
  void update(const ProgressFigures& f);

  // Erases the line for good.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
};

}  // namespace vetra
