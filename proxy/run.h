// Run control: the command line, the two files, reading and de-duplicating the list,
// starting the probes, writing the working proxies and handing the figures on.
#pragma once

#include <string_view>

namespace vetra {

// The whole program; always returns 0.
int runMain(int argc, char** argv);

// The host-colon-port shape a line needs before it gets a probe. Purely textual.
bool isValidProxyFormat(std::string_view line);

}  // namespace vetra
