/*
 * Applies the extension settings of one generation: for each assignment it sends the
 * configuration, where the kind has one, and then a request that switches the extension on or off.
 * The job holds the gate lock, skips generations already applied, and stops at the first
 * assignment that fails. Kind decides the collection and the verbs in the path, and the requests
 * share one helper that turns any answer outside 2xx into an error.
 */
#include "agent/convergence/extensions.h"

#include <boost/json/object.hpp>
#include <mutex>

#include "agent/convergence/observation.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "transport/url.h"

namespace korvo::agent {

Result<void> postKorvoExtension(const Context& ctx, std::string_view target, const Config& config,
                                std::string_view method, std::string_view path,
                                const JsonBody& body) {
  auto response = korvoRequest(ctx, target, config, method, path, body);
  if (!response) return fail(response.error());
  if (response->status >= 200 && response->status <= 299) return {};
  return fail("Korvo extension request " + std::string(path) + " returned " +
              std::to_string(response->status) + ": " + std::string(trimSpace(response->body)));
}

Result<void> applyExtensionSettings(const Context& ctx, const std::string& target,
                                    const Config& config,
                                    const protocol::ExtensionAssignment& item) {
  // Removal deletes files on the host; only a signed artifact rollout may
  // do that, never a settings message.
  if (item.Desired == "absent") {
    // The refusal comes before the kind is examined and before any request, so nothing has changed
    // for this item when it is returned.
    return fail("remote uninstall for " + item.Kind + "/" + item.ID +
                " requires a signed artifact rollout");
  }
  // The verbs start with the values plugins and applications use; skills replace them. An enabled
  // skill "x" ends up as a POST to /api/skills/x/activate.
  std::string collection;
  std::string on = "enable";
  std::string off = "disable";
  bool configurable = true;
  if (item.Kind == "plugin") {
    collection = "plugins";
  } else if (item.Kind == "application") {
    collection = "applications";
  } else if (item.Kind == "skill") {
    collection = "skills";
    on = "activate";
    off = "deactivate";
    // A configuration given for a skill is passed over without an error; only its switch is sent.
    configurable = false;
  } else {
    return fail("unsupported extension kind " + item.Kind);
  }
  const std::string base = "/api/" + collection + "/" + transport::escapePathSegment(item.ID) + "/";
  // The comparison is on the text, so only an empty string and exactly {} are skipped; "{ }" is
  // still sent.
  if (configurable && !item.Config.empty() && item.Config != "{}") {
    auto settings = parseJson(item.Config);
    if (!settings) return fail(settings.error());
    boost::json::object body;
    body["config"] = std::move(*settings);
    // A configuration that did not take leaves the switch alone.
    if (auto put = postKorvoExtension(ctx, target, config, "PUT", base + "config",
                                      boost::json::value(std::move(body)));
        !put) {
      return put;
    }
  }
  // The switch is sent whether or not the extension is already in the wanted state, with an empty
  // object as its body.
  return postKorvoExtension(ctx, target, config, "POST", base + (item.Enabled ? on : off),
                            boost::json::value(boost::json::object{}));
}

void applyDesiredExtensions(const Context& ctx, ControlWriter& writer, ConvergenceGate& gate,
                            const Config& config, const protocol::DesiredExtensions& desired) {
  // This is the same mutex the configuration job takes, so the two do not run at the same time on
  // one gate.
  std::lock_guard lock(gate.mu);
  const auto applied = gate.extensions.find(desired.InstanceID);
  if (applied != gate.extensions.end() && applied->second >= desired.Generation) return;

  protocol::InstanceObservation observation;
  observation.InstanceID = desired.InstanceID;
  observation.ExtensionState = "in_sync";
  observation.AppliedExtensionGeneration = desired.Generation;
  for (const auto& item : desired.Items) {
    // There is no retry here: after a failure the later items are not tried, and the earlier ones
    // stay applied.
    if (auto done = applyExtensionSettings(ctx, desired.Target, config, item); !done) {
      observation.ExtensionState = "failed";
      observation.LastError = done.error().message();
      break;
    }
  }
  if (observation.ExtensionState == "in_sync") {
    // Extension generations have their own map, so a configuration generation of 9 does not hold
    // back extension generation 3.
    gate.extensions[desired.InstanceID] = desired.Generation;
  }
  reportObservation(ctx, writer, observation, "report extension observation");
}

}  // namespace korvo::agent
