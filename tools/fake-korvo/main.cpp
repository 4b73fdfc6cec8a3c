// A stand-in for the Korvo binary in process-control tests. It reports its
// arguments and working directory on standard output, then runs until
// SIGTERM and exits 0. When its configuration file holds the line
// "ignore_term" (or FAKE_KORVO_IGNORE_TERM=1 is set) it ignores SIGTERM, so
// only SIGKILL ends it. A line "api_port N" makes it serve the simulated
// Korvo API on 127.0.0.1:N (0 for a free port) while it runs, and report
// "fake-korvo api=127.0.0.1:PORT"; a line "panel_port N" likewise serves
// the simulated web panel and reports "fake-korvo panel=127.0.0.1:PORT".
// Its first line lists the descriptors it was started with
// ("fake-korvo fds=0,1,2").
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake-korvo/korvo_api.h"
#include "fake-korvo/panel.h"

namespace {

// The descriptors open in this process, but for the one reading the list.
std::string openDescriptors() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  std::vector<int> fds;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("fake-korvo fds=%s\n", openDescriptors().c_str());
  std::string config;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
  }
  bool ignoreTerm = false;
  if (const char* v = std::getenv("FAKE_KORVO_IGNORE_TERM");
      v != nullptr && std::strcmp(v, "1") == 0) {
    ignoreTerm = true;
  }
  int apiPort = -1;
  int panelPort = -1;
  std::ifstream in(config);
  for (std::string line; std::getline(in, line);) {
    if (line == "ignore_term") ignoreTerm = true;
    if (line.rfind("api_port ", 0) == 0) apiPort = std::atoi(line.c_str() + 9);
    if (line.rfind("panel_port ", 0) == 0) panelPort = std::atoi(line.c_str() + 11);
  }

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (ignoreTerm) {
    signal(SIGTERM, SIG_IGN);
  } else {
    sigprocmask(SIG_BLOCK, &term, nullptr);
  }
  // Started after SIGTERM is blocked, so the servers' threads inherit the mask.
  std::unique_ptr<korvo::sim::FakeKorvoAPI> api;
  std::unique_ptr<korvo::sim::FakeKorvoPanel> panel;
  if (apiPort >= 0) {
    api = std::make_unique<korvo::sim::FakeKorvoAPI>(static_cast<std::uint16_t>(apiPort));
    api->addSchemaField("log.level", boost::json::value("info"));
    std::printf("fake-korvo api=%s\n", api->target().c_str());
  }
  if (panelPort >= 0) {
    panel = std::make_unique<korvo::sim::FakeKorvoPanel>(static_cast<std::uint16_t>(panelPort));
    std::printf("fake-korvo panel=127.0.0.1:%u\n", static_cast<unsigned>(panel->port()));
  }
  char cwd[PATH_MAX] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::printf("fake-korvo started pid=%d cwd=%s config=%s\n", static_cast<int>(getpid()), cwd,
              config.c_str());
  std::fflush(stdout);

  if (ignoreTerm) {
    for (;;) pause();
  }
  int sig = 0;
  sigwait(&term, &sig);
  std::printf("fake-korvo stopping\n");
  std::fflush(stdout);
  return 0;
}
