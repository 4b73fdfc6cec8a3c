// The controller's container actions: Korvo node containers made and
// removed through Docker.
#include "agent/commands/actions.h"
#include "agent/provision/containers.h"

namespace korvo::agent {

void addProvisionActions(ActionTable& table) {
  table["instance.provision"] = [](const ActionRequest& r) {
    return provisionKorvoContainer(r.ctx, r.payload, r.config);
  };
  table["instance.unprovision"] = [](const ActionRequest& r) {
    return unprovisionKorvoContainer(r.ctx, r.payload, r.config);
  };
}

}  // namespace korvo::agent
