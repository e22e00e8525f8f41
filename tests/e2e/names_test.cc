// Proxies given by host name, looked up through a name server the test starts: a real
// one (dnsmasq) for what name servers do, the scripted one for a lost query, a silent
// one for none at all. The program sees the test's own /etc/resolv.conf (and
// /etc/hosts) in a mount namespace of its own.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "name_server.h"
#include "real_proxies.h"
#include "terminal.h"

namespace fixtures {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kNoNameHint[] = "hint: no proxy name resolved; the name server may not be answering";

// What a run showed: standard output, and what standard error left on the terminal
// (the causes block alone, standard output going to a file).
struct Shown {
  std::string out;
  std::vector<std::string> causes;
  std::string output;  // the output file
  double seconds = 0;
};

// The program on the list `lines` with the limit `limit`, on its default path, seeing
// `resolv` as /etc/resolv.conf and, when given, `hosts` as /etc/hosts.
Shown runWithNames(const TempDir& dir, const std::vector<std::string>& lines,
                   const std::string& limit, const std::string& resolv,
                   const std::string& hosts = "") {
  std::string in = dir.file("in"), out = dir.file("out"), stdoutFile = dir.file("stdout");
  writeFile(in, joinLines(lines));
  std::vector<std::string> argv =
      withResolver(resolv, {"sh", "-c", "exec env -u VETRA_PROBE_PATH \"$@\" >\"$0\"", stdoutFile,
                            VETRA_BINARY, in, out, limit});
  if (!hosts.empty()) argv = withFileOver(hosts, "/etc/hosts", argv);
  Shown shown;
  auto start = Clock::now();
  {
    Terminal term(dir, 200, argv);
    EXPECT_TRUE(term.ok());
    EXPECT_EQ(term.waitForExit(seconds(90)), 0);
    shown.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    shown.causes = term.screen(true);
  }
  shown.out = readFile(stdoutFile);
  shown.output = readFile(out);
  return shown;
}

std::string portOf(const RealProxy& p) { return std::to_string(p.port); }

constexpr char kNoDnsmasq[] = "dnsmasq did not start on 127.53.0.1:53";

// Names with one address, and with several of which the first the resolver gives
// refuses (IPv6 first, or the IPv4 address nearest the source), or all but one of either
// family: each proxy is found through the address that works, in one run, within the limit.
TEST(Names, EachNameReachesAnAddressThatWorks) {
  TempDir dir;
  auto judge = startJudge();
  RealProxy first = startTinyproxy(dir), second = startTinyproxy(dir, "127.0.0.2");
  Dnsmasq dns(dir,
              "127.0.0.1 one.test\n"
              "::1 v6-refused.test\n127.0.0.1 v6-refused.test\n"
              "127.0.0.1 v4-refused.test\n127.0.0.2 v4-refused.test\n"
              "::1 all-but-one.test\n127.0.0.1 all-but-one.test\n127.0.0.2 all-but-one.test\n");
  if (!dns.ok()) GTEST_SKIP() << kNoDnsmasq;
  std::string resolv = dns.resolverConf(dir);
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;

  std::vector<std::string> lines = {"one.test:" + portOf(first), "v6-refused.test:" + portOf(first),
                                    "v4-refused.test:" + portOf(second),
                                    "all-but-one.test:" + portOf(second)};
  Shown shown = runWithNames(dir, lines, kLimit, resolv);
  SCOPED_TRACE(shown.out);
  EXPECT_EQ(successSet(shown.out), std::multiset<std::string>(lines.begin(), lines.end()));
  EXPECT_EQ(fileLines(shown.output), std::multiset<std::string>(lines.begin(), lines.end()));
  EXPECT_EQ(summaryFigure(shown.out, " 不可用代理: "), 0);
  EXPECT_EQ(shown.causes, std::vector<std::string>{});
}

// A name with more addresses than an answer over UDP holds: the name server sets the
// truncation bit, the lookup goes again over TCP, and the proxy is reached through the
// one address that listens.
TEST(Names, AnswerTooLongForADatagramComesOverTcp) {
  TempDir dir;
  auto judge = startJudge();
  RealProxy proxy = startTinyproxy(dir);
  std::string hosts;
  for (int i = 1; i <= 40; ++i) hosts += "127.0.9." + std::to_string(i) + " many.test\n";
  hosts += "127.0.0.1 many.test\n";
  Dnsmasq dns(dir, hosts);
  if (!dns.ok()) GTEST_SKIP() << kNoDnsmasq;
  std::string resolv = dns.resolverConf(dir);
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;

  std::string line = "many.test:" + portOf(proxy);
  Shown shown = runWithNames(dir, {line}, kLimit, resolv);
  SCOPED_TRACE(shown.out);
  EXPECT_EQ(successSet(shown.out), std::multiset<std::string>{line});
  EXPECT_EQ(fileLines(shown.output), std::multiset<std::string>{line});
  EXPECT_GE(dns.queries("A", "many.test"), 2) << "asked over UDP, then over TCP\n" << dns.log();
}

// Names the server says do not exist, and one it refuses to look up: each fails at
// once as a name that did not resolve, long before the limit, and the hint points at
// the name server.
TEST(Names, NameThatDoesNotResolveFailsAtOnce) {
  TempDir dir;
  Dnsmasq dns(dir, "");
  if (!dns.ok()) GTEST_SKIP() << kNoDnsmasq;
  std::string resolv = dns.resolverConf(dir);
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;

  Shown shown = runWithNames(dir, {"nope.test:3128", "gone.test:8080", "elsewhere.example:3128"},
                             "30s", resolv);
  SCOPED_TRACE(shown.out);
  EXPECT_EQ(shown.causes, (std::vector<std::string>{"3 not working: 3 name did not resolve (100%)",
                                                    kNoNameHint}));
  EXPECT_EQ(summaryFigure(shown.out, " 不可用代理: "), 3);
  EXPECT_LT(shown.seconds, 15.0) << "an answer that the name does not exist is final";
  EXPECT_GE(dns.queries("A", "nope.test"), 1) << dns.log();
}

// A name server that drops the first query of each question, under a 3 s limit and the
// resolver's default of 5 s before asking again: the program asks again itself, soon
// enough that the proxy is still probed and found within the limit.
TEST(Names, LostQueryIsAskedAgainWithinTheLimit) {
  TempDir dir;
  auto judge = startJudge();
  RealProxy proxy = startTinyproxy(dir);
  DroppingNameServer dns(dir, "lossy.test 127.0.0.1\n");
  if (!dns.ok()) GTEST_SKIP() << "cannot bind UDP " << DroppingNameServer::kAddress << ":53";
  std::string resolv = dns.resolverConf(dir);
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;

  std::string line = "lossy.test:" + portOf(proxy);
  Shown shown = runWithNames(dir, {line}, "3s", resolv);
  SCOPED_TRACE(shown.out);
  EXPECT_EQ(successSet(shown.out), std::multiset<std::string>{line});
  EXPECT_EQ(shown.output, line + "\n");
  EXPECT_EQ(shown.causes, std::vector<std::string>{});
  std::vector<std::string> asked = dns.queries();
  std::set<std::string> seen(asked.begin(), asked.end());
  EXPECT_TRUE(seen.count("lossy.test A dropped") && seen.count("lossy.test A answered"))
      << "the server dropped no query, or was not asked again: the test proves nothing\n"
      << joinLines(asked);
}

// A name server that never answers, with the resolver's default schedule (5 s, twice):
// every lookup is cut at the 3 s limit, and shows as timed out resolving, apart from a
// name that does not exist.
TEST(Names, SilentServerTimesOutResolving) {
  SilentNameServer dns;
  if (!dns.ok()) GTEST_SKIP() << "cannot bind UDP " << SilentNameServer::kAddress << ":53";
  TempDir dir;
  std::string resolv =
      resolverConf(dir, std::string("nameserver ") + SilentNameServer::kAddress + "\n");
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;

  Shown shown = runWithNames(dir, {"a.silent.test:3128", "b.silent.test:3128", "c.silent.test:80"},
                             "3s", resolv);
  SCOPED_TRACE(shown.out);
  EXPECT_EQ(shown.causes,
            (std::vector<std::string>{"3 not working: 3 timed out resolving (100%)", kNoNameHint}));
  EXPECT_EQ(summaryFigure(shown.out, " 不可用代理: "), 3);
  EXPECT_LT(shown.seconds, 10.0) << "the limit is 3 s; the resolver gives up after 10 s";
  EXPECT_TRUE(dns.asked()) << "the lookups went elsewhere: the test proves nothing";
}

// /etc/hosts comes before the name server: a name it lists goes to its address there,
// though the name server gives another (where nothing listens), and is not asked.
TEST(Names, EtcHostsComesFirst) {
  TempDir dir;
  auto judge = startJudge();
  RealProxy proxy = startTinyproxy(dir);
  Dnsmasq dns(dir, "127.0.0.2 listed.test\n");
  if (!dns.ok()) GTEST_SKIP() << kNoDnsmasq;
  std::string resolv = dns.resolverConf(dir);
  std::string hosts = dir.file("hosts");
  writeFile(hosts, "127.0.0.1 localhost\n127.0.0.1 listed.test\n");
  if (resolv.empty() || runProgram(withFileOver(hosts, "/etc/hosts", {"true"})).status != 0)
    GTEST_SKIP() << kNoMountNamespace;

  std::string line = "listed.test:" + portOf(proxy);
  Shown shown = runWithNames(dir, {line}, kLimit, resolv, hosts);
  SCOPED_TRACE(shown.out);
  EXPECT_EQ(successSet(shown.out), std::multiset<std::string>{line});
  EXPECT_EQ(shown.output, line + "\n");
  EXPECT_EQ(dns.queries("A", "listed.test"), 0) << dns.log();
}

// A bare name is looked up in the search domain of resolv.conf.
TEST(Names, SearchDomain) {
  TempDir dir;
  auto judge = startJudge();
  RealProxy proxy = startTinyproxy(dir);
  Dnsmasq dns(dir, "127.0.0.1 gateway.lab.test\n");
  if (!dns.ok()) GTEST_SKIP() << kNoDnsmasq;
  std::string resolv = dns.resolverConf(dir, "search lab.test\n");
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;

  std::string line = "gateway:" + portOf(proxy);
  Shown shown = runWithNames(dir, {line}, kLimit, resolv);
  SCOPED_TRACE(shown.out);
  EXPECT_EQ(successSet(shown.out), std::multiset<std::string>{line});
  EXPECT_EQ(shown.output, line + "\n");
  EXPECT_GE(dns.queries("A", "gateway.lab.test"), 1) << dns.log();
}

// One gateway name on many ports, three of them proxies and three dead: the name is
// looked up once for all of them, and each port still gets its own verdict.
TEST(Names, OneNameOnManyPortsIsLookedUpOnce) {
  TempDir dir;
  Dnsmasq dns(dir, "127.0.0.1 gateway.test\n");
  if (!dns.ok()) GTEST_SKIP() << kNoDnsmasq;
  std::string resolv = dns.resolverConf(dir);
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;
  ScriptedProxy a("page", dir), b("page", dir), c("page", dir);

  std::multiset<std::string> working;
  std::vector<std::string> lines;
  for (const ScriptedProxy* p : {&a, &b, &c}) {
    lines.push_back("gateway.test:" + std::to_string(p->port()));
    working.insert(lines.back());
    lines.push_back("gateway.test:" + std::to_string(freePort()));
  }
  Shown shown = runWithNames(dir, lines, kLimit, resolv);
  SCOPED_TRACE(shown.out);
  EXPECT_EQ(successSet(shown.out), working);
  EXPECT_EQ(fileLines(shown.output), working);
  EXPECT_EQ(shown.causes, std::vector<std::string>{"3 not working: 3 refused (100%)"});
  EXPECT_EQ(dns.queries("A", "gateway.test"), 1) << dns.log();
  EXPECT_LE(dns.queries("AAAA", "gateway.test"), 1) << dns.log();
}

}  // namespace
}  // namespace fixtures
