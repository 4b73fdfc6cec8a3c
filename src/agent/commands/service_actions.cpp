// The actions that drive the local Korvo application: start, stop and
// restart, its logs, and decommissioning the instance.
#include <unistd.h>

#include <cerrno>

#include "agent/commands/actions.h"
#include "agent/service/korvo_service.h"
#include "agent/service/purge.h"
#include "base/strings.h"

namespace korvo::agent {
namespace {

constexpr int kDefaultLogLines = 200;
constexpr int kMaxLogLines = 1000;

ActionHandler serviceAction(std::string action, ServiceProbes probes) {
  return [action = std::move(action), probes = std::move(probes)](const ActionRequest& r) {
    return manageKorvoService(r.ctx, action, r.config, probes);
  };
}

ActionHandler logsTail(ServiceProbes probes) {
  return [probes = std::move(probes)](const ActionRequest& r) {
    const auto asked = r.payload.number("lines");
    const int lines = asked < 1 ? kDefaultLogLines
                                : asked > kMaxLogLines ? kMaxLogLines : static_cast<int>(asked);
    return tailKorvoLogs(r.ctx, lines, r.config, probes);
  };
}

// Stop first, so nothing writes to what is removed next; each later step
// runs only when the earlier ones succeeded, and a failure keeps the text
// of what was already done.
ActionHandler decommission(ServiceProbes probes) {
  return [probes = std::move(probes)](const ActionRequest& r) -> CommandOutput {
    CommandOutput out = manageKorvoService(r.ctx, "stop", r.config, probes);
    if (out.error) return out;
    if (r.payload.flag("uninstall_binary")) {
      if (::unlink(r.config.KorvoBinary.c_str()) != 0 && errno != ENOENT) {
        return {out.text, Error::fromErrno("remove " + r.config.KorvoBinary, errno)};
      }
      out.text += "\nmanaged Korvo binary removed";
    }
    if (r.payload.flag("purge_data")) {
      if (auto purged = purgeManagedDirectory(r.config.KorvoDataDir); !purged) {
        return {out.text, purged.error()};
      }
      out.text += "\nKorvo data removed";
    }
    out.text += "\ninstance decommissioned";
    return {std::string(trimSpace(out.text)), std::nullopt};
  };
}

}  // namespace

void addServiceActions(ActionTable& table) { addServiceActions(table, ServiceProbes{}); }

void addServiceActions(ActionTable& table, const ServiceProbes& probes) {
  table["korvo.start"] = serviceAction("start", probes);
  table["korvo.stop"] = serviceAction("stop", probes);
  table["korvo.restart"] = serviceAction("restart", probes);
  table["logs.tail"] = logsTail(probes);
  table["instance.decommission"] = decommission(probes);
}

}  // namespace korvo::agent
