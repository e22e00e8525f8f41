// The only unit that sees the build-time hosts, so one build can make both the
// program and its loopback copy for the tests.
#include "proxy.h"

namespace vetra {

const char* const kJudgeUrl = "http://" VETRA_JUDGE_HOST "/";
const char* const kAdUrl = "https://" VETRA_AD_HOST "/list.php";

#ifdef VETRA_TEST_BUILD
const bool kTestBuild = true;
#else
const bool kTestBuild = false;
#endif

}  // namespace vetra
