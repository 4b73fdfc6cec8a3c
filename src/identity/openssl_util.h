// OpenSSL ownership and error helpers shared by the identity sources; not
// part of the module's interface.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::identity::detail {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Shared so that a certificate can be copied into callbacks and handshakes
// without re-parsing.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key);
std::shared_ptr<X509> ownCert(X509* cert);

// The reason text of the oldest queued OpenSSL error (or `fallback` when the
// queue is empty); the queue is cleared so later calls on this thread start
// clean.
std::string takeOpenSSLError(std::string_view fallback);

// A read-only memory BIO over `text`, which must outlive it.
BioPtr memoryBio(std::string_view text);
// Everything written to a memory BIO so far.
std::string bioText(BIO* bio);

Result<std::shared_ptr<EVP_PKEY>> ed25519FromSeed(std::span<const std::uint8_t, 32> seed);
Result<std::shared_ptr<EVP_PKEY>> ed25519FromPublic(std::span<const std::uint8_t> publicKey);

// The key as PKCS #8 in a "PRIVATE KEY" PEM block.
Result<std::string> privateKeyPem(EVP_PKEY* key);

}  // namespace korvo::identity::detail
