/*
 * Runs a separate Docker daemon whose state lives in a temporary directory, and reaches it through
 * a small wrapper script that start() writes once the daemon listens. The other calls go through
 * that script, so they need a start() that returned an empty string. The destructor uses it too,
 * to remove containers before it stops the daemon.
 */
#include "support/private_docker.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "base/strings.h"

namespace korvo::test {

using namespace std::chrono_literals;

std::string PrivateDocker::start() {
  if (::geteuid() != 0) return "needs root";
  auto dockerd = lookPath("dockerd");
  if (!dockerd) dockerd = lookPath("/usr/sbin/dockerd");
  if (!dockerd) return "dockerd is not installed";
  client_ = std::filesystem::exists("/usr/bin/docker") ? "/usr/bin/docker" : "docker";
  if (!std::filesystem::exists("/bin/busybox")) return "busybox-static is not installed";
  daemon_ = std::make_unique<ChildProcess>(
      *dockerd, std::vector<std::string>{
                    "--data-root", dir_.file("data"), "--exec-root", dir_.file("exec"), "--pidfile",
                    dir_.file("docker.pid"), "-H", "unix://" + socket(), "--bridge=none",
                    "--iptables=false", "--ip-masq=false", "--storage-driver=vfs"});
  // The last argument searches standard error as well as standard output, and the log returned on
  // failure is taken from standard error.
  if (!daemon_->waitForOutput("API listen on", 60s, true)) {
    std::string log = daemon_->err();
    daemon_->signal(SIGTERM);
    (void)daemon_->wait(30s);
    // With daemon_ empty the destructor returns at once and never calls a wrapper that was not
    // written.
    daemon_.reset();
    return "the daemon did not start:\n" + log;
  }
  // The quoted "$@" keeps each argument whole, and exec makes the client replace the shell, so its
  // exit code and signals are the caller's to see.
  writeTextFile(wrapper(),
                "#!/bin/sh\nDOCKER_HOST=unix://" + socket() + " exec " + client_ + " \"$@\"\n",
                0755);
  return "";
}

PrivateDocker::~PrivateDocker() {
  if (!daemon_) return;
  // Containers first, so that nothing of ours outlives the daemon.
  // The listing outlives the loop: the lines are views into it.
  const std::string listed = docker({"ps", "-aq"}).out;
  for (auto id : splitLines(listed)) {
    if (!trimSpace(id).empty()) (void)docker({"rm", "--force", std::string(trimSpace(id))});
  }
  // Our daemon, by its own pid, never another one.
  daemon_->signal(SIGTERM);
  (void)daemon_->wait(60s);
}

ProcessResult PrivateDocker::docker(const std::vector<std::string>& args) const {
  return runProgram(wrapper(), args, {}, 120s);
}

std::string PrivateDocker::inspect(const std::string& format, const std::string& name) const {
  return std::string(trimSpace(docker({"inspect", "--format", format, name}).out));
}

bool PrivateDocker::importImage(const std::string& name,
                                const std::map<std::string, std::string>& files,
                                const std::string& change) {
  namespace fs = std::filesystem;
  // Hashing turns a name with slashes or colons, such as "test/app:1", into a single path
  // component. The same name gives the same directory again, hence the overwriting copies and the
  // check before the symlink.
  const std::string root = dir_.file("rootfs-" + std::to_string(std::hash<std::string>{}(name)));
  fs::create_directories(root + "/bin");
  fs::copy_file("/bin/busybox", root + "/bin/busybox", fs::copy_options::overwrite_existing);
  if (!fs::exists(root + "/bin/sh")) fs::create_symlink("busybox", root + "/bin/sh");
  for (const auto& [inside, outside] : files) {
    // This is plain concatenation, so `inside` must begin with a slash: "/app/run" lands in
    // app/run under the root.
    const fs::path target = root + inside;
    fs::create_directories(target.parent_path());
    fs::copy_file(outside, target, fs::copy_options::overwrite_existing);
  }
  const std::string tar = root + ".tar";
  if (runProgram("/bin/tar", {"-C", root, "-cf", tar, "."}).exitCode != 0) return false;
  std::vector<std::string> args{"import"};
  if (!change.empty()) args.insert(args.end(), {"--change", change});
  args.insert(args.end(), {tar, name});
  return docker(args).exitCode == 0;
}

}  // namespace korvo::test
