// The agent's settings: one immutable record filled once from the command
// line and the environment, and the start-up checks made on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/times.h"
#include "protocol/messages.h"

namespace korvo::agent {

using protocol::kAgentVersion;

struct Config {
  std::string Manager;
  std::string ClusterID;
  std::string Role;
  std::string Hostname;
  std::string EnrollmentToken;
  std::string StatePath;
  std::string KorvoService;
  std::string KorvoAPI;
  std::string KorvoConfig;
  std::string KorvoPIDFile;
  std::string KorvoLogFile;
  std::string KorvoBinary;
  std::string KorvoDataDir;
  std::string DeploymentID;
  std::string ArtifactDir;
  std::string PluginDir;
  std::string SkillDir;
  std::string ApplicationDir;
  std::string ArtifactKey;
  bool AllowUnsignedArtifacts = false;
  bool AllowNonRoot = false;
  bool AllowPowerOps = false;
  Duration Heartbeat{};
  Duration CommandTimeout{};
  std::string TLSCA;
  std::string TLSServerName;
  bool RequireMTLS = false;
  std::string ControllerEndpoint;
  std::string ControllerTLSServerName;
  std::int64_t ControllerCapacity = 0;
  bool DockerProvisioner = false;
  std::string DockerBinary;
  std::string ProvisionImage;
  std::string ProvisionNetwork;
  std::string ProvisionTLSCA;
  std::string MetricsListen;  // empty: no metrics listener
};

// Whether a checked metrics listen address is on this host only; the
// agent warns when an operator serves its metrics anywhere else.
bool isLoopbackListen(const std::string& listen);

// What start-up needs from the process, so tests can supply their own.
struct StartupEnv {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::string hostname;  // empty when the system does not say
};
StartupEnv processEnv();

struct ConfigOutcome {
  std::optional<Config> config;  // set when the agent should run
  int exitStatus = 0;            // otherwise: how the process ends
};

// Parses the arguments after the program name, resolves the artifact trust
// key and runs the checks on the settings. Usage, errors and warnings are
// appended to `err` as the process would print them on standard error.
ConfigOutcome parseConfig(std::span<const std::string> args, const StartupEnv& env,
                          std::string& err);

}  // namespace korvo::agent
