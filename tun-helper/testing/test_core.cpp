// A stand-in for sing-box inside the helper's test chroot. It records each
// start in /core.log (arguments, identities, working directory, standard
// input, session, parent-death signal, inherited descriptors and signal
// settings, environment) and behaves as the route's "final" value asks:
// "fake-check-fail", "fake-exit-3", "fake-kill-self" or "fake-ignore-term".
// Built static so the chroot needs nothing else.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

int log_fd = -1;
bool ignore_term = false;

void log_line(const std::string& line) {
  const std::string text = line + "\n";
  if (write(log_fd, text.data(), text.size()) < 0) _exit(90);
}

void on_term(int) {
  static const char kLine[] = "SIGTERM\n";
  if (write(log_fd, kLine, sizeof kLine - 1) < 0) _exit(91);
  if (!ignore_term) _exit(0);
}

std::string read_file(const char* path) {
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

// The descriptors above 2 this process was started with (its log aside).
std::string inherited_descriptors() {
  std::string list;
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != log_fd && fcntl(fd, F_GETFD) >= 0) list += std::to_string(fd) + ",";
  }
  return list;
}

// The signals this process was started with ignored, or blocked.
std::string signals(bool blocked) {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string list;
  for (int signal = 1; signal < 32; ++signal) {
    struct sigaction action;
    const bool listed =
        blocked ? sigismember(&mask, signal) == 1
                : sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
    if (listed) list += std::to_string(signal) + ",";
  }
  return list;
}

std::string describe_start(int argc, char** argv) {
  std::string line = "start";
  for (int i = 0; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
  char cwd[4096] = "?";
  if (getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  struct stat in;
  const bool null_input = fstat(0, &in) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == makedev(1, 3);
  line += " uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) +
          " gid=" + std::to_string(getgid()) + " egid=" + std::to_string(getegid()) +
          " cwd=" + cwd + " stdin=" + (null_input ? "null" : "other") +
          " session=" + (getsid(0) == getpid() ? "own" : "inherited");
  int parent_death_signal = 0;
  prctl(PR_GET_PDEATHSIG, &parent_death_signal);
  line += " pdeathsig=" + std::to_string(parent_death_signal) + " fds=" + inherited_descriptors() +
          " ignored=" + signals(false) + " blocked=" + signals(true) + " env=";
  for (char** e = environ; *e != nullptr; ++e) line += std::string(*e) + ";";
  return line;
}

bool wants(const std::string& config, const char* behaviour) {
  return config.find(std::string("\"final\":\"") + behaviour + "\"") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  log_fd = open("/core.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) return 92;
  log_line(describe_start(argc, argv));
  if (argc != 4 || std::strcmp(argv[2], "-c") != 0) return 2;
  const std::string config = read_file(argv[3]);

  if (std::strcmp(argv[1], "check") == 0) {
    if (wants(config, "fake-check-fail")) {
      std::fputs("FATAL decode config: fake rejection\n", stderr);
      return 1;
    }
    return 0;
  }
  if (std::strcmp(argv[1], "run") != 0) return 2;

  alarm(30);  // never outlive a test that lost track of it
  if (wants(config, "fake-exit-3")) return 3;
  if (wants(config, "fake-kill-self")) raise(SIGKILL);
  ignore_term = wants(config, "fake-ignore-term");
  std::signal(SIGTERM, on_term);
  log_line("ready pid=" + std::to_string(getpid()));
  for (;;) pause();
}
