#include "protocol/messages.h"

namespace korvo::protocol {

const char kAgentVersionText[] = "0.7.2";

}  // namespace korvo::protocol
