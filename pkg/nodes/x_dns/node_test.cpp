/*
 * Runs the node and the resolver against a real dnsmasq on loopback, so the expected answers are
 * fixed and no outside DNS is needed. The fixture starts the server once for the suite, points
 * Lookup at it and waits until it answers; teardown restores the system configuration and reaps
 * the process. Most cases are tables of config text and expected JSON, run through NodeHarness,
 * which captures what the node emits.
 */
#include "pkg/nodes/x_dns/node.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/nodes/x_dns/resolver.h"
#include "pkg/nodes/testing/node_harness.h"

extern char** environ;

namespace quelta::nodes::x_dns {
namespace {

using testing::ConfigCase;
using testing::J;
using testing::NodeHarness;

// A loopback port free for both UDP and TCP (a resolver serves both).
int FreePort() {
  // The UDP bind asks for port 0, so the kernel picks a number, and getsockname writes it into
  // addr. The TCP bind then tries that same number; when it is taken, a new round gets another.
  // Both sockets are closed before returning so that dnsmasq can bind the port. After 20 failed
  // rounds the result is 0.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &length);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const bool free = bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(tcp);
    close(udp);
    if (free) return ntohs(addr.sin_port);
  }
  return 0;
}

// "ns1.quelta.test" in DNS wire form, as dnsmasq takes the data of a raw record.
constexpr const char* kNs1Wire = "036e7331067175656c7461047465737400";

// A dnsmasq on loopback that knows only its own records of quelta.test (and
// answers every other name there as not existing), started for this suite;
// the lookups of the package are pointed at it through the test seam.
class DnsQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string port = std::to_string(FreePort());
    // The first options keep the machine's own resolver settings, hosts file and dnsmasq
    // configuration out of the answers. The MX hosts are listed with preferences 20, 10, 30, out
    // of order on purpose for the test: only sorting gives the expected 10, 20, 30. One TXT record
    // has two strings, to show that they are joined.
    std::vector<std::string> args = {
        "dnsmasq",
        "--keep-in-foreground",
        "--no-resolv",
        "--no-hosts",
        "--conf-file=/dev/null",
        "--pid-file=",
        "--bind-interfaces",
        "--listen-address=127.0.0.1",
        "--port=" + port,
        "--local=/quelta.test/",
        "--host-record=web.quelta.test,192.0.2.10,2001:db8::10",
        "--cname=alias.quelta.test,web.quelta.test",
        "--txt-record=txt.quelta.test,v=spf1 -all",
        "--txt-record=txt.quelta.test,part one,part two",
        "--mx-host=quelta.test,mx2.quelta.test,20",
        "--mx-host=quelta.test,mx1.quelta.test,10",
        "--mx-host=quelta.test,mx0.quelta.test,30",
        std::string("--dns-rr=quelta.test,2,") + kNs1Wire,
    };
    // The pointers refer to the strings in args, so args must stay unchanged until the spawn call
    // has returned. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: stdout is opened on /dev/null first, then stderr is made a duplicate of it.
    // Swapped, stderr would keep the test's own stdout.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawnp(&pid_, "dnsmasq", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and does not report through errno, so 0 is the
    // success value.
    ASSERT_EQ(spawned, 0) << "dnsmasq could not be started (scripts/bootstrap installs it)";
    UseServersForTesting("127.0.0.1:" + port);
    // A spawned process is not yet listening, so a known name is asked until it resolves. The
    // pauses add up to at most 100 x 100 ms = 10 s, plus the time of the lookups themselves. If no
    // answer comes, setup still ends and the tests report the failures.
    for (int i = 0; i < 100 && !Lookup("A", "web.quelta.test"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static void TearDownTestSuite() {
    // The seam is process-wide, so it is cleared here to keep later lookups in this binary from
    // asking a server that is gone.
    UseServersForTesting("");
    // The guard matters: kill with -1, the initial value of pid_, would signal every process the
    // user may signal. waitpid then collects the child so that no zombie remains.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Runs a node; the run emits one record and returns no error.
  static NodeHarness Run(Json config) {
    NodeHarness h(std::move(config));
    NodeDns node;
    Result<void> r = h.Run(node);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The message is evaluated only on failure, so error() is not called on a successful result.
    EXPECT_TRUE(r) << r.error().message;
    return h;
  }

  static inline pid_t pid_ = -1;
};

TEST_F(DnsQueryTest, Spec) {
  nodespec::NodeSpec spec = NodeDns().Spec();
  EXPECT_EQ(spec.Identifier, "dns_query--0");
  EXPECT_EQ(spec.Name, "DNS Query");
  EXPECT_EQ(spec.Description, "Perform an NS/A/CNAME/TXT/MX record lookup");
  // IsModeAll in Spec has to switch on all three modes.
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb);
  EXPECT_EQ(spec.Attachments.at("in").Description, "Default input");
  EXPECT_EQ(spec.Attachments.at("out").Description, "Default output");
  EXPECT_EQ(spec.Attachments.at("error").Description, "");
  const nodespec::TField& target = spec.Fields.at("target");
  EXPECT_EQ(target.Order, 0);
  EXPECT_TRUE(target.IsRequired);
  EXPECT_EQ(target.DefaultValue, Json(""));
  const nodespec::TField& record = spec.Fields.at("record");
  EXPECT_EQ(record.Order, 10);
  EXPECT_EQ(record.ValueType, "options");
  EXPECT_EQ(record.DefaultValue, Json("A"));
  std::vector<std::string> options;
  // An option whose name and value differ is replaced by a marker text, so the one comparison
  // below checks names, values and order together.
  for (const auto& o : record.Options) options.push_back(o.Name == o.Value ? o.Value : "<name differs>");
  EXPECT_EQ(options, (std::vector<std::string>{"A", "TXT", "CNAME", "NS", "MX"}));
}

// An empty expected text means that the config is accepted. The first case breaks both rules and
// must report the target, which fixes the order of the checks. A number as target reads as empty
// text. An expression is compared as plain text here: it passes as a target, being non-empty, but
// is not one of the record types.
TEST_F(DnsQueryTest, ConfigChecksInOrder) {
  const ConfigCase cases[] = {
      {J(R"({"record":""})"), "target is required"},
      {J(R"({"target":7,"record":"A"})"), "target is required"},
      {J(R"({"target":"x.test","record":""})"), "record is required"},
      {J(R"({"target":"x.test","record":"mx"})"), "invalid record type: mx (one of A, TXT, CNAME, NS, MX)"},
      {J(R"({"target":"x.test","record":"${in:record}"})"),
       "invalid record type: ${in:record} (one of A, TXT, CNAME, NS, MX)"},
      {J(R"({"target":"x.test"})"), ""},
      {J(R"({"target":"${in:host}","record":"CNAME"})"), ""},
  };
  testing::ExpectConfigChecks(NodeDns(), cases);
}

// The alias resolves to the addresses of web.quelta.test, and a CNAME lookup of a name that is no
// alias gives that name itself with a final dot. NS and MX of a name without such records succeed
// with an empty list.
TEST_F(DnsQueryTest, AnswersEachRecordType) {
  struct Case {
    const char* config;
    const char* result;
  } cases[] = {
      {R"({"target":"web.quelta.test","record":"A"})", R"(["192.0.2.10","2001:db8::10"])"},
      {R"({"target":"web.quelta.test"})", R"(["192.0.2.10","2001:db8::10"])"},  // record missing: "A"
      {R"({"target":"alias.quelta.test","record":"A"})", R"(["192.0.2.10","2001:db8::10"])"},
      {R"({"target":"alias.quelta.test","record":"CNAME"})", R"("web.quelta.test.")"},
      {R"({"target":"web.quelta.test","record":"CNAME"})", R"("web.quelta.test.")"},
      {R"({"target":"quelta.test","record":"NS"})", R"(["ns1.quelta.test."])"},
      {R"({"target":"web.quelta.test","record":"NS"})", "[]"},
      {R"({"target":"quelta.test","record":"MX"})",
       R"([{"host":"mx1.quelta.test.","pref":10},{"host":"mx2.quelta.test.","pref":20},)"
       R"({"host":"mx0.quelta.test.","pref":30}])"},
      {R"({"target":"web.quelta.test","record":"MX"})", "[]"},
  };
  for (const Case& c : cases) {
    Json config = J(c.config);
    NodeHarness h = Run(config);
    // The emitted record repeats the target as configured and shows the record type in effect, so
    // a config without "record" must come back with "A".
    Json want = {
        {"ok", true}, {"target", config["target"]}, {"record", config.value("record", "A")}, {"result", J(c.result)}};
    EXPECT_EQ(h.Only("out"), want) << c.config;
  }
  // TXT: one text per record, its strings joined; the records in any order.
  NodeHarness txt = Run(J(R"({"target":"txt.quelta.test","record":"TXT"})"));
  Json out = txt.Only("out");
  ASSERT_TRUE(out["result"].is_array()) << out.dump();
  std::vector<std::string> texts = out["result"];
  // Sorted before comparing because the server may return the two TXT records in either order.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"part onepart two", "v=spf1 -all"}));
}

// A name that exists but has no TXT data is an error, unlike NS and MX. "AAAA" shows that the run
// itself does not check the type list: Lookup refuses it, and the refusal is emitted like any
// failed lookup.
TEST_F(DnsQueryTest, FailedLookupsGoToError) {
  struct Case {
    const char* config;
    const char* error;
  } cases[] = {
      {R"({"target":"missing.quelta.test","record":"A"})", "lookup missing.quelta.test: Domain name not found"},
      {R"({"target":"missing.quelta.test","record":"MX"})", "lookup missing.quelta.test: Domain name not found"},
      {R"({"target":"missing.quelta.test","record":"CNAME"})", "lookup missing.quelta.test: Domain name not found"},
      {R"({"target":"web.quelta.test","record":"TXT"})",
       "lookup web.quelta.test: DNS server returned answer with no data"},
      {R"({"target":"web.quelta.test","record":"AAAA"})", "invalid record type"},
  };
  for (const Case& c : cases) {
    Json config = J(c.config);
    NodeHarness h = Run(config);
    Json want = {{"ok", false},
                 {"target", config["target"]},
                 {"record", config["record"]},
                 {"result", nullptr},
                 {"error", c.error}};
    EXPECT_EQ(h.Only("error"), want) << c.config;
  }
}

TEST_F(DnsQueryTest, EmptyTargetOrRecordFailsTheRun) {
  struct Case {
    const char* config;
    const char* error;
  } cases[] = {
      {R"({"target":"","record":"A"})", "target is required"},  // an expression that gave nothing
      {R"({"record":"A"})", "target is required"},
      {R"({"target":"web.quelta.test","record":""})", "record is required"},
  };
  for (const Case& c : cases) {
    // Built without the Run helper, which expects success. Here the run must return the error and
    // leave the outputs empty.
    NodeHarness h(J(c.config));
    NodeDns node;
    Result<void> r = h.Run(node);
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(h.Outputs->empty());
  }
}

}  // namespace
}  // namespace quelta::nodes::x_dns
