#include "run.h"
namespace vetra {
int runMain(int, char**) { return 0; }
bool isValidProxyFormat(std::string_view) { return false; }
}  // namespace vetra
