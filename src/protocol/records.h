// The domain records of the control channel: desired and reported instance
// state, commands, configuration and extension assignments, controller
// endpoints, telemetry, observations and the cluster tree. Each record is
// described once, below its definition's block: its members in wire order
// with their omission rules. encode() and decodeRecord<T>() follow from that
// description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_record.h"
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

}  // namespace korvo::protocol

namespace korvo {

template <>
struct RecordTraits<protocol::KorvoInstance> {
  using R = protocol::KorvoInstance;
  static constexpr std::string_view kName = "KorvoInstance";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("node_id", &R::NodeID),
      member("cluster_id", &R::ClusterID),
      member("cluster_name", &R::ClusterName),
      member("name", &R::Name),
      member("desired_run_state", &R::DesiredRunState),
      member("process_state", &R::ProcessState),
      member("health_state", &R::HealthState),
      member("desired_korvo_version", &R::DesiredKorvoVersion),
      member("observed_korvo_version", &R::ObservedKorvoVersion),
      member("desired_config_generation", &R::DesiredConfigGeneration),
      member("applied_config_generation", &R::AppliedConfigGeneration),
      member("config_state", &R::ConfigState),
      member("desired_extension_generation", &R::DesiredExtensionGeneration),
      member("applied_extension_generation", &R::AppliedExtensionGeneration),
      member("extension_state", &R::ExtensionState),
      member("api_address", &R::APIAddress),
      member("last_error", &R::LastError, kOmitEmpty),
      member("updated_at", &R::UpdatedAt));
};

template <>
struct RecordTraits<protocol::Command> {
  using R = protocol::Command;
  static constexpr std::string_view kName = "Command";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("node_id", &R::NodeID),
      member("instance_id", &R::InstanceID, kOmitEmpty),
      member("action", &R::Action),
      member("payload", &R::Payload, kRaw | kOmitEmpty),
      member("status", &R::Status),
      member("result", &R::Result, kOmitEmpty),
      member("issued_by", &R::IssuedBy),
      member("created_at", &R::CreatedAt),
      member("started_at", &R::StartedAt),
      member("completed_at", &R::CompletedAt));
};

template <>
struct RecordTraits<protocol::ConfigChange> {
  using R = protocol::ConfigChange;
  static constexpr std::string_view kName = "ConfigChange";
  static constexpr auto kMembers = std::make_tuple(
      member("kind", &R::Kind),
      member("operation", &R::Operation),
      member("key", &R::Key, kOmitEmpty),
      member("resource_uid", &R::ResourceUID, kOmitEmpty),
      member("value", &R::Value, kRaw | kOmitEmpty | kNullIsEmpty),
      member("spec", &R::Spec, kRaw | kOmitEmpty | kNullIsEmpty));
};

template <>
struct RecordTraits<protocol::DesiredConfig> {
  using R = protocol::DesiredConfig;
  static constexpr std::string_view kName = "DesiredConfig";
  static constexpr auto kMembers = std::make_tuple(
      member("instance_id", &R::InstanceID),
      member("target", &R::Target),
      member("generation", &R::Generation),
      member("changes", &R::Changes));
};

template <>
struct RecordTraits<protocol::ExtensionAssignment> {
  using R = protocol::ExtensionAssignment;
  static constexpr std::string_view kName = "ExtensionAssignment";
  static constexpr auto kMembers = std::make_tuple(
      member("kind", &R::Kind),
      member("id", &R::ID),
      member("version", &R::Version),
      member("artifact_id", &R::ArtifactID, kOmitEmpty),
      member("desired", &R::Desired),
      member("enabled", &R::Enabled),
      member("state", &R::State),
      member("config", &R::Config, kRaw | kOmitEmpty),
      member("updated_at", &R::UpdatedAt));
};

template <>
struct RecordTraits<protocol::DesiredExtensions> {
  using R = protocol::DesiredExtensions;
  static constexpr std::string_view kName = "DesiredExtensions";
  static constexpr auto kMembers = std::make_tuple(
      member("instance_id", &R::InstanceID),
      member("target", &R::Target),
      member("generation", &R::Generation),
      member("items", &R::Items));
};

template <>
struct RecordTraits<protocol::ControllerEndpoint> {
  using R = protocol::ControllerEndpoint;
  static constexpr std::string_view kName = "ControllerEndpoint";
  static constexpr auto kMembers = std::make_tuple(
      member("node_id", &R::NodeID),
      member("url", &R::URL),
      member("tls_server_name", &R::TLSServerName, kOmitEmpty),
      member("capacity", &R::Capacity),
      member("active_leases", &R::ActiveLeases));
};

template <>
struct RecordTraits<protocol::NodeTelemetry> {
  using R = protocol::NodeTelemetry;
  static constexpr std::string_view kName = "NodeTelemetry";
  static constexpr auto kMembers = std::make_tuple(
      member("cpu_percent", &R::CPUPercent),
      member("memory_used_bytes", &R::MemoryUsedBytes),
      member("memory_total_bytes", &R::MemoryTotalBytes),
      member("disk_used_bytes", &R::DiskUsedBytes),
      member("disk_total_bytes", &R::DiskTotalBytes),
      member("load_1", &R::Load1),
      member("uptime_seconds", &R::UptimeSeconds),
      member("temperature_c", &R::TemperatureC),
      member("collected_at", &R::CollectedAt));
};

template <>
struct RecordTraits<protocol::InstanceObservation> {
  using R = protocol::InstanceObservation;
  static constexpr std::string_view kName = "InstanceObservation";
  static constexpr auto kMembers = std::make_tuple(
      member("instance_id", &R::InstanceID),
      member("process_state", &R::ProcessState),
      member("health_state", &R::HealthState),
      member("observed_korvo_version", &R::ObservedKorvoVersion, kOmitEmpty),
      member("applied_config_generation", &R::AppliedConfigGeneration),
      member("config_state", &R::ConfigState, kOmitEmpty),
      member("applied_extension_generation", &R::AppliedExtensionGeneration),
      member("extension_state", &R::ExtensionState, kOmitEmpty),
      member("last_error", &R::LastError, kOmitEmpty));
};

template <>
struct RecordTraits<protocol::Cluster> {
  using R = protocol::Cluster;
  static constexpr std::string_view kName = "Cluster";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("name", &R::Name),
      member("parent_id", &R::ParentID, kOmitEmpty),
      member("path", &R::Path),
      member("depth", &R::Depth),
      member("status", &R::Status),
      member("nodes", &R::Nodes),
      member("instances", &R::Instances),
      member("online", &R::Online),
      member("created_at", &R::CreatedAt));
};

}  // namespace korvo

namespace korvo::protocol {

// Any described record, in its wire form.
template <DescribedRecord R>
void encode(JsonWriter& w, const R& v) {
  encodeRecord(w, v);
}

// The compact JSON text of any record of this module.
template <typename T>
std::string encodeJson(const T& v) {
  JsonWriter w;
  encode(w, v);
  return w.take();
}

}  // namespace korvo::protocol
