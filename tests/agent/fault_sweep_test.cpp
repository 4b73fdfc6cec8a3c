// Every write, flush, rename and directory flush of the agent's writers
// that work on files directly (the artifact cache, the Korvo binary and
// extension installations, the agent's own update) fails in turn, one per
// run: afterwards each target holds its old or its new content in full,
// the outcome says which, nothing temporary is left, and the next attempt
// without a fault succeeds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "agent/artifacts/install.h"
#include "agent/artifacts/staging.h"
#include "agent/selfupdate/selfupdate.h"
#include "base/encoding.h"
#include "base/files.h"
#include "identity/keys.h"
#include "support/io_thread.h"
#include "support/syscall_faults.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"
#include "transport/http_server.h"

namespace korvo::agent {
namespace {

namespace fs = std::filesystem;

// A file's content as the checks compare it: short ones as they are,
// long ones by size and digest, so that a failure prints a line.
std::string summary(const std::string& content) {
  if (content.size() <= 40) return content;
  return std::to_string(content.size()) + " bytes " +
         hexEncode(identity::Sha256::of(content)).substr(0, 16);
}

// Every regular file under `root` with its content, by relative path.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_regular_file()) {
      out[rel] = summary(readFile(it->path().string()).value_or("<unreadable>"));
    } else if (!it->is_directory()) {
      out[rel] = "<other>";
    }
  }
  return out;
}

void writeText(const std::string& path, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

struct Sweep {
  std::function<void()> reset;      // the state before the operation
  std::function<bool()> attempt;    // the operation; true when it succeeded
  std::function<void(bool)> check;  // what it left, given its outcome
};

// Runs the operation once per call it makes under `dir`, failing that
// call, then once more without a fault. Returns how many calls it made.
int sweep(const std::string& dir, const Sweep& s) {
  for (int n = 0;; ++n) {
    s.reset();
    test::SyscallFaults faults(dir, n);
    const bool ok = s.attempt();
    const bool tripped = faults.tripped();
    SCOPED_TRACE(testing::Message() << "failing call " << n << ": " << faults.failed());
    s.check(ok);
    if (!tripped) {
      EXPECT_TRUE(ok);
      return n;
    }
    if (!ok) {
      // As after a restart: the same operation again, nothing failing.
      EXPECT_TRUE(s.attempt());
      s.check(true);
    }
    if (::testing::Test::HasFatalFailure() || n > 200) return n;
  }
}

class FaultSweepTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(FaultSweepTest, ArtifactCache) {
  test::IoThread io;
  std::string artifact;
  for (int i = 0; i < 40000; ++i) artifact += "artifact line " + std::to_string(i) + "\n";
  auto server = transport::HttpServer::create(
      io.executor(), [&artifact](transport::ServerExchange& ex) -> net::Task<void> {
        co_await ex.reply(200, artifact, "application/octet-stream");
      });
  ASSERT_TRUE(server->listen("127.0.0.1", 0));
  server->start();

  const std::string key = *identity::NewPrivateKey();
  Config config;
  config.ArtifactDir = dir_.file("cache");
  config.ArtifactKey = "release-1=" + identity::PublicKey(key)->publicKey;
  const Digest digest = identity::Sha256::of(artifact);
  const std::string signature = base64Encode(*identity::signEd25519(key, digestBytes(digest)));
  const Payload payload =
      Payload::parse(R"({"source_url":"http://127.0.0.1:)" + std::to_string(server->port()) +
                     R"(/artifact","digest":"sha256:)" + hexEncode(digest) + R"(","signature":")" +
                     signature + R"(","key_id":"release-1"})");
  const std::string cached = config.ArtifactDir + "/" + hexEncode(digest);

  const int calls =
      sweep(config.ArtifactDir,
            {
                .reset = [&] { fs::remove_all(config.ArtifactDir); },
                .attempt =
                    [&] {
                      auto staged = stageVerifiedArtifact(Context::background(), payload, config);
                      if (staged) {
                        EXPECT_EQ(*staged, cached);
                      }
                      return staged.has_value();
                    },
                .check =
                    [&](bool ok) {
                      // A failed staging keeps nothing; a good one keeps exactly the artifact.
                      const auto files = tree(config.ArtifactDir);
                      if (ok) {
                        EXPECT_EQ(files, (std::map<std::string, std::string>{
                                             {hexEncode(digest), summary(artifact)}}));
                      } else {
                        EXPECT_EQ(files, (std::map<std::string, std::string>{}));
                      }
                    },
            });
  EXPECT_GE(calls, 4);  // writes, the flush, the rename, the directory flush
  server->stop();
}

TEST_F(FaultSweepTest, KorvoBinaryInstall) {
  Config config;
  config.KorvoBinary = dir_.file("bin/korvo");
  const std::string staged = dir_.file("staged-korvo");
  const std::string fresh(300000, 'n');
  writeText(staged, fresh);
  std::vector<std::string> service;
  const ServiceControl control = [&](const Context&, std::string_view action) -> CommandOutput {
    service.emplace_back(action);
    return {"ok", std::nullopt};
  };
  const int calls = sweep(dir_.file("bin"),
                          {
                              .reset =
                                  [&] {
                                    fs::remove_all(dir_.file("bin"));
                                    writeText(config.KorvoBinary, "old korvo", 0755);
                                  },
                              .attempt =
                                  [&] {
                                    const CommandOutput out = installKorvoBinary(
                                        Context::background(), staged, config, control);
                                    return !out.error.has_value();
                                  },
                              .check =
                                  [&](bool ok) {
                                    EXPECT_EQ(tree(dir_.file("bin")),
                                              (std::map<std::string, std::string>{
                                                  {"korvo", ok ? summary(fresh) : "old korvo"}}));
                                  },
                          });
  EXPECT_GE(calls, 4);
}

TEST_F(FaultSweepTest, ExtensionInstall) {
  Config config;
  config.SkillDir = dir_.file("skills");
  const std::string staged = dir_.file("tool.zip");
  test::writeZip(staged, {{"a.txt", "new a"}, {"sub/b.txt", std::string(200000, 'b')}});
  const ServiceControl control = [](const Context&, std::string_view) -> CommandOutput {
    return {"ok", std::nullopt};
  };
  const Payload payload = Payload::parse(R"({"artifact_kind":"skill","name":"tool"})");
  const std::map<std::string, std::string> before{{"tool/a.txt", "old a"}};
  const std::map<std::string, std::string> after{
      {"tool/a.txt", "new a"}, {"tool/sub/b.txt", summary(std::string(200000, 'b'))}};
  const int calls = sweep(
      config.SkillDir,
      {
          .reset =
              [&] {
                fs::remove_all(config.SkillDir);
                writeText(config.SkillDir + "/tool/a.txt", "old a");
              },
          .attempt =
              [&] {
                return !installExtension(Context::background(), payload, staged, config, control)
                            .error.has_value();
              },
          .check = [&](bool ok) { EXPECT_EQ(tree(config.SkillDir), ok ? after : before); },
      });
  EXPECT_GE(calls, 4);
}

TEST_F(FaultSweepTest, AgentSelfUpdate) {
  const std::string target = dir_.file("bin/korvo-agent");
  const std::string staged = dir_.file("staged-agent");
  const std::string fresh(300000, 'u');
  writeText(staged, fresh, 0755);
  const int calls = sweep(
      dir_.file("bin"),
      {
          .reset =
              [&] {
                fs::remove_all(dir_.file("bin"));
                writeText(target, "old agent", 0755);
              },
          .attempt = [&] { return selfupdate::Install(staged, target).has_value(); },
          .check =
              [&](bool ok) {
                // The previous binary is kept beside the new one, and only then.
                const auto want =
                    ok ? std::map<std::string, std::string>{{"korvo-agent", summary(fresh)},
                                                            {"korvo-agent.previous", "old agent"}}
                       : std::map<std::string, std::string>{{"korvo-agent", "old agent"}};
                EXPECT_EQ(tree(dir_.file("bin")), want);
              },
      });
  EXPECT_GE(calls, 4);
}

}  // namespace
}  // namespace korvo::agent
