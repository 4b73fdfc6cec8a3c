/*
 * Exercises certificate trust and mutual TLS from CA bundle loading up to live HTTPS requests. The
 * pool tests write PEM files to a temporary directory, load them into an OpenSSL store and let
 * X509_verify_cert say whether the expected roots are in it. The role tests feed hand-built peer
 * records to the mapping from certificate units to a device role. The fixture joins the two: its
 * server replies with the role it derived from the client's certificate, so a response body shows
 * what the handshake established. PKI material is generated per test, and the server must be
 * listening before a request can learn its port.
 */
#include "transport/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "transport/http_client.h"
#include "transport/http_server.h"

namespace korvo::transport {
namespace {

using namespace std::chrono_literals;

TEST(CertificatePoolTest, BundleContents) {
  test::TempDir tmp;
  test::TestPKI pki;
  const auto issued = pki.server();
  test::writeTextFile(tmp.file("key-only.pem"), issued.privateKeyPem);
  // The second block has certificate markers around just a few bytes, too few to be a certificate.
  // Loading must still succeed, because the CA before it is usable.
  test::writeTextFile(tmp.file("mixed.pem"),
                      pki.caPem() + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");

  auto keyOnly = loadCertificatePool(tmp.file("key-only.pem"), false);
  ASSERT_FALSE(keyOnly.has_value());
  EXPECT_EQ(keyOnly.error().message(), "TLS CA bundle does not contain a certificate");

  auto missing = loadCertificatePool(tmp.file("missing.pem"), false);
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match at the start alone, so this is a prefix check; the rest of the
  // message depends on the system error.
  EXPECT_EQ(missing.error().message().rfind("read TLS CA bundle: ", 0), 0u);

  auto mixed = loadCertificatePool(tmp.file("mixed.pem"), false);
  ASSERT_TRUE(mixed.has_value());
  // The caller owns the returned store and has to free it.
  X509_STORE_free(*mixed);
}

// A private bundle adds to the system roots: a certificate that chains to a
// public root still verifies.
TEST(CertificatePoolTest, BundleAddsToSystemRoots) {
  auto system = readFile("/etc/ssl/certs/ca-certificates.crt");
  if (!system || system->empty()) GTEST_SKIP() << "no system root bundle";
  BIO* bio = BIO_new_mem_buf(system->data(), static_cast<int>(system->size()));
  // Reads the first certificate in the bundle and ignores the rest; one public root is enough
  // here.
  X509* publicRoot = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(publicRoot, nullptr);

  test::TempDir tmp;
  test::TestPKI pki;
  test::writeTextFile(tmp.file("ca.pem"), pki.caPem());
  // The file holds just the test CA, so the public root can verify only through the system roots.
  // The expected result therefore equals withSystem: true for the first pass, false for the
  // second.
  for (bool withSystem : {true, false}) {
    auto store = loadCertificatePool(tmp.file("ca.pem"), withSystem);
    ASSERT_TRUE(store.has_value());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, *store, publicRoot, nullptr);
    EXPECT_EQ(X509_verify_cert(ctx) == 1, withSystem);
    // The context borrows the store without taking a reference, so it is freed first.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(*store);
  }
  X509_free(publicRoot);
}

// Returns the first certificate in the PEM text, or null if none parses. The caller releases it
// with X509_free.
X509* parseCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// The system roots come from SSL_CERT_FILE when it is set, and otherwise
// from the hashed directory, read when a chain needs a root; where the
// directory has no hashed names, the default bundle file is read.
TEST(CertificatePoolTest, SystemRootsFromFileOrHashedDirectory) {
  auto system = readFile(X509_get_default_cert_file());
  if (!system || system->empty()) GTEST_SKIP() << "no system root bundle";
  test::TempDir tmp;
  test::TestPKI pki;
  X509* ca = parseCertificate(pki.caPem());
  X509* leaf = parseCertificate(pki.server().certificatePem);
  X509* publicRoot = parseCertificate(*system);
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(leaf, nullptr);
  ASSERT_NE(publicRoot, nullptr);
  char hashed[32];
  // OpenSSL finds a CA in a directory by file name: the subject name's hash as eight hex digits,
  // then a dot and a counter. The leaf's issuer hashes to the same value, which leads the lookup
  // to this file.
  std::snprintf(hashed, sizeof hashed, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(ca), nullptr, nullptr, nullptr));
  ::mkdir(tmp.file("hashed").c_str(), 0755);
  ::mkdir(tmp.file("plain").c_str(), 0755);
  test::writeTextFile(tmp.file("hashed/" + std::string(hashed)), pki.caPem());
  // The same CA under an ordinary name, which a lookup by hash cannot find.
  test::writeTextFile(tmp.file("plain/ca.pem"), pki.caPem());
  // An unrelated CA. It serves as the private bundle below, so a leaf that verifies must owe it to
  // the system roots.
  test::writeTextFile(tmp.file("other.pem"), test::TestPKI("another test CA").caPem());

  // One environment and the verdict expected for one certificate. In the fourth row the named file
  // holds the unrelated CA, yet the leaf is trusted, which it can only be through the hashed
  // directory. The second row is the reverse check: with a hashed directory present, a root from
  // the default bundle must not verify.
  struct Case {
    const char* name;
    std::string certFile;  // empty: unset
    std::string certDir;
    // Borrowed from the certificates parsed above, which are freed after the loop.
    X509* subject;
    bool trusted;
  } cases[] = {
      {"hashed directory", "", tmp.file("hashed"), leaf, true},
      {"hashed directory, default bundle not read", "", tmp.file("hashed"), publicRoot, false},
      {"named file", tmp.file("plain/ca.pem"), tmp.file("plain"), leaf, true},
      {"named file beside a hashed directory", tmp.file("other.pem"), tmp.file("hashed"), leaf,
       true},
      {"directory without hashed names", "", tmp.file("plain"), leaf, false},
      {"directory without hashed names, default bundle read", "", tmp.file("plain"), publicRoot,
       true},
  };
  const char* savedFile = std::getenv("SSL_CERT_FILE");
  const char* savedDir = std::getenv("SSL_CERT_DIR");
  // Copied because setenv and unsetenv may invalidate what getenv returned. The old pointers are
  // used later just as null tests, to tell an unset variable from an empty one.
  const std::string keepFile = savedFile ? savedFile : "", keepDir = savedDir ? savedDir : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.certFile.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", c.certFile.c_str(), 1);
    }
    ::setenv("SSL_CERT_DIR", c.certDir.c_str(), 1);
    // The variables have to be in place before this call, which sets up the system roots.
    auto store = loadCertificatePool(tmp.file("other.pem"), true);
    ASSERT_TRUE(store.has_value());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, *store, c.subject, nullptr);
    EXPECT_EQ(X509_verify_cert(ctx) == 1, c.trusted);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(*store);
  }
  // Later tests in this process share the environment, so a variable that was unset is removed
  // again instead of being set to an empty string.
  savedFile ? ::setenv("SSL_CERT_FILE", keepFile.c_str(), 1) : ::unsetenv("SSL_CERT_FILE");
  savedDir ? ::setenv("SSL_CERT_DIR", keepDir.c_str(), 1) : ::unsetenv("SSL_CERT_DIR");
  X509_free(publicRoot);
  X509_free(leaf);
  X509_free(ca);
}

TEST(ServerTLSTest, RefusesMissingOrBadKeyPair) {
  test::TempDir tmp;
  test::TestPKI pki;
  const auto a = pki.server();
  // A second issue gives a different key, so a.crt and b.key are each well formed but do not
  // belong together.
  const auto b = pki.server();
  test::writeTextFile(tmp.file("a.crt"), a.certificatePem);
  test::writeTextFile(tmp.file("b.key"), b.privateKeyPem);
  // A path of blanks counts as missing, so the error is about the absent pair and not about a file
  // that cannot be read.
  auto empty = NewServerTLSConfig(" ", tmp.file("b.key"), "");
  EXPECT_EQ(empty.error().message(), "both TLS certificate and private key are required");
  auto mismatch = NewServerTLSConfig(tmp.file("a.crt"), tmp.file("b.key"), "");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message().rfind("load TLS server certificate: ", 0), 0u);
}

// A repeated "node" still gives "node", and "ops" beside "controller" does not get in the way.
// "node" together with "server" gives no role, matching is case-sensitive, and an unverified chain
// gives none whatever its units say.
TEST(DeviceRoleTest, OrganizationalUnitTable) {
  struct Case {
    std::vector<std::string> ous;
    bool verified;
    std::optional<std::string> role;
  };
  const Case cases[] = {
      {{"node", "node"}, true, "node"},
      {{"ops", "controller"}, true, "controller"},
      {{"node", "server"}, true, std::nullopt},
      {{"Node"}, true, std::nullopt},
      {{}, true, std::nullopt},
      {{"node"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Initialised by position, so reordering the fields of PeerInfo would silently change what
    // these rows test.
    PeerInfo peer{true, true, c.verified, c.ous};
    EXPECT_EQ(VerifiedDeviceRole(peer), c.role);
  }
  EXPECT_FALSE(HasVerifiedClientCertificate(PeerInfo{}));
  EXPECT_FALSE(VerifiedDeviceRole(PeerInfo{false, false, false, {"node"}}));
}

// A loopback HTTPS server that answers with the client's device role.
class TLSServerTest : public ::testing::Test {
 protected:
  // The certificate is issued for manager.korvo.test alone, and the same CA is handed over for
  // checking clients. Port 0 lets the system pick a free port, which get() reads back from the
  // server.
  void SetUp() override {
    const auto cert = pki_.issue("manager", {"server"}, {"manager.korvo.test"});
    auto tls = ServerTLS::fromPem(cert.certificatePem, cert.privateKeyPem, pki_.caPem());
    ASSERT_TRUE(tls.has_value()) << tls.error().message();
    server_ = HttpServer::create(
        io_.executor(),
        [](ServerExchange& ex) -> net::Task<void> {
          // A body of "none" means no role was derived, as when the client presents no
          // certificate.
          co_await ex.reply(200, VerifiedDeviceRole(ex.peer()).value_or("none"));
        },
        *tls);
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
    test::writeTextFile(tmp_.file("ca.pem"), pki_.caPem());
  }
  void TearDown() override { server_->stop(); }

  Result<HttpResponse> get(const std::string& serverName, ClientCertificateLoader loader) {
    auto client = NewHTTPClient(tmp_.file("ca.pem"), serverName, std::move(loader), 10s);
    if (!client) return fail(client.error());
    HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/whoami";
    return (*client)->sendBlocking(Context::background(), req);
  }

  test::TempDir tmp_;
  test::TestPKI pki_;
  test::IoThread io_;
  // Declared last and so destroyed first, before the io_ whose executor it was created with.
  std::shared_ptr<HttpServer> server_;
};

TEST_F(TLSServerTest, ServerNameOverrideIsUsedForVerification) {
  auto ok = get("manager.korvo.test", nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  // The certificate does not name 127.0.0.1, the URL's host.
  auto refused = get("", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();
}

TEST_F(TLSServerTest, LoaderDecidesTheClientCertificate) {
  // An empty optional is a valid answer: the handshake goes on without a client certificate and
  // the request succeeds with no role.
  auto none = get("manager.korvo.test", [] {
    return Result<std::optional<identity::DeviceCertificate>>(std::nullopt);
  });
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->body, "none");

  // An error from the loader, unlike an empty optional, fails the request, and its text must reach
  // the caller.
  auto failing = get("manager.korvo.test", []() -> Result<std::optional<identity::DeviceCertificate>> {
    return fail("device certificate unavailable");
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_NE(failing.error().message().find("device certificate unavailable"), std::string::npos)
      << failing.error().message();

  for (const char* role : {"node", "controller"}) {
    // The role is issued as the certificate's organizational unit, and the server's reply must
    // bring it back.
    const auto device = pki_.issue("kvi-test", {role});
    auto cert = identity::DeviceTLSCertificate(device.certificatePem, device.devicePrivateKey);
    ASSERT_TRUE(cert.has_value());
    auto presented = get("manager.korvo.test", [cert = *cert] {
      return Result<std::optional<identity::DeviceCertificate>>(cert);
    });
    ASSERT_TRUE(presented.has_value()) << presented.error().message();
    EXPECT_EQ(presented->body, role);
  }
}

// A client that resumes its session (as browsers and curl do) is taken
// back without a full handshake, client certificates being asked for.
TEST_F(TLSServerTest, SessionsResume) {
  // Runs s_client once, saving the session to the file or, with resume, offering the saved one.
  // Input from /dev/null makes it exit after connecting. TLS 1.2 is forced because it settles the
  // session within the handshake, while TLS 1.3 sends tickets afterwards, when the client may
  // already be leaving.
  const auto connect = [&](const std::string& session, bool resume) {
    const std::string command =
        "openssl s_client -connect 127.0.0.1:" + std::to_string(server_->port()) +
        " -servername manager.korvo.test -CAfile " + tmp_.file("ca.pem") + " -tls1_2 " +
        (resume ? "-sess_in " : "-sess_out ") + session + " </dev/null 2>&1";
    std::string out;
    // If the command cannot be started the output stays empty, and the searches below fail.
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  const std::string session = tmp_.file("session.pem");
  const std::string first = connect(session, false);
  // Must hold before going on, since the second run depends on the session file this one writes.
  ASSERT_NE(first.find("New, TLSv1.2"), std::string::npos) << first;
  const std::string again = connect(session, true);
  EXPECT_NE(again.find("Reused, TLSv1.2"), std::string::npos) << again;
}

TEST_F(TLSServerTest, CertificateFromAnotherCAFailsTheHandshake) {
  // The name and role match what the server would accept from its own CA, so the issuer is what
  // causes the refusal. The test checks for failure alone, not for its wording.
  test::TestPKI other("Other CA");
  const auto device = other.issue("kvi-test", {"node"});
  auto cert = identity::DeviceTLSCertificate(device.certificatePem, device.devicePrivateKey);
  ASSERT_TRUE(cert.has_value());
  auto r = get("manager.korvo.test", [cert = *cert] {
    return Result<std::optional<identity::DeviceCertificate>>(cert);
  });
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace korvo::transport
