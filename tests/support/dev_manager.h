// korvo-dev-manager run as a real process, the Manager side of integration
// tests, with blocking helpers over its admin API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace korvo::test {

struct DevManagerOptions {
  bool tls = false;
  bool requireMtls = false;
  std::vector<std::string> tokens;  // accepted enrollment tokens; empty for "dev-token"
  std::string certValidity;         // a duration text such as "2h"; empty for the default
  std::string dataDir;              // empty for a fresh temporary directory
  std::vector<std::string> extraArgs;
};

// A node as GET /nodes shows it.
struct DevNode {
  std::string nodeID;
  std::string instanceID;
  std::string deviceIdentity;
  std::string role;
  std::string clusterID;
  std::string controllerNodeID;
  std::int64_t assignmentEpoch = 0;
  bool connected = false;
  std::string lastHeartbeat;  // RFC 3339; the zero time before the first
  std::int64_t messages = 0;
};

// One message a node sent on its control WebSocket.
struct DevMessage {
  std::string raw;  // exactly as received
  std::string type;
  std::string eventID;
  bool duplicate = false;  // a durable event whose event_id came before
};

// A "command" message for DevManager::send: `payload` is a JSON value.
std::string commandMessage(const std::string& id, const std::string& action,
                           const std::string& payload);

class DevManager {
 public:
  // Starts the program and waits for its "dev manager listening" line; a
  // failure is reported to the running test and leaves started() false.
  explicit DevManager(DevManagerOptions options = {});
  // Stops the process if it still runs.
  ~DevManager();
  DevManager(const DevManager&) = delete;
  DevManager& operator=(const DevManager&) = delete;

  bool started() const { return !url_.empty(); }
  const std::string& url() const { return url_; }      // agent API, http:// or https://
  const std::string& admin() const { return admin_; }  // admin API, http://
  const std::string& ca() const { return ca_; }        // CA file with --tls, else empty
  const std::string& dataDir() const { return dataDir_; }

  [[nodiscard]] Result<std::vector<DevNode>> nodes() const;
  [[nodiscard]] Result<std::vector<DevMessage>> messages(const std::string& node) const;
  // Sends one JSON message on the node's live WebSocket.
  [[nodiscard]] Result<void> send(const std::string& node, const std::string& json) const;
  // POST /faults with the given JSON object.
  [[nodiscard]] Result<void> setFaults(const std::string& json) const;

  // Polls `condition` until it holds (true) or `timeout` passes (false).
  [[nodiscard]] static bool waitFor(const std::function<bool()>& condition,
                                    std::chrono::milliseconds timeout);
  // The node's messages once there are at least `count` of them.
  [[nodiscard]] Result<std::vector<DevMessage>> waitForMessages(
      const std::string& node, std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The node once `condition` holds for it.
  [[nodiscard]] Result<DevNode> waitForNode(
      const std::string& node, const std::function<bool(const DevNode&)>& condition,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // SIGTERM and wait; the process's end, its output included.
  ProcessResult stop();
  // Stops the process and starts it again on the same ports and data
  // directory; false when it did not come back.
  bool restart();
  std::string output() const { return process_ ? process_->out() : std::string(); }

 private:
  Result<std::string> call(const std::string& method, const std::string& path,
                           const std::string& body) const;

  void launch(const std::string& listen, const std::string& admin);

  std::unique_ptr<TempDir> tmp_;
  std::string dataDir_;
  std::vector<std::string> args_;
  std::unique_ptr<ChildProcess> process_;
  std::optional<ProcessResult> ended_;
  std::string url_, admin_, ca_;
};

}  // namespace korvo::test
