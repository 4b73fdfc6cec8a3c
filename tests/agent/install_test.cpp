#include "agent/artifacts/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/commands/command_runner.h"
#include "agent/service/korvo_service.h"
#include "base/encoding.h"
#include "base/files.h"
#include "fake-korvo/korvo_api.h"
#include "identity/keys.h"
#include "support/io_thread.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"
#include "transport/http_server.h"

namespace korvo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Entry = test::ZipEntry;
using test::writeZip;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string text(const std::string& path) { return readFile(path).value_or("<missing>"); }

// Archives built here, extracted into a fresh directory inside a parent
// that must stay empty otherwise.
class ZipExtractionTest : public ::testing::Test {
 protected:
  Result<void> extract(const std::vector<Entry>& entries,
                       std::uint64_t limit = kMaxArchiveEntryBytes) {
    writeZip(dir_.file("a.zip"), entries);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    return extractZipSafe(dir_.file("a.zip"), dest_, limit);
  }
  // Everything in the parent but the archive and the destination.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path() + "/parent")) {
      if (e.path() != dest_) out.push_back(e.path().string());
    }
    return out;
  }

  test::TempDir dir_;
  std::string dest_ = dir_.file("parent/dest");
};

TEST_F(ZipExtractionTest, EntriesLandInsideWithTheirModes) {
  ASSERT_TRUE(extract({
      {"bin/run.sh", "#!/bin/sh\n", 0100700},
      {"bin/", "", 040755, true},
      {"plain.txt", "no mode", 0100000},
      {"/etc/x", "absolute", std::nullopt},
      {"./", "", std::nullopt, true},
      {"a/./b//c.txt", "cleaned", std::nullopt},
  }));
  EXPECT_EQ(text(dest_ + "/bin/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(dest_ + "/bin/run.sh"), 0700u);
  EXPECT_EQ(modeOf(dest_ + "/plain.txt"), 0644u);
  EXPECT_EQ(text(dest_ + "/etc/x"), "absolute");
  EXPECT_EQ(text(dest_ + "/a/b/c.txt"), "cleaned");
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(ZipExtractionTest, RefusedArchives) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"parent escape",
       {{"ok.txt", "fine"}, {"../x", "escaped"}},
       "extension archive contains an unsafe path"},
      {"deep escape", {{"a/../../x", "escaped"}}, "extension archive contains an unsafe path"},
      {"symbolic link",
       {{"link", "/etc/passwd", 0120777}},
       "extension archive cannot contain symlinks"},
      {"entry over the limit",
       {{"big.bin", std::string(5000, 'b')}},
       "extension archive entry \"big.bin\" exceeds 512 MiB"},
  };
  for (const auto& c : cases) {
    auto out = extract(c.entries, 4096);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
    EXPECT_EQ(strays(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(dest_ + "/big.bin")) << "no shortened file: " << c.name;
  }

  std::ofstream(dir_.file("not.zip")) << "plain text, not an archive";
  auto notZip = extractZipSafe(dir_.file("not.zip"), dest_);
  ASSERT_FALSE(notZip);
  EXPECT_EQ(notZip.error().message(), "extension artifact must be a ZIP archive");

  // A damaged byte in a stored entry fails its checksum.
  const std::string payload(4000, 'p');
  writeZip(dir_.file("bad.zip"), {{"data.bin", payload}}, true);
  std::string bytes = text(dir_.file("bad.zip"));
  bytes[bytes.find(payload) + 100] = 'q';
  std::ofstream(dir_.file("bad.zip"), std::ios::binary) << bytes;
  auto damaged = extractZipSafe(dir_.file("bad.zip"), dest_);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("data.bin"), std::string::npos)
      << damaged.error().message();
}

TEST(SafePackageNameTest, TrimsAndRefuses) {
  EXPECT_EQ(safePackageName("  weather \t"), "weather");
  for (const char* bad : {"", "  ", ".", "..", " .. ", "a/b", "a\\b", "/x"}) {
    EXPECT_EQ(safePackageName(bad), "") << bad;
  }
  // A NUL would cut every path made of the name short.
  for (const std::string& bad :
       {std::string("\0", 1), std::string("..\0", 3), std::string("a\0b", 3)}) {
    EXPECT_EQ(safePackageName(bad), "") << bad.size();
  }
}

// Installs with a Korvo that starts or not as the test says; every call
// to it is recorded.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.KorvoBinary = dir_.file("bin/korvo");
    config_.PluginDir = dir_.file("plugins");
    config_.SkillDir = dir_.file("skills");
    config_.ApplicationDir = "";
    service_ = [this](const Context&, std::string_view action) -> CommandOutput {
      calls_.emplace_back(action);
      const bool fails = (action == "start" && failStart_ > 0 && failStart_-- > 0) ||
                         (action == "restart" && failRestart_ > 0 && failRestart_-- > 0);
      if (fails) return {"korvo said no", Error("exit status 1")};
      return {"ok", std::nullopt};
    };
  }
  std::string staged(const std::string& name, const std::string& content) {
    std::ofstream(dir_.file(name)) << content;
    return dir_.file(name);
  }
  std::string stagedZip(const std::vector<Entry>& entries) {
    writeZip(dir_.file("ext.zip"), entries);
    return dir_.file("ext.zip");
  }
  CommandOutput installBinary(const std::string& path) {
    return installKorvoBinary(Context::background(), path, config_, service_);
  }
  CommandOutput installExt(const std::string& json, const std::string& path) {
    return installExtension(Context::background(), Payload::parse(json), path, config_, service_);
  }
  static std::string errorOf(const CommandOutput& out) {
    return out.error ? out.error->message() : "";
  }

  test::TempDir dir_;
  Config config_;
  ServiceControl service_;
  std::vector<std::string> calls_;
  int failStart_ = 0, failRestart_ = 0;
};

TEST_F(InstallTest, KorvoBinaryInstallAndRollback) {
  // Fresh host: the directory is made, the binary written 0755.
  auto first = installBinary(staged("v1", "korvo v1"));
  EXPECT_EQ(first.text, "verified artifact installed atomically and Korvo started");
  EXPECT_EQ(errorOf(first), "");
  EXPECT_EQ(text(config_.KorvoBinary), "korvo v1");
  EXPECT_EQ(modeOf(config_.KorvoBinary), 0755u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "start"}));

  // The new binary does not start: the old one is back, byte for byte,
  // and started again.
  calls_.clear();
  failStart_ = 1;
  auto broken = installBinary(staged("v2", "korvo v2"));
  EXPECT_EQ(broken.text, "korvo said no");
  EXPECT_EQ(errorOf(broken), "new Korvo failed to start; previous binary restored: exit status 1");
  EXPECT_EQ(text(config_.KorvoBinary), "korvo v1");
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "start", "start"}));

  // The copy fails after the old binary was moved: it is moved back, and
  // Korvo stays stopped.
  calls_.clear();
  auto unreadable = installBinary(dir_.file("no-such-staged-file"));
  EXPECT_NE(errorOf(unreadable), "");
  EXPECT_EQ(text(config_.KorvoBinary), "korvo v1");
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop"}));

  for (const char* left : {".cluster-backup", ".cluster-new"}) {
    EXPECT_FALSE(fs::exists(config_.KorvoBinary + left)) << left;
  }
  EXPECT_EQ(uninstallKorvoBinary(Context::background(), config_, service_).text,
            "Korvo stopped and managed binary removed");
  EXPECT_FALSE(fs::exists(config_.KorvoBinary));
  // A first install that does not start leaves no binary.
  failStart_ = 1;
  auto neverStarted = installBinary(staged("v3", "korvo v3"));
  EXPECT_EQ(errorOf(neverStarted),
            "new Korvo failed to start; previous binary restored: exit status 1");
  EXPECT_FALSE(fs::exists(config_.KorvoBinary));
}

// Two installations of the same binary at once share the backup and new
// names: the second waits for the first to finish, so each backup
// survives until its own installation is done with it.
TEST_F(InstallTest, InstallationsOfOneTargetTakeTurns) {
  std::mutex mu;
  service_ = [&](const Context&, std::string_view action) -> CommandOutput {
    {
      std::lock_guard lock(mu);
      calls_.emplace_back(action);
    }
    if (action == "stop") std::this_thread::sleep_for(100ms);
    return {"ok", std::nullopt};
  };
  ASSERT_FALSE(installBinary(staged("v0", "korvo v0")).error);
  calls_.clear();
  const std::string v1 = staged("v1", "korvo v1"), v2 = staged("v2", "korvo v2");
  std::thread first([&] { EXPECT_FALSE(installBinary(v1).error); });
  std::thread second([&] { EXPECT_FALSE(installBinary(v2).error); });
  first.join();
  second.join();
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "start", "stop", "start"}));
  const std::string installed = text(config_.KorvoBinary);
  EXPECT_TRUE(installed == "korvo v1" || installed == "korvo v2") << installed;
  EXPECT_FALSE(fs::exists(config_.KorvoBinary + ".cluster-backup"));
}

TEST_F(InstallTest, ExtensionInstallReinstallAndRemoval) {
  const std::string payload = R"({"artifact_kind":"plugin","name":"  weather "})";
  auto v1 = installExt(payload, stagedZip({{"plugin.json", "v1"}}));
  EXPECT_EQ(v1.text, "plugin weather installed and Korvo restarted");
  const std::string installed = config_.PluginDir + "/weather";
  EXPECT_EQ(text(installed + "/plugin.json"), "v1");
  EXPECT_EQ(modeOf(installed), 0700u);

  failRestart_ = 1;
  auto v2 = installExt(payload, stagedZip({{"plugin.json", "v2"}}));
  EXPECT_EQ(errorOf(v2), "extension activation failed; previous version restored: exit status 1");
  EXPECT_EQ(text(installed + "/plugin.json"), "v1");

  auto v3 = installExt(payload, stagedZip({{"plugin.json", "v3"}}));
  EXPECT_EQ(errorOf(v3), "");
  EXPECT_EQ(text(installed + "/plugin.json"), "v3");
  for (const auto& e : fs::directory_iterator(config_.PluginDir)) {
    EXPECT_EQ(e.path().filename(), "weather") << "left behind: " << e.path();
  }

  struct Case {
    std::string payload, error;
  };
  for (const auto& c :
       {Case{R"({"artifact_kind":"plugin","name":".."})", "extension artifact name is invalid"},
        Case{R"({"artifact_kind":"theme","name":"x"})", "unsupported extension kind \"theme\""},
        Case{R"({"artifact_kind":"application","name":"x"})",
             "unsupported extension kind \"application\""},
        Case{R"({"artifact_kind":"plugin","name":"x"})",
             "extension artifact must be a ZIP archive"}}) {
    EXPECT_EQ(errorOf(installExt(c.payload, staged("junk", "not a zip"))), c.error) << c.payload;
  }

  calls_.clear();
  auto removed =
      uninstallExtension(Context::background(), Payload::parse(payload), config_, service_);
  EXPECT_EQ(removed.text, "plugin weather removed and Korvo restarted");
  EXPECT_FALSE(fs::exists(installed));
  auto again =
      uninstallExtension(Context::background(), Payload::parse(payload), config_, service_);
  EXPECT_EQ(again.text, "plugin weather removed and Korvo restarted");
  EXPECT_EQ(calls_, (std::vector<std::string>{"restart", "restart"}));
  EXPECT_EQ(errorOf(uninstallExtension(Context::background(),
                                       Payload::parse(R"({"artifact_kind":"skill","name":"/"})"),
                                       config_, service_)),
            "extension kind and name are required");
  // Names that a NUL would turn into the kind's directory or its parent
  // remove nothing.
  fs::create_directories(config_.PluginDir + "/kept");
  for (const char* name : {R"(\u0000)", R"(..\u0000)"}) {
    const std::string bad = std::string(R"({"artifact_kind":"plugin","name":")") + name + "\"}";
    EXPECT_EQ(errorOf(uninstallExtension(Context::background(), Payload::parse(bad), config_,
                                         service_)),
              "extension kind and name are required")
        << name;
    EXPECT_EQ(errorOf(installExt(bad, stagedZip({{"plugin.json", "v1"}}))),
              "extension artifact name is invalid")
        << name;
    EXPECT_TRUE(fs::exists(config_.PluginDir + "/kept")) << name;
  }
}

// "extension.install" as the Manager sends it for a snapshot restore: the
// archive staged from a loopback server (unsigned, as local testing
// allows), installed, Korvo restarted as our child, and the snapshot's
// settings applied through the Korvo API under the trimmed name.
TEST(ExtensionActionTest, SnapshotRestoreAppliesTheSettings) {
  test::TempDir dir;
  writeZip(dir.file("ext.zip"), {{"plugin.json", "{}"}});
  const std::string archive = *readFile(dir.file("ext.zip"));
  test::IoThread io;
  auto server =
      transport::HttpServer::create(io.executor(), [&archive](transport::ServerExchange& ex) {
        return ex.reply(200, archive, "application/zip");
      });
  ASSERT_TRUE(server->listen("127.0.0.1", 0));
  server->start();
  sim::FakeKorvoAPI api;

  Config config;
  config.ArtifactDir = dir.file("cache");
  config.AllowUnsignedArtifacts = true;
  config.PluginDir = dir.file("plugins");
  config.KorvoService = "korvo";
  config.KorvoBinary = test::program("fake-korvo");
  config.KorvoPIDFile = dir.file("korvo.pid");
  config.KorvoLogFile = dir.file("korvo.log");
  config.KorvoConfig = dir.file("korvo.yaml");
  config.CommandTimeout = 60s;
  std::ofstream(config.KorvoConfig) << "port: 8000\n";
  ActionTable actions;
  ServiceProbes probes;
  probes.systemdRuntimeDir = dir.file("no-systemd");
  addArtifactActions(actions, probes);
  addServiceActions(actions, probes);

  protocol::Command command;
  command.ID = "c1";
  command.Action = "extension.install";
  command.Payload = R"({"source_url":"http://127.0.0.1:)" + std::to_string(server->port()) +
                    R"(/ext.zip","digest":")" + hexEncode(identity::Sha256::of(archive)) +
                    R"(","artifact_kind":"plugin","name":" weather ","snapshot_restore":true,)"
                    R"("version":"1.2.0","enabled":false,"config":{"unit":"metric"},"target":")" +
                    api.target() + R"("})";
  auto out = executeCommand(Context::background(), config, command, actions);
  EXPECT_EQ(out.error ? out.error->message() : "", "");
  EXPECT_EQ(out.text,
            "plugin weather installed and Korvo restarted\nsnapshot extension settings applied");
  EXPECT_EQ(api.configBody("plugins/weather").value_or(""), R"({"config":{"unit":"metric"}})");
  EXPECT_EQ(api.switchState("plugins/weather").value_or(""), "disable");

  command.Action = "korvo.stop";
  command.Payload = "{}";
  EXPECT_FALSE(executeCommand(Context::background(), config, command, actions).error);
  server->stop();
}

}  // namespace
}  // namespace korvo::agent
