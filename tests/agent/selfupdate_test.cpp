#include "agent/selfupdate/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/artifacts/staging.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "identity/keys.h"
#include "support/io_thread.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transport/http_server.h"

namespace korvo::agent::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

void writeExecutable(const std::string& path, const std::string& text, unsigned mode = 0755) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A release server on loopback that counts its requests.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = transport::HttpServer::create(io_.executor(), [this](transport::ServerExchange& ex) {
      ++requests_;
      return ex.reply(200, binary_, "application/octet-stream");
    });
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
    server_->start();
    key_ = *identity::NewPrivateKey();
    request_.cacheDir = dir_.file("cache");
    request_.sourceURL = " http://127.0.0.1:" + std::to_string(server_->port()) + "/agent ";
    const Digest digest = identity::Sha256::of(binary_);
    request_.digest = " SHA256:" + hexEncode(digest) + "\n";
    request_.signature =
        " " + base64Encode(*identity::signEd25519(key_, digestBytes(digest))) + " ";
    request_.keyID = " release ";
    request_.trustKey = " release=" + identity::PublicKey(key_)->publicKey + " ";
  }
  void TearDown() override { server_->stop(); }

  test::IoThread io_;
  test::TempDir dir_;
  std::shared_ptr<transport::HttpServer> server_;
  std::string binary_ = "#!/bin/sh\necho 0.7.3\n";
  std::string key_;
  StageRequest request_;
  std::atomic<int> requests_ = 0;
};

// Trimmed inputs, the cache file executable, and no second download.
TEST_F(StageTest, StagesOnceIntoTheCache) {
  auto staged = Stage(Context::background(), request_);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, request_.cacheDir + "/" + hexEncode(identity::Sha256::of(binary_)));
  EXPECT_EQ(*readFile(*staged), binary_);
  EXPECT_EQ(modeOf(*staged), 0700u);
  EXPECT_EQ(Stage(Context::background(), request_).value_or(""), *staged);
  EXPECT_EQ(requests_, 1);
}

// A binary that an artifact install cached first (owner read and write
// only) is found in the cache and made executable, so it passes the
// version check and the installed binary runs with the bits of the one it
// replaces.
TEST_F(StageTest, BinaryCachedByAnArtifactInstallBecomesExecutable) {
  Config config;
  config.ArtifactDir = request_.cacheDir;
  config.AllowUnsignedArtifacts = true;
  const std::string url(trimSpace(request_.sourceURL));
  const std::string digest = "sha256:" + hexEncode(identity::Sha256::of(binary_));
  auto cached = stageVerifiedArtifact(
      Context::background(),
      Payload::parse(
          encodeFields({{"source_url", jsonString(url)}, {"digest", jsonString(digest)}})),
      config);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(modeOf(*cached), 0600u);

  const Context ctx = Context::background();
  auto staged = Stage(ctx, request_);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, *cached);
  EXPECT_EQ(modeOf(*staged), 0700u);
  EXPECT_EQ(requests_, 1);
  EXPECT_TRUE(validateAgentBinary(ctx, *staged, "0.7.3"));

  fs::create_directories(dir_.file("bin"));
  const std::string target = dir_.file("bin/korvo-agent");
  writeExecutable(target, "#!/bin/sh\necho 0.7.2\n", 0755);
  auto installed = Install(*staged, target);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(modeOf(target), 0755u);
  auto validated = validateAgentBinary(ctx, target, "0.7.3");
  EXPECT_TRUE(validated) << validated.error().message();
}

// The signature is checked before anything is fetched; every refusal has
// its own text.
TEST_F(StageTest, RefusalsFetchNothing) {
  const std::string otherKey = *identity::NewPrivateKey();
  struct Case {
    std::string name;
    std::function<void(StageRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"foreign signature",
       [&](StageRequest& r) { r.signature = base64Encode(*identity::signEd25519(otherKey, "x")); },
       "control update Ed25519 signature verification failed"},
      {"no signature", [](StageRequest& r) { r.signature = "  "; },
       "control update signature and key_id are required"},
      {"other key ID", [](StageRequest& r) { r.keyID = "beta"; },
       "control update trust key \"beta\" is not configured"},
      {"no trust key", [](StageRequest& r) { r.trustKey = ""; },
       "control update trust key \" release \" is not configured"},
      {"bad trust key", [](StageRequest& r) { r.trustKey = "release=abc"; },
       "configured control update public key is invalid"},
      {"bad signature", [](StageRequest& r) { r.signature = "abc"; },
       "control update signature is invalid"},
      {"not hex", [](StageRequest& r) { r.digest = std::string(64, 'x'); },
       "control update digest is invalid"},
      {"short digest", [](StageRequest& r) { r.digest = "abc"; },
       "control update requires source_url and a complete SHA-256 digest"},
      {"public http", [](StageRequest& r) { r.sourceURL = "http://8.8.8.8/agent"; },
       "control update source must use HTTPS; loopback or private-network HTTP is allowed"},
      {"missing CA", [&](StageRequest& r) { r.tlsCA = dir_.file("no-ca.pem"); }, ""},
      {"empty CA",
       [&](StageRequest& r) {
         std::ofstream(dir_.file("empty.pem")) << "no certificate here\n";
         r.tlsCA = dir_.file("empty.pem");
       },
       "control update TLS CA file does not contain a PEM certificate"},
  };
  for (const auto& c : cases) {
    StageRequest r = request_;
    c.change(r);
    auto staged = Stage(Context::background(), r);
    ASSERT_FALSE(staged) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(staged.error().message().starts_with("read control update TLS CA: "))
          << staged.error().message();
    } else {
      EXPECT_EQ(staged.error().message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(requests_, 0);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(request_.cacheDir, ec) || !fs::exists(request_.cacheDir));

  // The update's loopback test is textual; the artifact one parses.
  EXPECT_TRUE(isTrustedUpdateURL("http://127.example/agent"));
  EXPECT_FALSE(isTrustedArtifactURL("http://127.example/agent"));
  EXPECT_FALSE(isTrustedUpdateURL("http://example.com/agent"));
}

TEST(ValidateAgentBinaryTest, VersionOutput) {
  test::TempDir dir;
  writeExecutable(dir.file("good"), "#!/bin/sh\necho 0.7.2\n");
  writeExecutable(dir.file("v-prefixed"), "#!/bin/sh\necho v0.7.2\n");
  writeExecutable(dir.file("failing"), "#!/bin/sh\nexit 3\n");
  writeExecutable(dir.file("not-executable"), "#!/bin/sh\necho 0.7.2\n", 0644);
  const Context ctx = Context::background();
  EXPECT_TRUE(validateAgentBinary(ctx, dir.file("good"), " 0.7.2 "));
  EXPECT_EQ(validateAgentBinary(ctx, dir.file("v-prefixed"), "0.7.2").error().message(),
            "upgraded Agent version output does not match \"0.7.2\"");
  EXPECT_EQ(validateAgentBinary(ctx, dir.file("failing"), "0.7.2").error().message(),
            "validate upgraded Agent binary: exit status 3");
  EXPECT_TRUE(validateAgentBinary(ctx, dir.file("not-executable"), "0.7.2")
                  .error()
                  .message()
                  .starts_with("validate upgraded Agent binary: "));
}

// Through a symbolic link, the link's target is replaced and the link
// stays; the old binary is kept as ".previous" with its bits.
TEST(ControlBinaryInstallTest, ReplacesTheLinkTargetAndKeepsThePrevious) {
  test::TempDir dir;
  fs::create_directories(dir.file("opt"));
  writeExecutable(dir.file("opt/korvo-agent"), "old agent", 0750);
  fs::create_symlink(dir.file("opt/korvo-agent"), dir.file("korvo-agent"));
  writeExecutable(dir.file("staged"), "new agent", 0700);
  auto text = Install(dir.file("staged"), dir.file("korvo-agent"));
  ASSERT_TRUE(text) << text.error().message();
  const std::string target = fs::canonical(dir.file("opt/korvo-agent")).string();
  EXPECT_EQ(*text, "control binary replaced at " + target + "; previous binary kept at " + target +
                       ".previous");
  EXPECT_TRUE(fs::is_symlink(dir.file("korvo-agent")));
  EXPECT_EQ(*readFile(target), "new agent");
  EXPECT_EQ(modeOf(target), 0750u);
  EXPECT_EQ(*readFile(target + ".previous"), "old agent");
  for (const auto& e : fs::directory_iterator(dir.file("opt"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".korvo-control-update-"));
  }
}

// Where a hard link cannot be made (another file system), ".previous" is
// a copy with the same bits.
TEST(ControlBinaryInstallTest, SnapshotCopiesAcrossFileSystems) {
  test::TempDir dir;
  writeExecutable(dir.file("current"), "running agent", 0750);
  const std::string previous = "/dev/shm/korvo-selfupdate-test-" + std::to_string(::getpid());
  struct stat here {
  }, there{};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system to copy to";
  }
  ASSERT_TRUE(snapshotCurrentBinary(dir.file("current"), previous, 0750));
  EXPECT_EQ(*readFile(previous), "running agent");
  EXPECT_EQ(modeOf(previous), 0750u);
  ::unlink(previous.c_str());
}

TEST(ApplyControlUpdateTest, ArgumentsAndTheSwap) {
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"prog", "--apply-control-update", "target"},
        std::vector<std::string>{"prog", "--apply-control-update", "", "--"},
        std::vector<std::string>{"prog", "--apply-control-update", "target", "-x"}}) {
    EXPECT_EQ(applyControlUpdate(bad), 2) << bad.size();
  }
  // The new program copies itself over the old one and starts it with the
  // remaining arguments, and with the enrollment token, which the agent
  // needs again should its credential be refused.
  const test::ScopedEnv token("KORVO_ENROLLMENT_TOKEN", "tok-secret");
  test::TempDir dir;
  writeExecutable(
      dir.file("new"),
      "#!/bin/sh\necho \"$@ $KORVO_ENROLLMENT_TOKEN\" > \"$(dirname \"$0\")/started\"\n");
  writeExecutable(dir.file("target"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(applyControlUpdate(std::vector<std::string>{dir.file("new"), "--apply-control-update",
                                                        dir.file("target"), "--", "a", "b"}),
            0);
  EXPECT_EQ(*readFile(dir.file("target")), *readFile(dir.file("new")));
  EXPECT_EQ(*readFile(dir.file("target.previous")), "#!/bin/sh\nexit 0\n");
  for (int i = 0; i < 100 && !fs::exists(dir.file("started")); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(readFile(dir.file("started")).value_or(""), "a b tok-secret\n");
}

}  // namespace
}  // namespace korvo::agent::selfupdate
