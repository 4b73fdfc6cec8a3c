// The client certificate the Cluster Host shows its parent when the parent
// asks for one: static PEM files, or the enrollment-issued certificate of
// the controller agent beside it. Looked at afresh at every handshake that
// asks (decoded again only when a file's identity changed), so a renewed
// certificate is used from the next connection on.
#pragma once

#include <string>

#include "base/error.h"
#include "transport/tls.h"

namespace korvo::relay {

// Checks the flags once and returns the loader, or none when the host never
// presents a certificate. The errors are start-up errors (status 2).
Result<transport::ClientCertificateLoader> upstreamCertificateLoader(const std::string& certPath,
                                                                     const std::string& keyPath,
                                                                     const std::string& agentState,
                                                                     bool requireUpstreamMTLS);

}  // namespace korvo::relay
