// The output file as the run goes: working lines reach it as they are found, a failed
// write leaves whole lines only and is reported, and closed standard streams never turn
// the console into a file's contents.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Standard input and output closed by the caller: the list and the output file must
// not take their descriptors, or the console (success lines, summary, ads) would be
// written into the output file.
TEST(Output, ClosedStandardStreamsAreNotTakenByTheFiles) {
  TempDir dir;
  StubProxy good("marker", dir);
  std::string in = dir.file("in");
  writeFile(in, good.address() + "\n127.0.0.1:" + std::to_string(freePort()) + "\n");
  int n = 0;
  for (const char* closing : {"<&- >&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    std::string out = dir.file("out" + std::to_string(++n));
    RunResult r = runProgram(
        {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + closing, VETRA_BINARY, in, out, kLimit});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(out), good.address() + "\n");
  }
}

}  // namespace
}  // namespace fixtures
