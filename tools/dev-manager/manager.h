// The Manager simulator: the nodes it enrolled, their live control
// WebSockets and what they sent, and its two HTTP faces. The agent API
// answers agents and relays exactly as they expect of the Manager; the admin
// API (loopback, plain HTTP) lets tests and people watch and steer it.
//
// Everything runs on the one I/O thread of the program: handlers, session
// readers and writers all touch the state from there, so it needs no lock.
// Nothing keeps a pointer into the node list across a co_await, because an
// enrollment in between may move it.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/times.h"
#include "identity/ca.h"
#include "protocol/records.h"
#include "transport/http_server.h"
#include "transport/websocket.h"

namespace korvo::devmanager {

struct ManagerSettings {
  std::string dataDir;
  bool requireMTLS = false;
  std::vector<std::string> tokens;  // accepted enrollment tokens
  Duration certValidity = std::chrono::hours(24);
  std::string upstreamToken;
  // The --topology list; without it the list is made from the enrollments.
  std::optional<std::vector<protocol::Cluster>> topology;
  // Issues device certificates; present with --require-mtls.
  std::optional<identity::CertificateAuthority> ca;
};

// One enrolled node, as manager.json keeps it. A node is one device in one
// cluster: the same device enrolling into another cluster is another node.
struct NodeRecord {
  std::string NodeID;
  std::string InstanceID;
  std::string DeviceIdentity;
  std::string DevicePublicKey;
  std::string Role;
  std::string ClusterID;
  std::string Hostname;
  std::string ConnectionToken;
  std::int64_t AssignmentEpoch = 0;
  std::string ControllerNodeID;  // the controller named in the last answer
  // What a controller offers to the nodes of its cluster (empty for nodes).
  std::string ControllerEndpoint;
  std::string ControllerServerName;
  std::int64_t ControllerCapacity = 0;
  Time CertificateExpiresAt;
  Time EnrolledAt;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> ExternalReferences;
  std::string AgentVersion;  // as the last enrollment claimed it
};

}  // namespace korvo::devmanager

namespace korvo {

template <>
struct RecordTraits<devmanager::NodeRecord> {
  using R = devmanager::NodeRecord;
  static constexpr std::string_view kName = "node";
  static constexpr auto kMembers =
      std::make_tuple(member("node_id", &R::NodeID), member("instance_id", &R::InstanceID),
                      member("device_identity", &R::DeviceIdentity),
                      member("device_public_key", &R::DevicePublicKey), member("role", &R::Role),
                      member("cluster_id", &R::ClusterID), member("hostname", &R::Hostname),
                      member("connection_token", &R::ConnectionToken),
                      member("assignment_epoch", &R::AssignmentEpoch),
                      member("controller_node_id", &R::ControllerNodeID),
                      member("controller_endpoint", &R::ControllerEndpoint),
                      member("controller_server_name", &R::ControllerServerName),
                      member("controller_capacity", &R::ControllerCapacity),
                      member("device_certificate_expires_at", &R::CertificateExpiresAt),
                      member("enrolled_at", &R::EnrolledAt), member("labels", &R::Labels),
                      member("external_references", &R::ExternalReferences),
                      member("agent_version", &R::AgentVersion));
};

}  // namespace korvo

namespace korvo::devmanager {

// Test knobs set through POST /faults.
struct Faults {
  int enrollStatus = 0;  // non-zero: every enrollment gets this answer
  std::string enrollBody;
  int connectStatus = 0;  // non-zero: every connect gets this answer
  std::string connectBody;
  // With connectStatus: only this many connects get the answer, then the
  // fault clears itself. 0: every connect.
  std::int64_t connectCount = 0;
  bool ackEvents = true;
  // Every enrollment makes a new node, as a Manager that lost its records
  // would.
  bool newNodeIDs = false;
};

class Manager {
 public:
  // Loads <dataDir>/manager.json; a missing file means no nodes yet.
  static Result<std::unique_ptr<Manager>> open(ManagerSettings settings);

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  net::Task<void> serveAgent(transport::ServerExchange& ex);
  net::Task<void> serveAdmin(transport::ServerExchange& ex);

  // Closes every live control WebSocket now, without a close handshake, as
  // a lost network would (the drop fault, and shutdown).
  void dropConnections();
  // Drops every connection and refuses those still in their handshake, so
  // that the I/O thread can run dry.
  void shutdown();

 private:
  struct Session;
  struct TunnelWait;
  struct ReceivedMessage {
    std::string raw;
    std::string type;
    std::string eventID;
    bool duplicate = false;  // a durable event whose event_id came before
  };
  // What is known of a node besides its record; memory only.
  struct Activity {
    std::shared_ptr<Session> session;
    Time lastHeartbeat;
    std::string lastHeartbeatBody;
    std::vector<ReceivedMessage> messages;
    std::set<std::string> eventIDs;
  };
  struct Refusal {
    int status;
    std::string text;
  };

  explicit Manager(ManagerSettings settings) : settings_(std::move(settings)) {}

  net::Task<void> enroll(transport::ServerExchange& ex);
  net::Task<void> heartbeat(transport::ServerExchange& ex);
  net::Task<void> connect(transport::ServerExchange& ex);
  net::Task<void> clusters(transport::ServerExchange& ex);
  net::Task<void> runSession(std::shared_ptr<Session> session);

  // The enrollment answer, or why the request is refused.
  std::expected<std::string, Refusal> admit(const std::string& body,
                                            const std::string& controllerHeader);
  std::optional<Refusal> checkConnect(transport::ServerExchange& ex, std::string& nodeID);
  void record(const std::string& nodeID, Session& session, std::string raw);
  // An admin client attached to a new shell on the node: its keystrokes
  // and window sizes go to the node, the shell's output and end come back.
  net::Task<void> attachShell(transport::ServerExchange& ex, std::string nodeID);
  // POST /nodes/{node}/tunnel: sends the body as a tunnel request (with an
  // ID of ours) and answers with the node's tunnel response.
  net::Task<void> tunnelRequest(transport::ServerExchange& ex, std::string nodeID);
  void answerTunnel(const std::string& nodeID, const std::string& raw);
  // An admin client attached to a new WebSocket tunnel of the node: its
  // first message is the opening report, then the panel's messages as
  // they are, and the end report last; what the client sends goes to the
  // panel (the node drops frames that come before its opening report).
  net::Task<void> attachTunnel(transport::ServerExchange& ex, std::string nodeID);
  // Accepts an admin client's WebSocket, files it under `key` in
  // `watchers` and sends `opening` to the node; when that cannot be sent,
  // the reason is the client's first and last message.
  net::Task<std::shared_ptr<Session>> attachClient(
      transport::ServerExchange& ex, const std::string& nodeID,
      const std::pair<std::string, std::string>& key,
      std::map<std::pair<std::string, std::string>, std::shared_ptr<Session>>& watchers,
      const std::string& opening, std::size_t readLimit);
  // Why an admin client cannot attach to the node now, if it cannot.
  std::optional<Refusal> checkAttach(const transport::ServerExchange& ex,
                                     const std::string& nodeID) const;
  // Hand a tunnel or shell message of the node to the client attached to
  // it; true when it was a frame and the client took it.
  bool relayTunnelMessage(const std::string& nodeID, const boost::json::value& doc);
  bool relayShellMessage(const std::string& nodeID, const boost::json::value& doc);
  static ReceivedMessage describe(std::string raw);
  static ReceivedMessage describe(const Result<boost::json::value>& doc, std::string raw);
  Result<void> loadEvents();
  // Appends an acknowledged event to the events file and syncs it.
  Result<void> keepEvent(const std::string& nodeID, const std::string& raw);

  std::string nodesJson() const;
  std::string messagesJson(const std::string& nodeID) const;
  std::string faultsJson() const;
  std::optional<Refusal> applyFaults(const std::string& body);
  // A message from the admin API, checked to be one JSON object first.
  std::optional<Refusal> sendToNode(const std::string& nodeID, const std::string& body);
  // A message the simulator built itself.
  std::optional<Refusal> deliver(const std::string& nodeID, std::string message);

  NodeRecord* findNode(const std::string& nodeID);
  const NodeRecord* findNode(const std::string& nodeID) const;
  std::vector<protocol::ControllerEndpoint> controllersOf(const std::string& clusterID) const;
  std::vector<protocol::Cluster> defaultTopology() const;
  bool connected(const std::string& nodeID) const;
  Result<void> save() const;
  Result<void> load();

  ManagerSettings settings_;
  std::vector<NodeRecord> nodes_;  // in order of first enrollment
  std::map<std::string, Activity> activity_;  // by node ID
  // Admin clients attached to shells, by node ID and shell ID.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Session>> shellWatchers_;
  // Admin clients attached to WebSocket tunnels, by node ID and tunnel ID.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Session>> tunnelWatchers_;
  // Tunnel requests of the admin API waiting for their answer, by node ID
  // and request ID.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<TunnelWait>> tunnelWaits_;
  Faults faults_;
  bool stopping_ = false;
  int eventsFd_ = -1;
};

}  // namespace korvo::devmanager
