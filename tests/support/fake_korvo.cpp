// A stand-in for the Korvo binary in process-control tests. It reports its
// arguments and working directory on standard output, then runs until
// SIGTERM and exits 0. When its configuration file holds the line
// "ignore_term" (or FAKE_KORVO_IGNORE_TERM=1 is set) it ignores SIGTERM, so
// only SIGKILL ends it.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string config;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
  }
  bool ignoreTerm = false;
  if (const char* v = std::getenv("FAKE_KORVO_IGNORE_TERM"); v != nullptr && std::strcmp(v, "1") == 0) {
    ignoreTerm = true;
  }
  std::ifstream in(config);
  for (std::string line; std::getline(in, line);) {
    if (line == "ignore_term") ignoreTerm = true;
  }

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (ignoreTerm) {
    signal(SIGTERM, SIG_IGN);
  } else {
    sigprocmask(SIG_BLOCK, &term, nullptr);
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
