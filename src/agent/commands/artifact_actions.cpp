// The actions that install what the Manager releases: the Korvo binary,
// extensions (with the settings of a snapshot being restored), their
// removal, and the agent's own binary. Every artifact is staged and
// verified first.
#include <boost/json/serialize.hpp>

#include "agent/artifacts/install.h"
#include "agent/artifacts/staging.h"
#include "agent/commands/actions.h"
#include "agent/convergence/extensions.h"
#include "agent/selfupdate/selfupdate.h"
#include "agent/service/korvo_service.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

constexpr int kSnapshotAttempts = 20;
constexpr auto kSnapshotRetryWait = 500ms;

ServiceControl korvoService(const Config& config, const ServiceProbes& probes) {
  return [&config, probes](const Context& ctx, std::string_view action) {
    return manageKorvoService(ctx, action, config, probes);
  };
}

ActionHandler installBinary(ServiceProbes probes) {
  return [probes = std::move(probes)](const ActionRequest& r) -> CommandOutput {
    auto staged = stageVerifiedArtifact(r.ctx, r.payload, r.config);
    if (!staged) return {"", staged.error()};
    return installKorvoBinary(r.ctx, *staged, r.config, korvoService(r.config, probes));
  };
}

ActionHandler uninstallBinary(ServiceProbes probes) {
  return [probes = std::move(probes)](const ActionRequest& r) {
    return uninstallKorvoBinary(r.ctx, r.config, korvoService(r.config, probes));
  };
}

// The settings a snapshot held for the extension just installed, applied
// through the Korvo API, which may take a while to come up after the
// restart.
CommandOutput restoreSnapshotSettings(const ActionRequest& r, CommandOutput installed) {
  protocol::ExtensionAssignment item;
  item.Kind = r.payload.string("artifact_kind");
  // The name the extension was installed under: an untrimmed one would
  // address an extension that does not exist.
  item.ID = safePackageName(r.payload.string("name"));
  item.Version = r.payload.string("version");
  item.Desired = "present";
  const auto* enabled = r.payload.find("enabled");
  item.Enabled = enabled == nullptr || !enabled->is_bool() || enabled->get_bool();
  if (const auto* config = r.payload.find("config")) item.Config = boost::json::serialize(*config);
  const std::string target = r.payload.string("target");
  Error last("no attempt made");
  for (int attempt = 1; attempt <= kSnapshotAttempts; ++attempt) {
    auto applied = applyExtensionSettings(r.ctx, target, r.config, item);
    if (applied) {
      installed.text += "\nsnapshot extension settings applied";
      return installed;
    }
    last = applied.error();
    if (attempt < kSnapshotAttempts && r.ctx.waitFor(kSnapshotRetryWait)) {
      return {installed.text, r.ctx.err()};
    }
  }
  return {installed.text, last.wrap("apply snapshot extension settings")};
}

ActionHandler installExtensionAction(ServiceProbes probes) {
  return [probes = std::move(probes)](const ActionRequest& r) -> CommandOutput {
    auto staged = stageVerifiedArtifact(r.ctx, r.payload, r.config);
    if (!staged) return {"", staged.error()};
    CommandOutput installed =
        installExtension(r.ctx, r.payload, *staged, r.config, korvoService(r.config, probes));
    if (installed.error || !r.payload.flag("snapshot_restore")) return installed;
    return restoreSnapshotSettings(r, std::move(installed));
  };
}

ActionHandler uninstallExtensionAction(ServiceProbes probes) {
  return [probes = std::move(probes)](const ActionRequest& r) {
    return uninstallExtension(r.ctx, r.payload, r.config, korvoService(r.config, probes));
  };
}

// The new binary takes the running one's place; the restart on it follows
// once the result is recorded and reported (executeAndReport).
CommandOutput upgradeAgent(const ActionRequest& r) {
  if (r.payload.string("program") != "korvo-agent") {
    return {"", Error("control update target is not korvo-agent")};
  }
  selfupdate::StageRequest stage;
  stage.cacheDir = r.config.ArtifactDir;
  stage.sourceURL = r.payload.string("source_url");
  stage.digest = r.payload.string("digest");
  stage.signature = r.payload.string("signature");
  stage.keyID = r.payload.string("key_id");
  stage.trustKey = r.config.ArtifactKey;
  stage.tlsCA = r.config.TLSCA;
  stage.tlsServerName = r.config.TLSServerName;
  const std::string version = r.payload.string("version");
  if (version.empty() || stage.signature.empty() || stage.keyID.empty()) {
    return {"", Error("control update requires version, signature and key_id")};
  }
  auto staged = selfupdate::Stage(r.ctx, stage);
  if (!staged) return {"", staged.error()};
  if (auto valid = selfupdate::validateAgentBinary(r.ctx, *staged, version); !valid) {
    return {"", valid.error()};
  }
  auto executable = selfupdate::executablePath();
  if (!executable) return {"", executable.error()};
  auto installed = selfupdate::Install(*staged, *executable);
  if (!installed) return {"", installed.error()};
  return {*installed, std::nullopt};
}

}  // namespace

void addArtifactActions(ActionTable& table) { addArtifactActions(table, ServiceProbes{}); }

void addArtifactActions(ActionTable& table, const ServiceProbes& probes) {
  table["korvo.install"] = installBinary(probes);
  table["korvo.upgrade"] = installBinary(probes);
  table["korvo.uninstall"] = uninstallBinary(probes);
  table["extension.install"] = installExtensionAction(probes);
  table["extension.uninstall"] = uninstallExtensionAction(probes);
  table["agent.upgrade"] = upgradeAgent;
}

}  // namespace korvo::agent
