#include "identity/certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "identity/ca.h"
#include "identity/keys.h"

namespace korvo::identity {
namespace {

using std::chrono::hours;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

X509Ptr parsePem(const std::string& pem) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string subjectField(X509* cert, int nid) {
  X509_NAME* name = X509_get_subject_name(cert);
  std::string out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    if (!out.empty()) out += ",";
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
               static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

struct Device {
  std::string privateKey;
  DevicePublicKey pub;
};

Device newDevice() {
  const std::string key = NewPrivateKey().value();
  return {key, PublicKey(key).value()};
}

std::string issueFor(const CertificateAuthority& ca, const Device& d,
                     Time notAfter = Time::now().add(hours(24))) {
  CertificateRequest req;
  req.publicKey = d.pub.publicKey;
  req.commonName = d.pub.deviceIdentity;
  req.organizationalUnits = {"korvo-cluster-node", "cluster:shanghai-lab"};
  req.notBefore = Time::now().add(-hours(1));
  req.notAfter = notAfter;
  return ca.issue(req).value();
}

// Runs a TLS handshake over an in-memory pipe; true when both sides finish.
bool handshake(SSL* client, SSL* server) {
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) return false;
  SSL_set_bio(client, clientEnd, clientEnd);
  SSL_set_bio(server, serverEnd, serverEnd);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  const auto blocked = [](SSL* ssl, int rc) {
    const int e = SSL_get_error(ssl, rc);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  };
  for (int round = 0; round < 50; ++round) {
    const int c = SSL_do_handshake(client);
    const int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) return true;
    if ((c != 1 && !blocked(client, c)) || (s != 1 && !blocked(server, s))) return false;
  }
  return false;
}

TEST(DeviceCertificateExpiry, ReturnsTheNotAfterOfTheFirstCertificate) {
  const CertificateAuthority ca = CertificateAuthority::create("Korvo Test CA").value();
  const Device device = newDevice();
  // Before and after 2050, where certificates switch from UTCTime to
  // GeneralizedTime.
  for (const char* when : {"2031-05-06T07:08:09Z", "2061-12-31T23:59:59Z"}) {
    SCOPED_TRACE(when);
    const Time notAfter = parseRFC3339(when).value();
    const std::string leaf = issueFor(ca, device, notAfter);
    EXPECT_EQ(DeviceCertificateExpiry(leaf).value(), notAfter);
    EXPECT_EQ(DeviceCertificateExpiry(leaf + ca.certificatePem()).value(), notAfter);
  }
}

TEST(DeviceCertificateExpiry, RejectsTextsThatDoNotStartWithACertificateBlock) {
  const CertificateAuthority ca = CertificateAuthority::create("Korvo Test CA").value();
  const std::string cert = issueFor(ca, newDevice());
  std::string otherType = cert;  // the same bytes labelled "TRUSTED CERTIFICATE"
  otherType.replace(otherType.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  otherType.replace(otherType.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
  const std::string keyThenCert = ca.privateKeyPem() + cert;
  const std::vector<std::string_view> texts = {
      {},
      "not PEM at all",
      keyThenCert,
      otherType,
  };
  for (std::string_view t : texts) {
    auto r = DeviceCertificateExpiry(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().message(), "device certificate PEM is invalid") << t;
  }
}

TEST(DeviceCertificateExpiry, ReportsACertificateBlockThatDoesNotParse) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + base64Encode("not a certificate") +
                          "\n-----END CERTIFICATE-----\n";
  auto r = DeviceCertificateExpiry(pem);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), "device certificate PEM is invalid");
}

TEST(DeviceTLSCertificate, RejectsChainsWithoutThisKeysCertificateFirst) {
  const CertificateAuthority ca = CertificateAuthority::create("Korvo Test CA").value();
  const Device device = newDevice();
  const std::string own = issueFor(ca, device);
  const std::string foreign = issueFor(ca, newDevice());
  const std::vector<std::string> chains = {
      "",
      ca.privateKeyPem(),
      foreign + own,
      ca.certificatePem() + own,
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + own,
  };
  for (const std::string& chain : chains) {
    auto r = DeviceTLSCertificate(chain, device.privateKey);
    ASSERT_FALSE(r) << chain;
    EXPECT_TRUE(r.error().message().starts_with("load device TLS certificate: "))
        << r.error().message();
    EXPECT_GT(r.error().message().size(), std::string("load device TLS certificate: ").size());
  }
}

class DeviceTLSCertificateWithCA : public testing::TestWithParam<KeyAlgorithm> {
 protected:
  // A server at "relay.test" with a certificate from `ca_`, accepting only
  // clients whose certificate chains to `ca_`.
  SslCtxPtr mutualTLSServer() const {
    const Device relay = newDevice();
    CertificateRequest req;
    req.publicKey = relay.pub.publicKey;
    req.commonName = "relay";
    req.dnsNames = {"relay.test"};
    req.notBefore = Time::now().add(-hours(1));
    req.notAfter = Time::now().add(hours(1));
    const DeviceCertificate cert =
        DeviceTLSCertificate(ca_.issue(req).value(), relay.privateKey).value();

    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    EXPECT_TRUE(useCertificate(ctx.get(), cert));
    trustCA(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
  }

  void trustCA(SSL_CTX* ctx) const {
    EXPECT_EQ(
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), parsePem(ca_.certificatePem()).get()), 1);
  }

  const CertificateAuthority ca_ =
      CertificateAuthority::create("Korvo Test CA", GetParam()).value();
};

// The loaded certificate is what a relay or agent presents: a server that
// trusts only the CA must accept it and see the device's identity.
TEST_P(DeviceTLSCertificateWithCA, AuthenticatesTheDeviceInAHandshake) {
  const Device device = newDevice();
  const std::string chainPem = issueFor(ca_, device) + "\n# root\n" + ca_.certificatePem();

  auto loaded = DeviceTLSCertificate(chainPem, device.privateKey);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const DeviceCertificate& cert = *loaded;
  ASSERT_EQ(cert.chain.size(), 2u);
  EXPECT_EQ(cert.leaf, cert.chain[0]);
  EXPECT_EQ(X509_cmp(cert.chain[1].get(), parsePem(ca_.certificatePem()).get()), 0);
  EXPECT_EQ(subjectField(cert.leaf.get(), NID_organizationalUnitName),
            "korvo-cluster-node,cluster:shanghai-lab");
  EXPECT_TRUE(cert.privateKeyPem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  SslCtxPtr serverCtx = mutualTLSServer();
  SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  trustCA(clientCtx.get());
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);
  SslPtr server(SSL_new(serverCtx.get()));
  SslPtr client(SSL_new(clientCtx.get()));
  ASSERT_EQ(SSL_set1_host(client.get(), "relay.test"), 1);
  ASSERT_TRUE(useCertificate(client.get(), cert));
  ASSERT_TRUE(handshake(client.get(), server.get()));

  EXPECT_EQ(SSL_get_verify_result(server.get()), X509_V_OK);
  X509* peer = SSL_get0_peer_certificate(server.get());
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(subjectField(peer, NID_commonName), device.pub.deviceIdentity);
}

// The same server refuses a client without a certificate, so the handshake
// above succeeded because the device certificate was presented.
TEST_P(DeviceTLSCertificateWithCA, ServerRefusesAClientWithoutACertificate) {
  SslCtxPtr serverCtx = mutualTLSServer();
  SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  SslPtr server(SSL_new(serverCtx.get()));
  SslPtr client(SSL_new(clientCtx.get()));
  EXPECT_FALSE(handshake(client.get(), server.get()));
}

INSTANTIATE_TEST_SUITE_P(RootKeys, DeviceTLSCertificateWithCA,
                         testing::Values(KeyAlgorithm::Ed25519, KeyAlgorithm::EcdsaP256),
                         [](const testing::TestParamInfo<KeyAlgorithm>& p) {
                           return p.param == KeyAlgorithm::Ed25519 ? "Ed25519" : "EcdsaP256";
                         });

}  // namespace
}  // namespace korvo::identity
