// A Docker engine of a test's own: dockerd with its data, exec root, pid
// file and socket in a temporary directory, no bridge and no iptables (so
// containers get no network of the host's and nothing leaves loopback),
// and the vfs storage driver (no mounts left behind). It is stopped by its
// own pid, after its containers are removed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace korvo::test {

class PrivateDocker {
 public:
  PrivateDocker() = default;
  ~PrivateDocker();
  PrivateDocker(const PrivateDocker&) = delete;
  PrivateDocker& operator=(const PrivateDocker&) = delete;

  // Empty when the daemon runs; otherwise why it could not (the caller
  // skips its test with that reason).
  std::string start();

  // A program that runs the Docker client against this daemon.
  std::string wrapper() const { return dir_.file("docker"); }
  ProcessResult docker(const std::vector<std::string>& args) const;
  // `docker inspect --format FORMAT NAME`, trimmed.
  std::string inspect(const std::string& format, const std::string& name) const;

  // Imports an image without any registry: a root file system holding
  // /bin/busybox (with /bin/sh linked to it) and `files` (path inside the
  // image → file on this machine), with `change` as a Dockerfile
  // instruction (such as CMD) when not empty.
  bool importImage(const std::string& name, const std::map<std::string, std::string>& files,
                   const std::string& change = "");

  const TempDir& dir() const { return dir_; }

 private:
  std::string socket() const { return dir_.file("docker.sock"); }

  TempDir dir_;
  std::string client_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace korvo::test
