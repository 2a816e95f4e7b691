// mivra-tun-helper: installed set-user-ID root, it lets the one user it was
// installed for run the root-owned, digest-pinned sing-box copy in TUN mode
// with a vetted configuration, for as long as that user keeps standard input open.
// sing-box ends with the helper, however the helper ends, and the helper ends
// when its caller is gone, however the caller goes.
//
// The installation paths are literals on purpose: nothing the caller controls
// (environment, arguments, build options) may point a set-uid program elsewhere.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config_vetting.h"
#include "helper_io.h"
#include "helper_rules.h"

extern char** environ;

namespace {

using namespace tun_helper;

constexpr char kAppSupportDir[] = "/Library/Application Support";
constexpr char kInstallDir[] = "/Library/Application Support/MIVRA";
constexpr char kOwnerUidFile[] = "/Library/Application Support/MIVRA/owner-uid";
constexpr char kDigestFile[] = "/Library/Application Support/MIVRA/sing-box.sha256";
constexpr char kCoreFile[] = "/Library/Application Support/MIVRA/sing-box";
constexpr char kRuntimeDir[] = "/Library/Application Support/MIVRA/runtime";
constexpr char kConfigFile[] = "/Library/Application Support/MIVRA/runtime/connection.json";
constexpr char kRuleSetCopy[] = "/Library/Application Support/MIVRA/runtime/geosite-cn.srs";
// The client refuses downloaded rule files above this size.
constexpr off_t kMaxRuleSetSize = 52428800;

char kPathVariable[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
char kHomeVariable[] = "HOME=/var/root";
char* clean_env[] = {kPathVariable, kHomeVariable, nullptr};

enum ExitCode {
  kNotSetUid = 11,
  kBadInstallDir = 12,
  kUnauthorized = 13,
  kBadCore = 14,
  kBadArguments = 15,
  kNoHeader = 16,  // also: standard input that cannot carry the frame and its end
  kBadSize = 17,
  kNoMemory = 18,
  kUnsafeConfig = 19,
  kNoRoot = 20,
  kBadRuntimeDir = 21,
  kCannotCreateConfig = 22,
  kCannotWriteConfig = 23,
  kCannotStartCheck = 24,
  kCheckFailed = 25,
  kCannotStartCore = 26,
};

int refuse(int code, const char* message) {
  std::fprintf(stderr, "mivra-tun-helper: %s\n", message);
  return code;
}

int refuse_number(int code, const char* format, unsigned number) {
  std::fputs("mivra-tun-helper: ", stderr);
  std::fprintf(stderr, format, number);
  std::fputc('\n', stderr);
  return code;
}

// The configuration sing-box runs and the rule set it reads, removed on every
// exit once they may exist.
void remove_runtime_files() {
  unlink(kConfigFile);
  unlink(kRuleSetCopy);
}

// Descriptors the caller left open, a copy of the writing side of standard
// input among them, would keep sing-box running once the caller is gone.
void close_inherited_descriptors() {
#ifdef __linux__
  if (close_range(3, ~0U, 0) == 0) return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < limit; ++fd) close(static_cast<int>(fd));
}

// Standard input as the helper finds it; false when it cannot be described.
bool describe_input(InputDescription* input) {
  input->status_flags = fcntl(0, F_GETFL);
  if (input->status_flags < 0 || fstat(0, &input->st) != 0) return false;
  if (!S_ISSOCK(input->st.st_mode)) return true;
  socklen_t length = sizeof input->socket_type;
  if (getsockopt(0, SOL_SOCKET, SO_TYPE, &input->socket_type, &length) != 0) return false;
  sockaddr_storage peer = {};
  socklen_t peer_length = sizeof peer;
  input->peer_family = getpeername(0, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0
                           ? peer.ss_family
                           : AF_UNSPEC;
  return true;
}

// Whether standard input will end once the caller is gone (see
// `input_ends_with_its_writer`); `input` describes it.
bool input_usable(InputDescription* input) {
  struct stat output, error;
  return describe_input(input) &&
         input_ends_with_its_writer(*input, fstat(1, &output) == 0 ? &output : nullptr,
                                    fstat(2, &error) == 0 ? &error : nullptr);
}

// The terminal's hang-up and job-control signals: the helper follows its
// input, not a terminal, so a caller that survives its terminal (started with
// nohup, say) keeps its tunnel, and one that does not closes the input.
constexpr int kTerminalSignals[] = {SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU};
// A file-size limit the caller set makes writing a runtime file fail, and the
// file go, instead of ending the helper.
constexpr int kIgnoredSignals[] = {SIGXFSZ};
// Requests to end, answered by stopping sing-box and removing the runtime
// files as when the input ends.
constexpr int kStopSignals[] = {SIGINT, SIGQUIT, SIGTERM};

volatile sig_atomic_t stop_requested = 0;

void on_stop_request(int) { stop_requested = 1; }

// From here on the helper ends only by stopping sing-box and removing the
// runtime files: the terminal's signals and SIGXFSZ are ignored, and the
// requests to end are held until the supervision waits for them.
void take_over_signals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal : kTerminalSignals) sigaction(signal, &ignore, nullptr);
  for (const int signal : kIgnoredSignals) sigaction(signal, &ignore, nullptr);

  struct sigaction stop = {};
  stop.sa_handler = on_stop_request;
  sigemptyset(&stop.sa_mask);
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : kStopSignals) {
    sigaction(signal, &stop, nullptr);
    sigaddset(&held, signal);
  }
  sigprocmask(SIG_BLOCK, &held, nullptr);
}

// sing-box starts with every signal at its default and none blocked, whatever
// the caller set.
void reset_signals() {
  for (int signal = 1; signal < NSIG; ++signal) std::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool caller_authorized(uid_t real_uid) {
  if (real_uid == 0) return true;
  char text[64];
  return read_small_root_file(kOwnerUidFile, text, sizeof text) >= 0 &&
         owner_uid_allows(text, real_uid);
}

// Starts sing-box with its standard input on the null device, in a session of
// its own (so no terminal signal reaches it; sing-box reloads its
// configuration on SIGHUP) and asked to stop when the helper ends, even by
// SIGKILL; -1 when no process could be created.
pid_t start_core(const char* command) {
  const pid_t helper = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close_inherited_descriptors();
#ifdef __linux__
  // A helper that ended before the request took effect left this process to another parent.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != helper) _exit(127);
#endif
  setsid();
  reset_signals();
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd > 0) {
    dup2(null_fd, 0);
    close(null_fd);
  }
  // execve does not write to its argument strings.
  char* argv[] = {const_cast<char*>("sing-box"), const_cast<char*>(command),
                  const_cast<char*>("-c"), const_cast<char*>(kConfigFile), nullptr};
  execve(kCoreFile, argv, clean_env);
  _exit(127);
}

bool wait_blocking(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool child_ended(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

void sleep_ms(long ms) {
  timespec remaining{0, ms * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Waits up to one supervision tick for standard input to become readable
// (data, its end or an error), letting held requests to end arrive meanwhile;
// true when it is readable.
bool wait_for_input() {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(0, &readable);
  const timespec tick{0, kSupervisionTickMs * 1000000L};
  sigset_t none;
  sigemptyset(&none);
  return pselect(1, &readable, nullptr, nullptr, &tick, &none) > 0;
}

// SIGTERM, then SIGKILL once the grace has passed.
void stop_core(pid_t core) {
  int status = 0;
  kill(core, SIGTERM);
  for (int waited = 0; waited < kCoreStopGraceMs; waited += kCoreStopPollMs) {
    if (child_ended(core, &status)) return;
    sleep_ms(kCoreStopPollMs);
  }
  kill(core, SIGKILL);
  wait_blocking(core, &status);
}

// Reads and drops one byte of standard input, which has been found readable:
// false at its end or on an error. A socket is read without waiting: the
// input's other side may wait in the input itself, attached to urgent data
// that a read skips, and goes only once that read has returned; a read that
// went on waiting for data would wait for ever.
bool input_goes_on(bool input_is_socket) {
  unsigned char byte;
  for (;;) {
    const ssize_t count = input_is_socket ? recv(0, &byte, 1, MSG_DONTWAIT) : read(0, &byte, 1);
    if (count == 1) return true;
    if (count == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno != EINTR) return false;
  }
}

// Waits until the core ends by itself (its status is passed on), standard
// input ends or a request to end arrives (the core is stopped and 0
// returned). The configuration file is removed either way.
int supervise(pid_t core, bool input_is_socket) {
  int status = 0;
  for (;;) {
    if (child_ended(core, &status)) {
      remove_runtime_files();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (stop_requested) break;
    if (wait_for_input() && !input_goes_on(input_is_socket)) break;
  }
  stop_core(core);
  remove_runtime_files();
  return 0;
}

// The caller's rule set, opened with the caller's own rights so that root
// sing-box never reads a file the caller could not: -1 when the caller cannot
// open it, or it is not a regular file of at most a rule file's size. The
// effective user id is root again afterwards (should that fail, raising the
// privilege for sing-box fails too).
int open_rule_set_as_caller(const char* config, TextSpan quoted_path, uid_t caller) {
  char path[PATH_MAX];
  const size_t length = quoted_path.end - quoted_path.begin - 2;
  if (length >= sizeof path) return -1;
  std::memcpy(path, config + quoted_path.begin + 1, length);
  path[length] = '\0';
  if (seteuid(caller) != 0) return -1;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  seteuid(0);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRuleSetSize)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Creates a runtime file afresh: only root may read it, and nothing that was
// at its path (a link included) is followed.
int create_runtime_file(const char* path) {
  unlink(path);
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes "connection.json": the configuration's text, its rule set (when it
// names one) pointing at the helper's copy.
int write_config(const char* config, size_t length, TextSpan quoted_path) {
  const int fd = create_runtime_file(kConfigFile);
  if (fd < 0) return kCannotCreateConfig;
  // The path goes between the value's quotes.
  const bool written =
      quoted_path.end == 0
          ? write_all_fd(fd, config, length) == 0
          : write_all_fd(fd, config, quoted_path.begin + 1) == 0 &&
                write_all_fd(fd, kRuleSetCopy, sizeof kRuleSetCopy - 1) == 0 &&
                write_all_fd(fd, config + quoted_path.end - 1, length - quoted_path.end + 1) == 0;
  if (written) fsync(fd);
  close(fd);
  return written ? 0 : kCannotWriteConfig;
}

// Copies the caller's rule set to the runtime directory, at most a rule
// file's size even when it grows meanwhile.
int copy_rule_set(int from) {
  const int to = create_runtime_file(kRuleSetCopy);
  if (to < 0) return kCannotCreateConfig;
  char buffer[32768];
  off_t total = 0;
  bool ok = true;
  for (;;) {
    const ssize_t count = read(from, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ok = count == 0;
      break;
    }
    total += count;
    if (total > kMaxRuleSetSize || write_all_fd(to, buffer, static_cast<size_t>(count)) != 0) {
      ok = false;
      break;
    }
  }
  if (ok) fsync(to);
  close(to);
  return ok ? 0 : kCannotWriteConfig;
}

int run_configuration(uid_t caller) {
  InputDescription input;
  if (!input_usable(&input)) {
    return refuse(kNoHeader, "standard input is not a pipe or socket that ends with its caller");
  }
  unsigned char header[4];
  if (read_exact_fd(0, header, sizeof header) != 0) {
    return refuse(kNoHeader, "failed to read config header");
  }
  const uint32_t length = frame_length(header);
  if (!frame_length_valid(length)) {
    return refuse_number(kBadSize, "invalid config size %u", length);
  }
  auto* config = static_cast<char*>(std::malloc(length));
  if (config == nullptr) return kNoMemory;
  TextSpan rule_set_path;
  Verdict verdict = read_exact_fd(0, config, length) == 0
                        ? vet_config(config, length, &rule_set_path)
                        : Verdict::kRefused;
  int rule_set = -1;
  if (verdict == Verdict::kAccepted && rule_set_path.end != 0) {
    rule_set = open_rule_set_as_caller(config, rule_set_path, caller);
    if (rule_set < 0) verdict = Verdict::kRefused;
  }
  if (verdict != Verdict::kAccepted) {
    std::free(config);
    if (verdict == Verdict::kNoMemory) return kNoMemory;
    return refuse(kUnsafeConfig, "rejected unsafe or malformed JSON configuration");
  }

  // sing-box gets a real root identity, not just the effective one.
  if (setregid(0, 0) != 0 || setreuid(0, 0) != 0) return kNoRoot;
  take_over_signals();

  mkdir(kRuntimeDir, 0700);
  if (verify_root_dir(kRuntimeDir) != 0 || chdir(kRuntimeDir) != 0) {
    return refuse(kBadRuntimeDir, "failed to secure runtime directory");
  }

  int written = write_config(config, length, rule_set_path);
  std::free(config);
  if (written == 0 && rule_set >= 0) written = copy_rule_set(rule_set);
  if (rule_set >= 0) close(rule_set);
  if (written != 0) {
    remove_runtime_files();
    return written;
  }

  const pid_t check = start_core("check");
  if (check < 0) {
    remove_runtime_files();
    return kCannotStartCheck;
  }
  int status = 0;
  if (!wait_blocking(check, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    remove_runtime_files();
    return kCheckFailed;
  }

  const pid_t core = start_core("run");
  if (core < 0) {
    remove_runtime_files();
    return kCannotStartCore;
  }
  return supervise(core, S_ISSOCK(input.st.st_mode));
}

}  // namespace

int main(int argc, char** argv) {
  environ = clean_env;
  umask(077);
  close_inherited_descriptors();
  const uid_t real_uid = getuid();
  if (geteuid() != 0) return refuse(kNotSetUid, "must run with effective UID 0");

  if (verify_root_dir(kAppSupportDir) != 0 || verify_root_dir(kInstallDir) != 0) {
    return refuse(kBadInstallDir, "helper directory ownership invalid");
  }
  if (!caller_authorized(real_uid)) {
    return refuse_number(kUnauthorized, "unauthorized caller UID %u", real_uid);
  }
  if (verify_singbox_binary(kDigestFile, kCoreFile) != 0) {
    return refuse(kBadCore, "sing-box integrity verification failed");
  }

  switch (parse_command(argc, argv)) {
    case Command::kVerify: return 0;
    case Command::kRunStdin: return run_configuration(real_uid);
    case Command::kUnsupported: break;
  }
  return refuse(kBadArguments, "unsupported arguments");
}
