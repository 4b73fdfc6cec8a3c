#include "protocol/records.h"

#include "protocol/codec.h"

namespace korvo::protocol {

using detail::finished;
using detail::writeInt64IfSet;
using detail::writeList;
using detail::writeRawIfSet;
using detail::writeTextIfSet;
using detail::writeTime;

void encode(JsonWriter& w, const KorvoInstance& v) {
  w.beginObject();
  w.member("id", v.ID);
  w.member("node_id", v.NodeID);
  w.member("cluster_id", v.ClusterID);
  w.member("cluster_name", v.ClusterName);
  w.member("name", v.Name);
  w.member("desired_run_state", v.DesiredRunState);
  w.member("process_state", v.ProcessState);
  w.member("health_state", v.HealthState);
  w.member("desired_korvo_version", v.DesiredKorvoVersion);
  w.member("observed_korvo_version", v.ObservedKorvoVersion);
  w.key("desired_config_generation").int64(v.DesiredConfigGeneration);
  w.key("applied_config_generation").int64(v.AppliedConfigGeneration);
  w.member("config_state", v.ConfigState);
  w.key("desired_extension_generation").int64(v.DesiredExtensionGeneration);
  w.key("applied_extension_generation").int64(v.AppliedExtensionGeneration);
  w.member("extension_state", v.ExtensionState);
  w.member("api_address", v.APIAddress);
  writeTextIfSet(w, "last_error", v.LastError);
  writeTime(w, "updated_at", v.UpdatedAt);
  w.endObject();
}

Result<KorvoInstance> decodeKorvoInstance(const JsonNode& node) {
  KorvoInstance v;
  JsonObjectReader r(node, "KorvoInstance");
  r.text("id", v.ID);
  r.text("node_id", v.NodeID);
  r.text("cluster_id", v.ClusterID);
  r.text("cluster_name", v.ClusterName);
  r.text("name", v.Name);
  r.text("desired_run_state", v.DesiredRunState);
  r.text("process_state", v.ProcessState);
  r.text("health_state", v.HealthState);
  r.text("desired_korvo_version", v.DesiredKorvoVersion);
  r.text("observed_korvo_version", v.ObservedKorvoVersion);
  r.int64("desired_config_generation", v.DesiredConfigGeneration);
  r.int64("applied_config_generation", v.AppliedConfigGeneration);
  r.text("config_state", v.ConfigState);
  r.int64("desired_extension_generation", v.DesiredExtensionGeneration);
  r.int64("applied_extension_generation", v.AppliedExtensionGeneration);
  r.text("extension_state", v.ExtensionState);
  r.text("api_address", v.APIAddress);
  r.text("last_error", v.LastError);
  r.time("updated_at", v.UpdatedAt);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const Command& v) {
  w.beginObject();
  w.member("id", v.ID);
  w.member("node_id", v.NodeID);
  writeTextIfSet(w, "instance_id", v.InstanceID);
  w.member("action", v.Action);
  writeRawIfSet(w, "payload", v.Payload);
  w.member("status", v.Status);
  writeTextIfSet(w, "result", v.Result);
  w.member("issued_by", v.IssuedBy);
  writeTime(w, "created_at", v.CreatedAt);
  if (v.StartedAt) writeTime(w, "started_at", *v.StartedAt);
  if (v.CompletedAt) writeTime(w, "completed_at", *v.CompletedAt);
  w.endObject();
}

Result<Command> decodeCommand(const JsonNode& node) {
  Command v;
  JsonObjectReader r(node, "Command");
  r.text("id", v.ID);
  r.text("node_id", v.NodeID);
  r.text("instance_id", v.InstanceID);
  r.text("action", v.Action);
  r.raw("payload", v.Payload);
  r.text("status", v.Status);
  r.text("result", v.Result);
  r.text("issued_by", v.IssuedBy);
  r.time("created_at", v.CreatedAt);
  detail::readOptionalTime(node, r, "started_at", v.StartedAt);
  detail::readOptionalTime(node, r, "completed_at", v.CompletedAt);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const ConfigChange& v) {
  w.beginObject();
  w.member("kind", v.Kind);
  w.member("operation", v.Operation);
  writeTextIfSet(w, "key", v.Key);
  writeTextIfSet(w, "resource_uid", v.ResourceUID);
  writeRawIfSet(w, "value", v.Value);
  writeRawIfSet(w, "spec", v.Spec);
  w.endObject();
}

Result<ConfigChange> decodeConfigChange(const JsonNode& node) {
  ConfigChange v;
  JsonObjectReader r(node, "ConfigChange");
  r.text("kind", v.Kind);
  r.text("operation", v.Operation);
  r.text("key", v.Key);
  r.text("resource_uid", v.ResourceUID);
  // A null `value` or `spec` member means "none" (no request body), like an absent one.
  r.raw("value", v.Value, /*nullIsEmpty=*/true);
  r.raw("spec", v.Spec, /*nullIsEmpty=*/true);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const DesiredConfig& v) {
  w.beginObject();
  w.member("instance_id", v.InstanceID);
  w.member("target", v.Target);
  w.key("generation").int64(v.Generation);
  writeList(w, "changes", v.Changes);
  w.endObject();
}

Result<DesiredConfig> decodeDesiredConfig(const JsonNode& node) {
  DesiredConfig v;
  JsonObjectReader r(node, "DesiredConfig");
  r.text("instance_id", v.InstanceID);
  r.text("target", v.Target);
  r.int64("generation", v.Generation);
  r.list("changes", v.Changes, &decodeConfigChange);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const ExtensionAssignment& v) {
  w.beginObject();
  w.member("kind", v.Kind);
  w.member("id", v.ID);
  w.member("version", v.Version);
  writeTextIfSet(w, "artifact_id", v.ArtifactID);
  w.member("desired", v.Desired);
  w.member("enabled", v.Enabled);
  w.member("state", v.State);
  writeRawIfSet(w, "config", v.Config);
  writeTime(w, "updated_at", v.UpdatedAt);
  w.endObject();
}

Result<ExtensionAssignment> decodeExtensionAssignment(const JsonNode& node) {
  ExtensionAssignment v;
  JsonObjectReader r(node, "ExtensionAssignment");
  r.text("kind", v.Kind);
  r.text("id", v.ID);
  r.text("version", v.Version);
  r.text("artifact_id", v.ArtifactID);
  r.text("desired", v.Desired);
  r.boolean("enabled", v.Enabled);
  r.text("state", v.State);
  r.raw("config", v.Config);
  r.time("updated_at", v.UpdatedAt);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const DesiredExtensions& v) {
  w.beginObject();
  w.member("instance_id", v.InstanceID);
  w.member("target", v.Target);
  w.key("generation").int64(v.Generation);
  writeList(w, "items", v.Items);
  w.endObject();
}

Result<DesiredExtensions> decodeDesiredExtensions(const JsonNode& node) {
  DesiredExtensions v;
  JsonObjectReader r(node, "DesiredExtensions");
  r.text("instance_id", v.InstanceID);
  r.text("target", v.Target);
  r.int64("generation", v.Generation);
  r.list("items", v.Items, &decodeExtensionAssignment);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const ControllerEndpoint& v) {
  w.beginObject();
  w.member("node_id", v.NodeID);
  w.member("url", v.URL);
  writeTextIfSet(w, "tls_server_name", v.TLSServerName);
  w.key("capacity").int64(v.Capacity);
  w.key("active_leases").int64(v.ActiveLeases);
  w.endObject();
}

Result<ControllerEndpoint> decodeControllerEndpoint(const JsonNode& node) {
  ControllerEndpoint v;
  JsonObjectReader r(node, "ControllerEndpoint");
  r.text("node_id", v.NodeID);
  r.text("url", v.URL);
  r.text("tls_server_name", v.TLSServerName);
  r.int64("capacity", v.Capacity);
  r.int64("active_leases", v.ActiveLeases);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const NodeTelemetry& v) {
  w.beginObject();
  w.key("cpu_percent").number(v.CPUPercent);
  w.key("memory_used_bytes").int64(v.MemoryUsedBytes);
  w.key("memory_total_bytes").int64(v.MemoryTotalBytes);
  w.key("disk_used_bytes").int64(v.DiskUsedBytes);
  w.key("disk_total_bytes").int64(v.DiskTotalBytes);
  w.key("load_1").number(v.Load1);
  w.key("uptime_seconds").int64(v.UptimeSeconds);
  if (v.TemperatureC) w.key("temperature_c").number(*v.TemperatureC);
  writeTime(w, "collected_at", v.CollectedAt);
  w.endObject();
}

Result<NodeTelemetry> decodeNodeTelemetry(const JsonNode& node) {
  NodeTelemetry v;
  JsonObjectReader r(node, "NodeTelemetry");
  r.float64("cpu_percent", v.CPUPercent);
  r.int64("memory_used_bytes", v.MemoryUsedBytes);
  r.int64("memory_total_bytes", v.MemoryTotalBytes);
  r.int64("disk_used_bytes", v.DiskUsedBytes);
  r.int64("disk_total_bytes", v.DiskTotalBytes);
  r.float64("load_1", v.Load1);
  r.int64("uptime_seconds", v.UptimeSeconds);
  r.optionalFloat64("temperature_c", v.TemperatureC);
  r.time("collected_at", v.CollectedAt);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const InstanceObservation& v) {
  w.beginObject();
  w.member("instance_id", v.InstanceID);
  w.member("process_state", v.ProcessState);
  w.member("health_state", v.HealthState);
  writeTextIfSet(w, "observed_korvo_version", v.ObservedKorvoVersion);
  if (v.AppliedConfigGeneration) {
    w.key("applied_config_generation").int64(*v.AppliedConfigGeneration);
  }
  writeTextIfSet(w, "config_state", v.ConfigState);
  if (v.AppliedExtensionGeneration) {
    w.key("applied_extension_generation").int64(*v.AppliedExtensionGeneration);
  }
  writeTextIfSet(w, "extension_state", v.ExtensionState);
  writeTextIfSet(w, "last_error", v.LastError);
  w.endObject();
}

Result<InstanceObservation> decodeInstanceObservation(const JsonNode& node) {
  InstanceObservation v;
  JsonObjectReader r(node, "InstanceObservation");
  r.text("instance_id", v.InstanceID);
  r.text("process_state", v.ProcessState);
  r.text("health_state", v.HealthState);
  r.text("observed_korvo_version", v.ObservedKorvoVersion);
  r.optionalInt64("applied_config_generation", v.AppliedConfigGeneration);
  r.text("config_state", v.ConfigState);
  r.optionalInt64("applied_extension_generation", v.AppliedExtensionGeneration);
  r.text("extension_state", v.ExtensionState);
  r.text("last_error", v.LastError);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const Cluster& v) {
  w.beginObject();
  w.member("id", v.ID);
  w.member("name", v.Name);
  writeTextIfSet(w, "parent_id", v.ParentID);
  w.member("path", v.Path);
  w.key("depth").int64(v.Depth);
  w.member("status", v.Status);
  w.key("nodes").int64(v.Nodes);
  w.key("instances").int64(v.Instances);
  w.key("online").int64(v.Online);
  writeTime(w, "created_at", v.CreatedAt);
  w.endObject();
}

Result<Cluster> decodeCluster(const JsonNode& node) {
  Cluster v;
  JsonObjectReader r(node, "Cluster");
  r.text("id", v.ID);
  r.text("name", v.Name);
  r.text("parent_id", v.ParentID);
  r.text("path", v.Path);
  r.int64("depth", v.Depth);
  r.text("status", v.Status);
  r.int64("nodes", v.Nodes);
  r.int64("instances", v.Instances);
  r.int64("online", v.Online);
  r.time("created_at", v.CreatedAt);
  return finished(r, std::move(v));
}

}  // namespace korvo::protocol
