#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <string>

#include "console.h"

namespace vetra {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

}  // namespace

// A terminal that cannot move its cursor says so with TERM=dumb.
bool wantStatusLine() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
}

Progress::Progress() : enabled_(wantStatusLine()), start_(Clock::now()) {}

void Progress::update(const ProgressFigures& f) {
  if (!enabled_) return;
  // A run sent to the background (Ctrl-Z, then bg) draws nothing over the shell's lines.
  // A terminal that is not ours to ask (not the controlling one) is drawn on as before.
  pid_t foreground = tcgetpgrp(STDERR_FILENO);
  if (foreground >= 0 && foreground != getpgrp()) return;
  Clock::time_point now = Clock::now();
  if (now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  char text[256];
  int n = std::snprintf(text, sizeof text,
                        "read %lld | done %lld/%lld | working %lld | failed %lld | "
                        "in flight %lld | %.1fs",
                        static_cast<long long>(f.linesRead), static_cast<long long>(f.probesDone),
                        static_cast<long long>(f.probesStarted),
                        static_cast<long long>(f.working), static_cast<long long>(f.failed),
                        static_cast<long long>(f.inFlight), elapsed);
  // Cut, never wrapped: one column short of the width, so the cursor stays on the
  // line (a full last column wraps on some terminals). The text is plain ASCII.
  std::size_t columns = terminalColumns();
  std::size_t width = (columns > 0 ? columns : 80) - 1;
  std::string line(text, n < 0 ? 0 : static_cast<std::size_t>(n));
  if (line.size() > width) line.resize(width);
  showStatus(line);
}

void Progress::finish() {
  clearStatus();
  enabled_ = false;
}

}  // namespace vetra
