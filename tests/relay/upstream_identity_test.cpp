#include "relay/upstream_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace korvo::relay {
namespace {

std::string agentState(const test::IssuedCertificate& cert) {
  // The two members the loader reads, with JSON's escapes for the PEM's
  // line breaks.
  std::string pem;
  for (char c : cert.certificatePem) pem += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "{\"device_private_key\":\"" + cert.devicePrivateKey + "\",\"device_certificate\":\"" +
         pem + "\"}";
}

// Overwrites a file in place with other bytes of the same length and puts
// its modification time back: a file whose identity did not change.
void scribbleKeepingIdentity(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(static_cast<std::size_t>(st.st_size), 'x');
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

struct Source {
  std::string name;
  // Writes the identity `cert` to the files and returns the loader over them.
  std::function<void(const test::IssuedCertificate& cert)> write;
  std::string scribbled;  // the file overwritten in place
  transport::ClientCertificateLoader loader;
};

// Each handshake reads the files' identity; the certificate is decoded
// again only when that changed, and a change takes effect at once.
TEST(UpstreamIdentityTest, DecodedAgainOnlyWhenTheFileChanges) {
  test::TempDir tmp;
  test::TestPKI pki;
  const std::string state = tmp.file("agent.json");
  const std::string cert = tmp.file("client.crt");
  const std::string key = tmp.file("client.key");
  std::vector<Source> sources;
  sources.push_back({"agent state",
                     [&](const test::IssuedCertificate& c) { test::writeTextFile(state, agentState(c)); },
                     state, *upstreamCertificateLoader("", "", state, true)});
  sources.push_back({"static files",
                     [&](const test::IssuedCertificate& c) {
                       test::writeTextFile(cert, c.certificatePem);
                       test::writeTextFile(key, c.privateKeyPem);
                     },
                     key, *upstreamCertificateLoader(cert, key, "", true)});
  for (auto& source : sources) {
    SCOPED_TRACE(source.name);
    const auto first = pki.issue("kvi-first", {"controller"});
    source.write(first);
    auto a = source.loader();
    ASSERT_TRUE(a.has_value() && *a) << (a ? "none" : a.error().message());
    scribbleKeepingIdentity(source.scribbled);
    // Not decoded again: the bytes on disk no longer hold a certificate.
    auto again = source.loader();
    ASSERT_TRUE(again.has_value() && *again) << (again ? "none" : again.error().message());
    EXPECT_EQ((*again)->leaf.get(), (*a)->leaf.get());

    const auto renewed = pki.issue("kvi-renewed-certificate", {"controller"});
    source.write(renewed);
    auto b = source.loader();
    ASSERT_TRUE(b.has_value() && *b) << (b ? "none" : b.error().message());
    EXPECT_NE(X509_cmp((*b)->leaf.get(), (*a)->leaf.get()), 0);

    ::unlink(source.scribbled.c_str());
    EXPECT_FALSE(source.loader().has_value());
    source.write(first);
    auto back = source.loader();
    ASSERT_TRUE(back.has_value() && *back);
    EXPECT_EQ(X509_cmp((*back)->leaf.get(), (*a)->leaf.get()), 0);
  }
}

}  // namespace
}  // namespace korvo::relay
