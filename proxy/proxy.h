// The items every part of vetra shares: the fixed addresses, the marker and the
// process-wide time limit. No logic lives here.
#pragma once

#include <cstdint>
#include <string_view>

namespace vetra {

inline constexpr std::string_view kVersion = "v1.1.3";
inline constexpr std::string_view kCredit = "vetra 出品";
inline constexpr std::string_view kUserAgent = "vetra/1.1.3";

// The judge page carries this text; a proxy that delivers it works.
inline constexpr std::string_view kMarker = "AZ Environment variables 1.04";

// Fixed at build time (hosts.cc): "http://<judge host>/" and "https://<ad host>/list.php".
extern const char* const kJudgeUrl;
extern const char* const kAdUrl;

// Set in the loopback copy the tests run: it may honour switches meant for tests only.
extern const bool kTestBuild;

// Whole-request limit of every probe, in nanoseconds; zero or negative means none.
// Written once by the driver before the first probe starts.
extern std::int64_t proxyTimeout;

}  // namespace vetra
