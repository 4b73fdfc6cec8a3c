// The domain records of the control channel: desired and reported instance
// state, commands, configuration and extension assignments, controller
// endpoints, telemetry, observations and the cluster tree. Each record has
// an encoder that writes its members in their fixed order with the
// omission rules of the wire format, and a strict decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/times.h"

namespace korvo::protocol {

// The desired and reported state of one managed Korvo instance.
struct KorvoInstance {
  std::string ID;
  std::string NodeID;
  std::string ClusterID;
  std::string ClusterName;
  std::string Name;
  std::string DesiredRunState;  // "stopped" stops the instance; anything else starts it
  std::string ProcessState;
  std::string HealthState;
  std::string DesiredKorvoVersion;
  std::string ObservedKorvoVersion;
  std::int64_t DesiredConfigGeneration = 0;
  std::int64_t AppliedConfigGeneration = 0;
  std::string ConfigState;
  std::int64_t DesiredExtensionGeneration = 0;
  std::int64_t AppliedExtensionGeneration = 0;
  std::string ExtensionState;
  std::string APIAddress;
  std::string LastError;  // omitted when empty
  Time UpdatedAt;

  bool operator==(const KorvoInstance&) const = default;
};

// One command issued by the Manager. `ID` keys the command ledger.
struct Command {
  std::string ID;
  std::string NodeID;
  std::string InstanceID;  // omitted when empty
  std::string Action;
  // The member's bytes exactly as received: they enter the command
  // fingerprint, so a re-encoding (even of white space) would change it.
  // Empty when the member was absent; "null" when it was null.
  std::string Payload;
  std::string Status;
  std::string Result;  // omitted when empty
  std::string IssuedBy;
  Time CreatedAt;
  std::optional<Time> StartedAt;    // omitted when absent
  std::optional<Time> CompletedAt;  // omitted when absent

  bool operator==(const Command&) const = default;
};

struct ConfigChange {
  std::string Kind;
  std::string Operation;
  std::string Key;          // omitted when empty
  std::string ResourceUID;  // omitted when empty
  // Raw JSON values; empty when the member was absent or null.
  std::string Value;
  std::string Spec;

  bool operator==(const ConfigChange&) const = default;
};

struct DesiredConfig {
  std::string InstanceID;
  std::string Target;
  std::int64_t Generation = 0;
  std::vector<ConfigChange> Changes;  // always written, [] when empty

  bool operator==(const DesiredConfig&) const = default;
};

struct ExtensionAssignment {
  std::string Kind;
  std::string ID;
  std::string Version;
  std::string ArtifactID;  // omitted when empty
  std::string Desired;
  bool Enabled = false;
  std::string State;
  std::string Config;  // raw JSON as received, omitted when empty
  Time UpdatedAt;

  bool operator==(const ExtensionAssignment&) const = default;
};

struct DesiredExtensions {
  std::string InstanceID;
  std::string Target;
  std::int64_t Generation = 0;
  std::vector<ExtensionAssignment> Items;  // always written, [] when empty

  bool operator==(const DesiredExtensions&) const = default;
};

// A controller that can serve a node's control channel.
struct ControllerEndpoint {
  std::string NodeID;
  std::string URL;
  std::string TLSServerName;  // omitted when empty
  std::int64_t Capacity = 0;
  std::int64_t ActiveLeases = 0;

  bool operator==(const ControllerEndpoint&) const = default;
};

struct NodeTelemetry {
  double CPUPercent = 0;
  std::int64_t MemoryUsedBytes = 0;
  std::int64_t MemoryTotalBytes = 0;
  std::int64_t DiskUsedBytes = 0;
  std::int64_t DiskTotalBytes = 0;
  double Load1 = 0;
  std::int64_t UptimeSeconds = 0;
  std::optional<double> TemperatureC;  // absent when no thermal zone qualifies
  Time CollectedAt;

  bool operator==(const NodeTelemetry&) const = default;
};

// What a convergence job found. The applied generations are optional
// because a job reports only the generation it applied, and an applied
// generation of 0 is still news to the Manager.
struct InstanceObservation {
  std::string InstanceID;
  std::string ProcessState;  // always written, also when empty
  std::string HealthState;   // always written, also when empty
  std::string ObservedKorvoVersion;
  std::optional<std::int64_t> AppliedConfigGeneration;
  std::string ConfigState;
  std::optional<std::int64_t> AppliedExtensionGeneration;
  std::string ExtensionState;
  std::string LastError;

  bool operator==(const InstanceObservation&) const = default;
};

// One node of the cluster tree, as the topology read returns it.
struct Cluster {
  std::string ID;
  std::string Name;
  std::string ParentID;  // empty for a root cluster, then omitted
  std::string Path;
  std::int64_t Depth = 0;
  std::string Status;
  std::int64_t Nodes = 0;
  std::int64_t Instances = 0;
  std::int64_t Online = 0;
  Time CreatedAt;

  bool operator==(const Cluster&) const = default;
};

void encode(JsonWriter& w, const KorvoInstance& v);
void encode(JsonWriter& w, const Command& v);
void encode(JsonWriter& w, const ConfigChange& v);
void encode(JsonWriter& w, const DesiredConfig& v);
void encode(JsonWriter& w, const ExtensionAssignment& v);
void encode(JsonWriter& w, const DesiredExtensions& v);
void encode(JsonWriter& w, const ControllerEndpoint& v);
void encode(JsonWriter& w, const NodeTelemetry& v);
void encode(JsonWriter& w, const InstanceObservation& v);
void encode(JsonWriter& w, const Cluster& v);

Result<KorvoInstance> decodeKorvoInstance(const JsonNode& node);
Result<Command> decodeCommand(const JsonNode& node);
Result<ConfigChange> decodeConfigChange(const JsonNode& node);
Result<DesiredConfig> decodeDesiredConfig(const JsonNode& node);
Result<ExtensionAssignment> decodeExtensionAssignment(const JsonNode& node);
Result<DesiredExtensions> decodeDesiredExtensions(const JsonNode& node);
Result<ControllerEndpoint> decodeControllerEndpoint(const JsonNode& node);
Result<NodeTelemetry> decodeNodeTelemetry(const JsonNode& node);
Result<InstanceObservation> decodeInstanceObservation(const JsonNode& node);
Result<Cluster> decodeCluster(const JsonNode& node);

// The compact JSON text of any record of this module.
template <typename T>
std::string encodeJson(const T& v) {
  JsonWriter w;
  encode(w, v);
  return w.take();
}

}  // namespace korvo::protocol
