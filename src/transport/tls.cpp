#include "transport/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"

namespace korvo::transport {
namespace {

std::string opensslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Adds every CERTIFICATE block of `pem` that parses; returns how many.
int addCertificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  return added;
}

// Whether one of the ':'-separated directories holds a name of the form
// the hashed-directory lookup reads ("5ad8a5d6.0").
bool anyHashedName(const std::string& dirs) {
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string dir = dirs.substr(from, to - from);
    from = to + 1;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      const std::size_t dot = name.find('.');
      found = dot == 8 && name.size() > 9 &&
              name.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos &&
              name.substr(9).find_first_not_of("0123456789") == std::string_view::npos;
      if (found) break;
    }
    ::closedir(d);
    if (found) return true;
  }
  return false;
}

// The platform's roots, as OpenSSL's defaults and its SSL_CERT_FILE and
// SSL_CERT_DIR variables name them, with one difference: OpenSSL's default
// parses the whole bundle file into every context (about 150 roots, 1.6 MiB),
// while the hashed directory holds the same roots and is read a root at a
// time, when a chain needs one. The bundle is read whole only where the
// operator named one or the directory has no hashed names.
void addSystemRoots(X509_STORE* store) {
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs = dirEnv != nullptr ? dirEnv : X509_get_default_cert_dir();
  if (X509_LOOKUP* byDir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(byDir, dirs.c_str(), X509_FILETYPE_PEM);
  }
  if (fileEnv != nullptr || !anyHashedName(dirs)) {
    if (X509_LOOKUP* byFile = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
      X509_LOOKUP_load_file(byFile, fileEnv != nullptr ? fileEnv : X509_get_default_cert_file(),
                            X509_FILETYPE_PEM);
    }
  }
  ERR_clear_error();  // a missing file or directory only means fewer roots
}

// Where a failed loader leaves its error for the handshake's caller.
int loaderErrorIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Error*>(ptr); });
  return index;
}

// The SHA-256 of a certificate, in hex: which client identity a connection
// or a session was made with.
std::string fingerprint(X509* leaf) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(leaf, EVP_sha256(), md, &len) != 1) return "unhashable";
  return hexEncode(std::span<const std::uint8_t>(md, len));
}

constexpr std::string_view kNoCertificate = "none";

}  // namespace

// Session tickets kept for later connections, per destination and client
// identity. A ticket is taken out when it is used: TLS 1.3 tickets are for
// one resumption each, and the server gives a fresh one on the resumed
// connection.
class SessionCache {
 public:
  ~SessionCache() {
    for (auto& [key, list] : byKey_) {
      for (const Entry& e : list.entries) SSL_SESSION_free(e.session);
    }
  }
  // Takes the reference.
  void put(const std::string& key, SSL_SESSION* session) {
    const std::size_t size = sessionBytes(session);
    std::lock_guard lock(mu_);
    while (bytes_ + size > kMaxBytes && !byKey_.empty()) dropOldestLocked(byKey_.begin());
    auto it = byKey_.try_emplace(key).first;
    it->second.entries.push_back({session, size});
    it->second.bytes += size;
    bytes_ += size;
    // The newest stays, whatever its size: dropping it would leave `it` dangling.
    while (it->second.bytes > kPerKeyBytes && it->second.entries.size() > 1) dropOldestLocked(it);
  }
  // Whether a server at the destination asked for a client certificate.
  bool asked(const std::string& destination) {
    std::lock_guard lock(mu_);
    return asked_.contains(destination);
  }
  void markAsked(const std::string& destination) {
    std::lock_guard lock(mu_);
    if (asked_.size() >= kMaxDestinationsAsked) asked_.clear();
    asked_.insert(destination);
  }
  // The newest usable ticket for `key`, or null; the caller frees it.
  SSL_SESSION* take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    SSL_SESSION* found = nullptr;
    const auto now = static_cast<long>(std::time(nullptr));
    while (it != byKey_.end() && !it->second.entries.empty() && found == nullptr) {
      const Entry e = it->second.entries.back();
      it->second.entries.pop_back();
      it->second.bytes -= e.bytes;
      bytes_ -= e.bytes;
      if (SSL_SESSION_get_time(e.session) + SSL_SESSION_get_timeout(e.session) > now) {
        found = e.session;
      } else {
        SSL_SESSION_free(e.session);
      }
    }
    if (it != byKey_.end() && it->second.entries.empty()) byKey_.erase(it);
    return found;
  }

 private:
  struct Entry {
    SSL_SESSION* session;
    std::size_t bytes;
  };
  struct PerKey {
    std::deque<Entry> entries;
    std::size_t bytes = 0;
  };

  // Per destination enough for every connection a client keeps to it at
  // once to come back resumed after the server dropped them all (a relay
  // holds thousands to its parent; a server gives two tickets after a full
  // handshake, one after a resumption), bounded by what the tickets take
  // rather than by their number: a ticket holds the server's chain, so
  // its size varies tenfold with the chain. A bound over all destinations
  // for a client that talks to many servers.
  static constexpr std::size_t kPerKeyBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxDestinationsAsked = 1024;

  // About what a kept ticket holds: its encoding, the server's chain with
  // it, and as much again for their decoded form.
  static std::size_t sessionBytes(SSL_SESSION* session) {
    const int encoded = i2d_SSL_SESSION(session, nullptr);
    return 2 * static_cast<std::size_t>(encoded > 0 ? encoded : 1024);
  }

  void dropOldestLocked(std::unordered_map<std::string, PerKey>::iterator it) {
    const Entry e = it->second.entries.front();
    it->second.entries.pop_front();
    it->second.bytes -= e.bytes;
    bytes_ -= e.bytes;
    SSL_SESSION_free(e.session);
    if (it->second.entries.empty()) byKey_.erase(it);
  }

  std::mutex mu_;
  std::unordered_map<std::string, PerKey> byKey_;
  std::size_t bytes_ = 0;
  std::unordered_set<std::string> asked_;
};

namespace {

// What a client connection's handshake needs to know about where its
// sessions go: the destination and the identity they are made with.
struct SessionSlot {
  std::shared_ptr<SessionCache> cache;  // none: keep no session
  std::string destination;
  std::string identity;
  std::string key() const { return destination + '\n' + identity; }
};

int sessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<SessionSlot*>(ptr);
      });
  return index;
}

SessionSlot* sessionSlot(SSL* ssl) {
  return static_cast<SessionSlot*>(SSL_get_ex_data(ssl, sessionSlotIndex()));
}

int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  SessionSlot* slot = sessionSlot(ssl);
  if (slot == nullptr || !slot->cache || SSL_SESSION_is_resumable(session) != 1) return 0;
  // A copy: the connection goes on using the session it was given, and
  // a connection closed without a close_notify marks its session as not
  // to be resumed.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) slot->cache->put(slot->key(), copy);
  return 0;
}

Result<void> loadServerCertificate(SSL_CTX* ctx, const std::string& certPem,
                                   const std::string& keyPem) {
  std::unique_ptr<BIO, BioFree> certBio(
      BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  X509* leaf = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return fail("failed to find any PEM data in certificate input");
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) return fail(opensslError("invalid certificate"));
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return fail("failed to find any PEM data in key input");
  const int keyUsed = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (keyUsed != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return fail(opensslError("private key does not match public key"));
  }
  return {};
}

}  // namespace

Result<X509_STORE*> loadCertificatePool(const std::string& path, bool withSystemRoots) {
  X509_STORE* store = X509_STORE_new();
  if (withSystemRoots) addSystemRoots(store);
  auto pem = readFile(path);
  if (!pem) {
    X509_STORE_free(store);
    return fail(pem.error().wrap("read TLS CA bundle"));
  }
  if (addCertificates(store, *pem) == 0) {
    X509_STORE_free(store);
    return fail(kNoCACertificate);
  }
  return store;
}

const std::string_view kUnasked = "unasked";

const Error kNoCACertificate = Error::sentinel("TLS CA bundle does not contain a certificate");

Result<std::shared_ptr<ClientTLS>> ClientTLS::create(const std::string& caBundle,
                                                     const std::string& serverName,
                                                     ClientCertificateLoader loader,
                                                     bool bundleOnly) {
  static std::atomic<std::uint64_t> nextId{1};
  std::shared_ptr<ClientTLS> tls(new ClientTLS());
  tls->serverName_ = std::string(trimSpace(serverName));
  tls->loader_ = std::move(loader);
  tls->id_ = nextId.fetch_add(1);
  tls->sessions_ = std::make_shared<SessionCache>();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail(opensslError("create TLS context"));
  tls->ctx_ = std::make_unique<boost::asio::ssl::context>(ctx);  // takes ownership
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Sessions go to our own cache, keyed by more than OpenSSL's would be
  // (the client identity among it), and are set on a connection by hand.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &keepNewSession);
  const std::string bundle(trimSpace(caBundle));
  if (bundle.empty()) {
    addSystemRoots(SSL_CTX_get_cert_store(ctx));
  } else {
    auto store = loadCertificatePool(bundle, !bundleOnly);
    if (!store) return fail(store.error());
    SSL_CTX_set_cert_store(ctx, *store);
  }
  if (tls->loader_) SSL_CTX_set_cert_cb(ctx, &ClientTLS::certificateCallback, tls.get());
  return tls;
}

int ClientTLS::certificateCallback(SSL* ssl, void* arg) {
  auto* self = static_cast<ClientTLS*>(arg);
  auto cert = self->loader_();
  if (!cert) {
    SSL_set_ex_data(ssl, loaderErrorIndex(), new Error(cert.error()));
    return 0;
  }
  SessionSlot* slot = sessionSlot(ssl);
  if (slot != nullptr) self->sessions_->markAsked(slot->destination);
  if (!*cert) {
    if (slot != nullptr) slot->identity = kNoCertificate;
    return 1;  // an empty certificate list
  }
  if (auto used = identity::useCertificate(ssl, **cert); !used) {
    SSL_set_ex_data(ssl, loaderErrorIndex(), new Error(used.error()));
    return 0;
  }
  // The sessions of this connection carry the identity it presented, which
  // may be newer than the one current when it was prepared.
  if (slot != nullptr) slot->identity = self->identityOf((*cert)->leaf);
  return 1;
}

std::string ClientTLS::identityOf(const std::shared_ptr<X509>& leaf) const {
  if (!leaf) return std::string(kNoCertificate);
  std::lock_guard lock(identityMu_);
  if (leaf != lastLeaf_) {
    lastIdentity_ = fingerprint(leaf.get());
    lastLeaf_ = leaf;
  }
  return lastIdentity_;
}

Result<std::string> ClientTLS::currentIdentity() const {
  if (!loader_) return std::string();
  auto cert = loader_();
  if (!cert) return fail(cert.error());
  if (!*cert) return std::string(kNoCertificate);
  return identityOf((*cert)->leaf);
}

std::string ClientTLS::connectionIdentity(SSL* ssl) {
  SessionSlot* slot = sessionSlot(ssl);
  return slot != nullptr ? slot->identity : std::string();
}

std::optional<Error> ClientTLS::loaderError(SSL* ssl) {
  if (auto* err = static_cast<Error*>(SSL_get_ex_data(ssl, loaderErrorIndex()))) return *err;
  return std::nullopt;
}

Result<void> ClientTLS::prepare(SSL* ssl, const std::string& urlHost,
                                const std::string& port) const {
  const std::string name = serverNameFor(urlHost);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIPLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return fail("invalid TLS server address " + name);
    }
  } else if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
             SSL_set1_host(ssl, name.c_str()) != 1) {
    return fail(opensslError("set TLS server name"));
  }
  auto* slot = new SessionSlot();
  SSL_set_ex_data(ssl, sessionSlotIndex(), slot);
  // A resumed session is not verified again: it is only used for the name
  // it was verified for, with these settings' roots (the cache is theirs).
  slot->destination = urlHost + '\n' + port + '\n' + name;
  if (!loader_) {
    slot->identity.clear();
  } else if (!sessions_->asked(slot->destination)) {
    // A server that has not asked for a certificate costs no loader call;
    // the handshake's callback says so if it asks now.
    slot->identity = kUnasked;
  } else {
    auto identity = currentIdentity();
    // A loader that fails now fails the handshake when the server asks.
    if (!identity) return {};
    slot->identity = std::move(*identity);
  }
  if (port.empty()) return {};
  slot->cache = sessions_;
  if (SSL_SESSION* session = sessions_->take(slot->key())) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  return {};
}

Result<std::shared_ptr<ServerTLS>> ServerTLS::create(const std::string& certPath,
                                                     const std::string& keyPath,
                                                     const std::string& clientCAPath) {
  if (isSpaceText(certPath) || isSpaceText(keyPath)) {
    return fail("both TLS certificate and private key are required");
  }
  auto cert = readFile(certPath);
  if (!cert) return fail(cert.error().wrap("load TLS server certificate"));
  auto key = readFile(keyPath);
  if (!key) return fail(key.error().wrap("load TLS server certificate"));
  std::string clientCA;
  if (!isSpaceText(clientCAPath)) {
    auto bundle = readFile(clientCAPath);
    if (!bundle) return fail(bundle.error().wrap("read TLS CA bundle"));
    if (bundle->empty()) return fail("TLS CA bundle does not contain a certificate");
    clientCA = std::move(*bundle);
  }
  return fromPem(*cert, *key, clientCA);
}

Result<std::shared_ptr<ServerTLS>> ServerTLS::fromPem(const std::string& certPem,
                                                     const std::string& keyPem,
                                                     const std::string& clientCAPem) {
  std::shared_ptr<ServerTLS> tls(new ServerTLS());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return fail(opensslError("create TLS context"));
  tls->ctx_ = std::make_unique<boost::asio::ssl::context>(ctx);  // takes ownership
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // An idle connection gives its record buffers back (a relay holds
  // thousands of mostly idle ones).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Clients resume with the stateless tickets the server issues (two after
  // a full handshake, one after a resumption); a server-side cache would
  // hold every client's session, peer chain included, for nothing.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (auto loaded = loadServerCertificate(ctx, certPem, keyPem); !loaded) {
    return fail(loaded.error().wrap("load TLS server certificate"));
  }
  if (!clientCAPem.empty()) {
    X509_STORE* store = X509_STORE_new();
    if (addCertificates(store, clientCAPem) == 0) {
      X509_STORE_free(store);
      return fail(kNoCACertificate);
    }
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c)));
      }
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_cert_store(ctx, store);
    // Verify a certificate when one is sent; admit clients without one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // With verification on, OpenSSL refuses to resume a session (a fatal
    // alert, not a full handshake) unless sessions carry a context.
    static constexpr unsigned char kSessionContext[] = "korvo";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  }
  return tls;
}

PeerInfo PeerInfo::fromSSL(SSL* ssl) {
  PeerInfo info;
  info.tls = true;
  info.resumed = SSL_session_reused(ssl) == 1;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return info;
  info.presentedCertificate = true;
  info.verified = SSL_get_verify_result(ssl) == X509_V_OK &&
                  (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0;
  X509_NAME* subject = X509_get_subject_name(leaf);
  for (int i = -1;;) {
    i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, i);
    if (i < 0) break;
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n >= 0) {
      info.organizationalUnits.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  return info;
}

bool HasVerifiedClientCertificate(const PeerInfo& peer) {
  return peer.tls && peer.presentedCertificate && peer.verified;
}

std::optional<std::string> VerifiedDeviceRole(const PeerInfo& peer) {
  if (!HasVerifiedClientCertificate(peer)) return std::nullopt;
  std::optional<std::string> role;
  for (const std::string& ou : peer.organizationalUnits) {
    if (ou != "node" && ou != "controller" && ou != "server") continue;
    if (!role) {
      role = ou;
    } else if (*role != ou) {
      return std::nullopt;
    }
  }
  return role;
}

}  // namespace korvo::transport
