// Peers that misbehave on purpose: a Manager that sends frames too large,
// cut short or against the protocol; clients that open thousands of
// connections to a relay and never finish a request; a node that stops
// reading. Each is refused or closed, and every other session goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "protocol/agent_state.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"
#include "support/freezing_proxy.h"
#include "support/relay_host.h"
#include "support/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::AgentOptions;
using test::AgentProcess;
using test::DevManager;
using test::DevMessage;
using test::FreezingProxy;
using test::RelayHost;

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Sends a command and waits for its result; true when it succeeded.
bool commandWorks(DevManager& manager, const std::string& node, const std::string& id) {
  const std::string cmd =
      test::commandMessage(id, "terminal.run", R"({"command":"echo )" + id + R"("})");
  // Through a relay the node reaches the Manager a moment after the agent
  // logs its connection.
  if (!manager.waitForNode(node, [](const test::DevNode& n) { return n.connected; })) return false;
  if (!manager.send(node, cmd)) return false;
  return DevManager::waitFor(
      [&] {
        for (const DevMessage& m : manager.messages(node).value_or(std::vector<DevMessage>{})) {
          if (m.type == "command.result" && m.raw.find(id) != std::string::npos &&
              m.raw.find("\"succeeded\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      20s);
}

// A server frame header (unmasked) with the given first byte and length.
std::string frameHeader(unsigned char first, std::uint64_t length) {
  std::string h(1, static_cast<char>(first));
  if (length < 126) {
    h += static_cast<char>(length);
  } else if (length < 65536) {
    h += static_cast<char>(126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xff);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xff);
  }
  return h;
}

// Each case on a fresh start of the same agent, so that the reconnection
// back-off of one case does not slow the next.
TEST(HostileManagerTest, BadFramesEndTheSessionAndTheAgentComesBack) {
  DevManager manager;
  ASSERT_TRUE(manager.started());
  FreezingProxy proxy(portOf(manager.url()));
  test::TempDir state;
  const AgentOptions options{
      "http://127.0.0.1:" + std::to_string(proxy.port()), state.path(), {"--heartbeat", "1s"}};
  struct Case {
    const char* name;
    std::string bytes;
    bool end;  // the Manager's side closes after the bytes
  };
  const Case cases[] = {
      {"over the message limit", frameHeader(0x81, 25'165'825), false},
      {"cut short", frameHeader(0x81, 100) + std::string(10, 'x'), true},
      {"reserved bits", frameHeader(0xC1, 2) + "{}", false},
      {"masked by the server", "\x81\x82" + std::string("abcd") + "\x1a\x19", false},
      {"unknown opcode", frameHeader(0x83, 0), false},
      {"text not UTF-8", frameHeader(0x81, 2) + "\xc3\x28", false},
      {"continuation without a start", frameHeader(0x80, 2) + "{}", false},
  };
  std::string node;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(options);
    ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
    node = agent.state().NodeID;
    proxy.inject(c.bytes, c.end);
    EXPECT_TRUE(agent.waitForLog("msg=\"control connection closed\"", 1, 10s)) << agent.log();
    EXPECT_TRUE(agent.waitForLog("msg=\"agent connected\"", 2, 10s)) << agent.log();
    EXPECT_TRUE(
        commandWorks(manager, node, std::string("after-") + std::to_string(c.bytes.size())));
    EXPECT_EQ(agent.stop().exitCode, 0);
  }
}

// Five thousand connections that never finish a request (half of them
// send nothing, half a request cut off in its header) and a node that stops
// reading while its parent keeps sending: the relay closes the idle
// connections when their time for a request header is up, and the other
// node's session works throughout.
TEST(HostileClientsTest, HalfOpenConnectionsAndAStalledNode) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 6000) GTEST_SKIP() << "needs 6,000 descriptors";
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  DevManager manager;
  ASSERT_TRUE(manager.started());
  RelayHost relay({"--upstream", manager.url(), "--scope-cluster", "shanghai-lab"});
  ASSERT_TRUE(relay.started()) << relay.log();
  FreezingProxy stalled(portOf(relay.url()));
  AgentProcess a(AgentOptions{
      "http://127.0.0.1:" + std::to_string(stalled.port()), "", {"--heartbeat", "1s"}});
  AgentProcess b(AgentOptions{relay.url(), "", {"--heartbeat", "1s"}});
  ASSERT_TRUE(a.waitForLog("msg=\"agent connected\"")) << a.log();
  ASSERT_TRUE(b.waitForLog("msg=\"agent connected\"")) << b.log();
  const std::string nodeA = a.state().NodeID, nodeB = b.state().NodeID;
  ASSERT_TRUE(commandWorks(manager, nodeB, "b-before"));

  std::vector<int> idle;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(portOf(relay.url()));
  for (int i = 0; i < 5000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
    if (i % 2 == 1) {
      const std::string partial = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(partial.size()));
    }
  }
  const auto opened = std::chrono::steady_clock::now();

  // Node A stops reading; its parent sends it 12 MiB.
  stalled.freeze();
  std::jthread flood([&] {
    const std::string big = R"({"type":"x.padding","data":")" + std::string(64 * 1024, 'p') + "\"}";
    for (int i = 0; i < 200; ++i) (void)manager.send(nodeA, big);
  });

  EXPECT_TRUE(commandWorks(manager, nodeB, "b-during"));

  // Every idle connection is closed by the relay, none before its time.
  std::size_t closed = 0;
  const auto deadline = opened + 30s;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) continue;
    char byte;
    if (::recv(fd, &byte, 1, 0) <= 0) ++closed;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s);
  EXPECT_EQ(closed, idle.size());
  for (int fd : idle) ::close(fd);

  EXPECT_TRUE(commandWorks(manager, nodeB, "b-after"));
  a.kill();  // its stalled connection ends, and with it the flood
}

}  // namespace
}  // namespace korvo
