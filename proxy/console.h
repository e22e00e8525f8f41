// Console output: the colour sequences and one write(2) per printed line, so lines
// never interleave and nothing sits in a buffer when the process ends. A status line
// may stand on standard error (a terminal) between printed lines.
//
// While the probes run, a printer thread of its own does the writing: a reader that
// pauses (a pipe into `less`, Ctrl-S, a slow link) then holds up the printer alone,
// never a loop and never the reading of the list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vetra {

inline constexpr std::string_view kRed = "\033[1;31m";
inline constexpr std::string_view kGreen = "\033[1;32m";
inline constexpr std::string_view kYellow = "\033[1;33m";
inline constexpr std::string_view kBlue = "\033[1;34m";
inline constexpr std::string_view kMagenta = "\033[1;35m";
inline constexpr std::string_view kCyan = "\033[1;36m";
inline constexpr std::string_view kBlack = "\033[1;30m";
inline constexpr std::string_view kBold = "\033[1;39m";
inline constexpr std::string_view kPlainGreen = "\033[0;32m";
inline constexpr std::string_view kReset = "\033[0m";

// `text` in `colour`, the reset and a line feed: one printed line.
std::string colourLine(std::string_view colour, std::string_view text);

// Text from outside (the ad feed) made harmless for a terminal: every control
// character but the line feed and the tab, C1 controls (U+0080 to U+009F) included,
// is shown as a backslash, "u" and its four hex digits, so that the text can neither
// move the cursor, nor clear the screen, nor rename the window.
std::string withControlsShown(std::string_view text);

// Writes `text` to standard output, erasing the status line first if one is shown.
// With the printer running, the line is queued (never dropped) and this returns at
// once. A failed write is ignored; a short one is completed.
void printLine(std::string_view text);

// One attempt to write `text` to standard output, past the printer's queue and without
// waiting: for a line that must not be lost to a queue that has no memory left. It may
// land beside the status line, or not at all on a console that stalls.
void printLineOnce(std::string_view text);

// Writes `text` to standard error, erasing the status line first if one is shown, with
// the printer stopped. After an interrupt a stalled reader gets the short grace only.
void printError(std::string_view text);

// Writes all of `data` to `fd`, completing short writes and retrying on EINTR. A
// descriptor that does not block (a FIFO, the console) is waited for as long as it
// takes until an interrupt, and then only for a short grace: a reader that stopped
// does not hold up the end of the run. Returns false on the first error (EAGAIN when
// the grace ran out); `done`, when given, gets the bytes that went out.
bool writeAll(int fd, std::string_view data, std::size_t* done = nullptr);

// True once text for standard output was dropped after an interrupt: the console takes
// nothing (a reader that stopped or went away), and nothing more is worth fetching for it.
bool consoleDropped();

// Draws `text` (one line, no line feed, already cut to the terminal's width) as the
// status line on standard error, replacing the previous one. With the printer
// running, it is drawn only once every queued line is out: a lagging reader may miss
// a status line, never a printed one.
void showStatus(std::string_view text);

// Erases the status line, if one is shown.
void clearStatus();

// The process is about to stop (Ctrl-Z): erases the status line, waiting a moment for
// the printer, and draws none until releaseStatus(), when it goes on (SIGCONT).
void holdStatus();
void releaseStatus();

// Columns of the terminal on standard error; 0 when it is not one or will not say.
std::size_t terminalColumns();

// From now on printLine() and the status line go through the printer thread, and
// standard output and error are written through descriptions of our own that do not
// block (see writeAll()). Returns false (and writes stay direct) if the thread cannot
// be started.
bool startPrinter();

// Writes out everything queued, waiting for the reader if need be (after an interrupt,
// for a short grace only), and ends the printer: writes are direct again.
void stopPrinter();

}  // namespace vetra
