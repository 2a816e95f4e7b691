// End-to-end tests of the production helper binary. Each test builds the
// installation inside a fresh chroot under the temporary directory (so the
// host's /Library is never touched) and starts the helper there as root or as
// another user, the way `chroot --userspec` would. The start is done in-process
// so that a test can also lower resource limits, drop a capability from the
// bounding set or make a process creation fail (through a seccomp listener)
// between the chroot and the exec; that is how the rarer exit codes are reached.
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <linux/capability.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tun-helper/testing/client_configs.h"
#include "engine/connection.h"
#include "profile/paths.h"
#include "helper_rules.h"
#include "testing/root_tests.h"
#include "testing/scripted_command_runner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tun_helper::kMaxConfigSize;

constexpr char kInstall[] = "Library/Application Support/MIVRA";
constexpr char kHelperInChroot[] = "/Library/Application Support/MIVRA/mivra-tun-helper";
constexpr char kConfigInChroot[] = "/Library/Application Support/MIVRA/runtime/connection.json";
constexpr uid_t kOwnerUid = 65534;
constexpr uid_t kStrangerUid = 65533;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& content, mode_t mode) {
  fs::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The stand-in core padded past 1 MiB, as an installed sing-box must be.
const std::string& padded_core() {
  static const std::string bytes = [] {
    std::string core = read_text(TUN_HELPER_TEST_CORE);
    core.resize(std::max<size_t>(core.size(), 1048576) + 4096, '\0');
    return core;
  }();
  return bytes;
}

std::string frame_header(uint32_t length) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  return std::string(reinterpret_cast<const char*>(bytes), 4);
}

std::string frame(const std::string& json) {
  return frame_header(static_cast<uint32_t>(json.size())) + json;
}

// A JSON text of exactly the given size that the helper accepts.
std::string json_of_size(size_t size) {
  std::string text = R"({"log":{}})";
  text.resize(size, ' ');
  return text;
}

// Whether a process of that id runs (a zombie has ended).
bool process_runs(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(") ");
  return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z';
}

// Whether the condition holds within the limit, looked at every few milliseconds.
bool holds_within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One installation inside its own chroot directory.
class Installation {
 public:
  Installation() {
    const std::string pattern = (fs::temp_directory_path() / "tun-helper-chroot-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    top_ = name.data();
    root_ = top_ / "root";
    for (const fs::path& dir : {root_, root_ / "Library", root_ / "Library/Application Support",
                                root_ / kInstall, root_ / "dev"}) {
      fs::create_directories(dir);
      chmod(dir.c_str(), 0755);
    }
    has_dev_null_ = mknod((root_ / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    fs::copy_file(TUN_HELPER_BINARY, install("mivra-tun-helper"));
    chmod(install("mivra-tun-helper").c_str(), 04755);
    set_core(padded_core());
    write_text(install("owner-uid"), std::to_string(kOwnerUid) + "\n", 0600);
  }
  ~Installation() { fs::remove_all(top_); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& top() const { return top_; }
  fs::path install(const std::string& name) const { return root_ / kInstall / name; }
  fs::path config_file() const { return install("runtime/connection.json"); }
  std::string core_log() const { return read_text(root_ / "core.log"); }
  bool has_dev_null() const { return has_dev_null_; }

  // Installs core bytes as sing-box with their digest in sing-box.sha256.
  void set_core(const std::string& bytes) {
    write_text(install("sing-box"), bytes, 0755);
    write_text(install("sing-box.sha256"), sha256_hex(bytes) + "\n", 0600);
  }

 private:
  fs::path top_;
  fs::path root_;
  bool has_dev_null_ = false;
};

// What the helper gets as its standard input: the test writes to the other
// side of a pipe or a socket, or to nothing the helper reads.
enum class Input {
  kPipe,
  kSocket,  // a local stream socket pair
  kNullDevice,
  kReadWriteFifo,           // a named pipe opened for reading and writing
  kPipeWithWriterAsOutput,  // the pipe's writing side is also the helper's standard output
  kPipeWriteEnd,            // the pipe's writing side, where its reading side belongs
  kSocketWithPeerAsOutput,  // the socket pair's other side is also the helper's standard output
  // The pipe's writing side waits, passed as a descriptor, in the queue of the socket that is
  // the helper's standard output.
  kPipeWithWriterQueuedOnOutput,
  kDatagramSocketPair,
  kUdpSocket,  // connected to the test's own UDP socket on loopback
  kTcpSocket,  // connected to a loopback listener of the test
  kRegularFile,
  kTerminal,
};

// How a test starts the helper, and what it changes on the way.
struct Launch {
  explicit Launch(uid_t caller = 0, std::vector<std::string> arguments = {})
      : uid(caller), args(std::move(arguments)) {}
  static Launch data_limited(rlim_t bytes) {
    Launch launch;
    launch.data_limit = bytes;
    return launch;
  }
  static Launch file_size_limited(rlim_t bytes) {
    Launch launch;
    launch.file_size_limit = bytes;
    return launch;
  }
  static Launch without_setgid_capability() {
    Launch launch;
    launch.drop_setgid_capability = true;
    return launch;
  }
  static Launch failing_fork(int nth) {
    Launch launch;
    launch.fail_process_creation = nth;
    return launch;
  }
  static Launch with_input(Input kind) {
    Launch launch;
    launch.input = kind;
    return launch;
  }

  uid_t uid;
  std::vector<std::string> args;
  std::optional<rlim_t> data_limit;
  std::optional<rlim_t> file_size_limit;  // SIGXFSZ left at its default
  bool drop_setgid_capability = false;
  int fail_process_creation = 0;  // the nth fork of the helper fails with EAGAIN
  Input input = Input::kPipe;
  bool input_writer_as_fd3 = false;  // the helper also gets the writing side of its input as fd 3
};

// Answers the helper's process creations through a seccomp listener: the
// chosen one fails with EAGAIN, every other one proceeds.
class ForkFault {
 public:
  ForkFault(int listener, int fail_at) : listener_(listener) {
    thread_ = std::thread([this, fail_at] {
      int seen = 0;
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if ((p.revents & POLLIN) == 0) break;  // every filtered process has ended
        seccomp_notif request{};
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
        seccomp_notif_resp response{};
        response.id = request.id;
        if (++seen == fail_at) {
          response.error = -EAGAIN;
        } else {
          response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
      }
    });
  }
  ~ForkFault() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

 private:
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int install_fork_listener() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// Sends one byte with the descriptor attached; false when it could not be sent.
bool send_fd(int socket, int fd, int flags = 0) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return sendmsg(socket, &message, flags) == 1;
}

int receive_fd(int socket) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) <= 0) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

// How far a forked start got: a child that fails reports the step and its
// error and ends; the parent hears of it, or of every child having done its part.
class StartSteps {
 public:
  StartSteps() {
    if (pipe2(report_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~StartSteps() {
    for (const int fd : report_) {
      if (fd >= 0) close(fd);
    }
  }
  StartSteps(const StartSteps&) = delete;
  StartSteps& operator=(const StartSteps&) = delete;

  // In a child.
  [[noreturn]] void fail(int step) const {
    const int codes[2] = {step, errno};
    if (write(report_[1], codes, sizeof codes) < 0) _exit(126);
    _exit(127);
  }
  // In a child whose part is done (one that executes a program is done by then).
  void done() const { close(report_[1]); }
  // In the parent, once every child has been forked: "" when none failed.
  std::string outcome(const std::string& what) {
    close(report_[1]);
    report_[1] = -1;
    int codes[2] = {0, 0};
    if (read(report_[0], codes, sizeof codes) <= 0) return "";
    return "starting " + what + " failed at step " + std::to_string(codes[0]) + ": " +
           std::strerror(codes[1]);
  }

 private:
  int report_[2] = {-1, -1};
};

// The file beside the chroot that collects the helper's standard output or error.
int open_output(const Installation& installation, const char* name) {
  return open((installation.top() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// The descriptors of one form of standard input, all close-on-exec.
struct InputEnds {
  int helper_input = -1;
  int helper_output = -1;         // -1: the file that collects standard output
  int caller_writes = -1;         // -1: nothing the caller writes reaches the helper
  std::vector<int> helper_only;   // closed in the caller once the helper has started
  std::vector<int> caller_keeps;  // held by the caller until it goes; caller_writes among them
};

void throw_unless(bool made, const char* what) {
  if (!made) throw std::runtime_error(std::string(what) + " failed: " + std::strerror(errno));
}

// A socket bound to a free loopback port.
int loopback_socket(int type, sockaddr_in* address) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  *address = {};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  throw_unless(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(address), length) == 0 &&
                   getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) == 0,
               "loopback socket");
  return fd;
}

void connect_to(int fd, const sockaddr_in& address) {
  throw_unless(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
               "connect");
}

// Two ends the helper reads from and the caller writes to: a pipe or a socket pair.
InputEnds reader_and_writer(bool made, const int (&ends)[2]) {
  throw_unless(made, "pipe or socket pair");
  InputEnds input;
  input.helper_input = ends[0];
  input.helper_only = {ends[0]};
  input.caller_writes = ends[1];
  input.caller_keeps = {ends[1]};
  return input;
}

InputEnds open_input(Input kind, const Installation& installation) {
  int ends[2];
  switch (kind) {
    case Input::kPipe: return reader_and_writer(pipe2(ends, O_CLOEXEC) == 0, ends);
    case Input::kSocket:
      return reader_and_writer(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, ends);
    case Input::kDatagramSocketPair:
      return reader_and_writer(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) == 0, ends);
    case Input::kPipeWithWriterAsOutput: {
      InputEnds input = reader_and_writer(pipe2(ends, O_CLOEXEC) == 0, ends);
      input.helper_output = input.caller_writes;
      return input;
    }
    case Input::kSocketWithPeerAsOutput: {
      InputEnds input =
          reader_and_writer(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, ends);
      input.helper_output = input.caller_writes;
      return input;
    }
    case Input::kPipeWithWriterQueuedOnOutput: {
      InputEnds input = reader_and_writer(pipe2(ends, O_CLOEXEC) == 0, ends);
      int output[2];
      throw_unless(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) == 0, "socketpair");
      throw_unless(send_fd(output[1], input.caller_writes), "passing the pipe's writing side");
      input.helper_output = output[0];
      input.helper_only.push_back(output[0]);
      input.caller_keeps.push_back(output[1]);
      return input;
    }
    case Input::kPipeWriteEnd: {
      // The caller writes into the pipe, and keeps its reading side so that writing never fails.
      InputEnds input;
      throw_unless(pipe2(ends, O_CLOEXEC) == 0, "pipe");
      input.helper_input = input.caller_writes = ends[1];
      input.caller_keeps = {ends[0], ends[1]};
      return input;
    }
    case Input::kUdpSocket: {
      sockaddr_in helper_address, caller_address;
      const int helper = loopback_socket(SOCK_DGRAM, &helper_address);
      const int caller = loopback_socket(SOCK_DGRAM, &caller_address);
      connect_to(helper, caller_address);
      connect_to(caller, helper_address);
      const int pair[2] = {helper, caller};
      return reader_and_writer(true, pair);
    }
    case Input::kTcpSocket: {
      sockaddr_in address;
      const int listener = loopback_socket(SOCK_STREAM, &address);
      throw_unless(listen(listener, 1) == 0, "listen");
      const int helper = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      throw_unless(helper >= 0, "socket");
      connect_to(helper, address);
      const int caller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      close(listener);
      const int pair[2] = {helper, caller};
      return reader_and_writer(caller >= 0, pair);
    }
    case Input::kNullDevice: {
      InputEnds input;
      input.helper_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
      throw_unless(input.helper_input >= 0, "opening the null device");
      input.helper_only = {input.helper_input};
      return input;
    }
    case Input::kReadWriteFifo: {
      const std::string fifo = (installation.top() / "fifo").string();
      throw_unless(mkfifo(fifo.c_str(), 0600) == 0, "mkfifo");
      ends[0] = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ends[1] = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      return reader_and_writer(ends[0] >= 0 && ends[1] >= 0, ends);
    }
    case Input::kRegularFile: {
      // The helper reads the file from its start, whatever the caller writes into it later.
      const std::string file = (installation.top() / "input").string();
      ends[1] = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ends[0] = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      return reader_and_writer(ends[0] >= 0 && ends[1] >= 0, ends);
    }
    case Input::kTerminal: {
      char name[64] = "";
      ends[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      throw_unless(ends[1] >= 0 && grantpt(ends[1]) == 0 && unlockpt(ends[1]) == 0 &&
                       ptsname_r(ends[1], name, sizeof name) == 0,
                   "terminal");
      ends[0] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      return reader_and_writer(ends[0] >= 0, ends);
    }
  }
  throw std::logic_error("unknown input");
}

// A helper process started in an installation's chroot with the launch's form
// of standard input and its output collected in files beside the chroot.
class RunningHelper {
 public:
  RunningHelper(const Installation& installation, const Launch& launch)
      : installation_(installation) {
    const InputEnds input = open_input(launch.input, installation);
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    StartSteps steps;
    const int out = open_output(installation, "stdout");
    const int err = open_output(installation, "stderr");

    // Everything the child needs is prepared before fork.
    std::vector<std::string> arg_strings = {"mivra-tun-helper"};
    arg_strings.insert(arg_strings.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& arg : arg_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char leaked_path[] = "PATH=/tmp/attacker";
    char leaked_other[] = "LD_PRELOAD=/tmp/attacker.so";
    char* envp[] = {leaked_path, leaked_other, nullptr};
    const std::string root = installation.root().string();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      auto fail = [&steps](int step) { steps.fail(step); };
      const int output_fd = input.helper_output >= 0 ? input.helper_output : out;
      if (dup2(input.helper_input, 0) < 0 || dup2(output_fd, 1) < 0 || dup2(err, 2) < 0) fail(1);
      const int writer = input.caller_writes;
      if (launch.input_writer_as_fd3 && (writer == 3 ? fcntl(3, F_SETFD, 0) : dup2(writer, 3)) < 0)
        fail(10);
      if (chroot(root.c_str()) != 0 || chdir("/") != 0) fail(2);
      if (setgroups(0, nullptr) != 0 || setgid(launch.uid) != 0) fail(3);
      if (launch.drop_setgid_capability && prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0) != 0)
        fail(4);
      if (launch.fail_process_creation > 0) {
        const int listener = install_fork_listener();
        if (listener < 0) fail(5);
        send_fd(sockets[1], listener);
      }
      if (setuid(launch.uid) != 0) fail(6);
      if (launch.file_size_limit) {
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{*launch.file_size_limit, *launch.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail(7);
      }
      if (launch.data_limit) {
        const rlimit limit{*launch.data_limit, *launch.data_limit};
        if (setrlimit(RLIMIT_DATA, &limit) != 0) fail(8);
      }
      execve(kHelperInChroot, argv.data(), envp);
      fail(9);
    }
    for (const int fd : input.helper_only) close(fd);
    close(sockets[1]);
    close(out);
    close(err);
    input_ = input.caller_writes;
    caller_keeps_ = input.caller_keeps;

    launch_error_ = steps.outcome("the helper in its chroot");
    if (launch_error_.empty() && launch.fail_process_creation > 0) {
      fork_fault_.emplace(receive_fd(sockets[0]), launch.fail_process_creation);
    }
    close(sockets[0]);
  }

  ~RunningHelper() {
    close_input();
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
  }

  const std::string& launch_error() const { return launch_error_; }
  pid_t pid() const { return pid_; }

  void write_input(const std::string& bytes) {
    const char* at = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = write(input_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // the helper stopped reading (EPIPE): its exit tells the rest
      at += n;
      left -= static_cast<size_t>(n);
    }
  }

  // The caller goes: it closes everything it held of the helper's input.
  void close_input() {
    for (const int fd : caller_keeps_) close(fd);
    caller_keeps_.clear();
    input_ = -1;
  }

  // The caller puts the side it writes to into the helper's input, as a descriptor attached to
  // urgent data (which a read skips) or to an ordinary byte; false when it could not.
  bool queue_writer_in_input(bool urgent) { return send_fd(input_, input_, urgent ? MSG_OOB : 0); }

  bool running() {
    if (exited_) return false;
    int status;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }

  // Waits until the helper has ended; false when it did not within the limit.
  bool wait_exit(std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (running()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    fork_fault_.reset();
    return true;
  }

  // Waits until the stand-in core says it is ready, or the helper has ended.
  bool wait_core_ready(std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (installation_.core_log().find("\nready") != std::string::npos) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The exit code, or 1000 + the signal number when a signal ended the helper.
  int exit_code() const {
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 1000 + WTERMSIG(status_);
  }
  std::string error_output() const { return read_text(installation_.top() / "stderr"); }

 private:
  const Installation& installation_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::vector<int> caller_keeps_;
  bool exited_ = false;
  int status_ = 0;
  std::string launch_error_;
  std::optional<ForkFault> fork_fault_;
};

// Why these tests cannot run here, or nothing when they can.
std::string chroot_unavailable() {
  if (geteuid() != 0) return "the helper's tests need root (chroot, set-user-ID binary)";
  Installation installation;
  for (uid_t uid : {uid_t{0}, kOwnerUid}) {
    RunningHelper helper(installation, Launch(uid, {"--verify"}));
    if (!helper.launch_error().empty()) return helper.launch_error();
    if (!helper.wait_exit()) return "the helper did not finish --verify";
    if (uid != 0 && helper.exit_code() == 11) {
      return "set-user-ID has no effect in " + fs::temp_directory_path().string() +
             " (mounted nosuid?)";
    }
  }
  return "";
}

class HelperChroot : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a helper that refuses early stops reading its input
    static const std::string unavailable = chroot_unavailable();
    if (!unavailable.empty()) SKIP_OR_FAIL_ROOT_TEST(unavailable);
    installation_.emplace();
  }
  std::optional<Installation> installation_;
};

// ---------------------------------------------------------------------------
// Every exit code, and the accepted and refused forms of each input.

enum class Starts { kNothing, kCheck, kCheckAndRun };

struct ExitCase {
  std::string name;
  uid_t caller;
  std::vector<std::string> args;
  std::function<void(Installation&)> prepare;
  std::string input;
  int code;
  std::string message;  // standard error, byte for byte
  Starts starts = Starts::kNothing;
  Launch faults = Launch();
};

const std::string kMsg11 = "mivra-tun-helper: must run with effective UID 0\n";
const std::string kMsg12 = "mivra-tun-helper: helper directory ownership invalid\n";
const std::string kMsg13Stranger = "mivra-tun-helper: unauthorized caller UID 65533\n";
const std::string kMsg13Owner = "mivra-tun-helper: unauthorized caller UID 65534\n";
const std::string kMsg14 = "mivra-tun-helper: sing-box integrity verification failed\n";
const std::string kMsg15 = "mivra-tun-helper: unsupported arguments\n";
const std::string kMsg16 = "mivra-tun-helper: failed to read config header\n";
const std::string kMsg16Input =
    "mivra-tun-helper: standard input is not a pipe or socket that ends with its caller\n";
const std::string kMsg19 = "mivra-tun-helper: rejected unsafe or malformed JSON configuration\n";
const std::string kMsg21 = "mivra-tun-helper: failed to secure runtime directory\n";
const std::string kCheckRejection = "FATAL decode config: fake rejection\n";

const std::vector<std::string> kVerify = {"--verify"};
const std::vector<std::string> kRun = {"--run-stdin"};
const std::string kGoodJson = R"({"log":{"level":"info"},"route":{"final":"proxy"}})";

auto owner_uid(const std::string& text) {
  return [text](Installation& i) { write_text(i.install("owner-uid"), text, 0600); };
}
auto digest_text(const std::string& text) {
  return [text](Installation& i) { write_text(i.install("sing-box.sha256"), text, 0600); };
}
auto chmod_path(const std::string& relative, mode_t mode) {
  return [relative, mode](Installation& i) {
    ASSERT_EQ(chmod((i.root() / relative).c_str(), mode), 0);
  };
}
auto chown_path(const std::string& relative) {
  return [relative](Installation& i) {
    ASSERT_EQ(lchown((i.root() / relative).c_str(), kOwnerUid, kOwnerUid), 0);
  };
}
// Moves a path aside and leaves a symbolic link to it in its place.
auto symlink_path(const std::string& relative) {
  return [relative](Installation& i) {
    const fs::path path = i.root() / relative;
    fs::rename(path, path.string() + ".real");
    fs::create_symlink(path.filename().string() + ".real", path);
  };
}
// The client's smart-split configuration; its rule set lies in the caller's
// data directory inside the chroot.
const std::string& smart_split_json() {
  static const std::string text =
      mivra::to_compact(tun_helper_test::as_sent(tun_helper_test::golden("smart-split-2048")));
  return text;
}
const std::string kRuleSetInChroot =
    "/Users/someone/Library/Application Support/MIVRA/rules/geosite-cn.srs";
const std::string kRuleSetBytes = "SRS rule set bytes";

// Puts something at the rule set's path: a file of the owner or of root with
// the given mode, or whatever `make` creates there.
auto rule_set_file(uid_t owner, mode_t mode) {
  return [owner, mode](Installation& i) {
    const fs::path path = i.root() / kRuleSetInChroot.substr(1);
    fs::create_directories(path.parent_path());
    write_text(path, kRuleSetBytes, mode);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  };
}
auto rule_set_entry(std::function<void(const fs::path&)> make) {
  return [make](Installation& i) {
    const fs::path path = i.root() / kRuleSetInChroot.substr(1);
    fs::create_directories(path.parent_path());
    make(path);
  };
}

auto core_of_size(size_t size) {
  return [size](Installation& i) {
    std::string bytes = padded_core();
    bytes.resize(size);
    i.set_core(bytes);
  };
}

std::vector<ExitCase> exit_cases() {
  const std::string digest = sha256_hex(padded_core());
  const std::string install = kInstall;
  const std::string runtime = install + "/runtime";
  std::vector<ExitCase> cases = {
      // 0: --verify with every check passing; no standard input is needed.
      {"verify_as_root", 0, kVerify, nullptr, "", 0, ""},
      {"verify_as_owner", kOwnerUid, kVerify, nullptr, "", 0, ""},
      // 11
      {"no_set_uid_bit", kOwnerUid, kVerify, chmod_path(install + "/mivra-tun-helper", 0755), "",
       11, kMsg11},
      // 12
      {"install_dir_group_writable", 0, kVerify, chmod_path(install, 0775), "", 12, kMsg12},
      {"install_dir_symlink", 0, kVerify, symlink_path(install), "", 12, kMsg12},
      {"install_dir_owned_by_user", 0, kVerify, chown_path(install), "", 12, kMsg12},
      {"app_support_other_writable", 0, kVerify, chmod_path("Library/Application Support", 0757),
       "", 12, kMsg12},
      // 13 and the owner-uid forms
      {"stranger", kStrangerUid, kVerify, nullptr, "", 13, kMsg13Stranger},
      {"stranger_with_bad_argument", kStrangerUid, {"--run"}, nullptr, "", 13, kMsg13Stranger},
      {"owner_uid_no_newline", kOwnerUid, kVerify, owner_uid("65534"), "", 0, ""},
      {"owner_uid_leading_space", kOwnerUid, kVerify, owner_uid(" \t65534\r\n"), "", 0, ""},
      {"owner_uid_trailing_letter", kOwnerUid, kVerify, owner_uid("65534a\n"), "", 13, kMsg13Owner},
      {"owner_uid_two_numbers", kOwnerUid, kVerify, owner_uid("65534 1\n"), "", 13, kMsg13Owner},
      {"owner_uid_zero", kOwnerUid, kVerify, owner_uid("0\n"), "", 13, kMsg13Owner},
      {"owner_uid_empty", kOwnerUid, kVerify, owner_uid(""), "", 13, kMsg13Owner},
      {"owner_uid_other_user", kOwnerUid, kVerify, owner_uid("65533\n"), "", 13, kMsg13Owner},
      {"owner_uid_missing", kOwnerUid, kVerify,
       [](Installation& i) { fs::remove(i.install("owner-uid")); }, "", 13, kMsg13Owner},
      {"owner_uid_group_writable", kOwnerUid, kVerify, chmod_path(install + "/owner-uid", 0620), "",
       13, kMsg13Owner},
      {"owner_uid_symlink", kOwnerUid, kVerify, symlink_path(install + "/owner-uid"), "", 13,
       kMsg13Owner},
      {"root_skips_owner_uid", 0, kVerify, owner_uid("garbage\n"), "", 0, ""},
      {"root_without_owner_uid", 0, kVerify,
       [](Installation& i) { fs::remove(i.install("owner-uid")); }, "", 0, ""},
      // 14 and the digest forms
      {"digest_upper_case", kOwnerUid, kVerify, digest_text(upper(digest) + "\n"), "", 0, ""},
      {"digest_with_trailing_text", 0, kVerify, digest_text(digest + "  sing-box\n"), "", 0, ""},
      {"digest_63_digits", 0, kVerify, digest_text(digest.substr(0, 63) + "\n"), "", 14, kMsg14},
      {"digest_not_hex", 0, kVerify, digest_text("z" + digest.substr(1) + "\n"), "", 14, kMsg14},
      {"digest_of_other_file", 0, kVerify, digest_text(sha256_hex("other") + "\n"), "", 14, kMsg14},
      {"digest_empty", 0, kVerify, digest_text(""), "", 14, kMsg14},
      {"digest_missing", 0, kVerify,
       [](Installation& i) { fs::remove(i.install("sing-box.sha256")); }, "", 14, kMsg14},
      {"digest_group_writable", 0, kVerify, chmod_path(install + "/sing-box.sha256", 0620), "", 14,
       kMsg14},
      {"core_symlink", 0, kVerify, symlink_path(install + "/sing-box"), "", 14, kMsg14},
      {"core_group_writable", 0, kVerify, chmod_path(install + "/sing-box", 0775), "", 14, kMsg14},
      {"core_set_uid", 0, kVerify, chmod_path(install + "/sing-box", 04755), "", 14, kMsg14},
      {"core_set_gid", 0, kVerify, chmod_path(install + "/sing-box", 02755), "", 14, kMsg14},
      {"core_owned_by_user", 0, kVerify, chown_path(install + "/sing-box"), "", 14, kMsg14},
      {"core_missing", 0, kVerify, [](Installation& i) { fs::remove(i.install("sing-box")); }, "",
       14, kMsg14},
      {"core_one_byte_under_1_mib", 0, kVerify, core_of_size(1048575), "", 14, kMsg14},
      {"core_exactly_1_mib", 0, kVerify, core_of_size(1048576), "", 0, ""},
      // 15, only after every check
      {"no_argument", 0, {}, nullptr, "", 15, kMsg15},
      {"two_arguments", 0, {"--verify", "--run-stdin"}, nullptr, "", 15, kMsg15},
      {"run_argument", kOwnerUid, {"--run"}, nullptr, "", 15, kMsg15},
      {"bad_argument_with_broken_core", 0, {"--run"}, core_of_size(1048575), "", 14, kMsg14},
      // 16
      {"input_empty", 0, kRun, nullptr, "", 16, kMsg16},
      {"input_three_bytes", 0, kRun, nullptr, std::string(3, '\0'), 16, kMsg16},
      // 16 also: an input that would not end when its caller goes
      {"input_null_device", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16, kMsg16Input,
       Starts::kNothing, Launch::with_input(Input::kNullDevice)},
      {"input_read_write_fifo", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16, kMsg16Input,
       Starts::kNothing, Launch::with_input(Input::kReadWriteFifo)},
      {"input_writer_as_output", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16, kMsg16Input,
       Starts::kNothing, Launch::with_input(Input::kPipeWithWriterAsOutput)},
      {"input_pipe_write_end", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16, kMsg16Input,
       Starts::kNothing, Launch::with_input(Input::kPipeWriteEnd)},
      {"input_socket_peer_as_output", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16,
       kMsg16Input, Starts::kNothing, Launch::with_input(Input::kSocketWithPeerAsOutput)},
      {"input_writer_queued_on_output", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16,
       kMsg16Input, Starts::kNothing, Launch::with_input(Input::kPipeWithWriterQueuedOnOutput)},
      {"input_datagram_socket_pair", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16, kMsg16Input,
       Starts::kNothing, Launch::with_input(Input::kDatagramSocketPair)},
      {"input_udp_socket", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16, kMsg16Input,
       Starts::kNothing, Launch::with_input(Input::kUdpSocket)},
      {"input_tcp_socket", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16, kMsg16Input,
       Starts::kNothing, Launch::with_input(Input::kTcpSocket)},
      {"input_regular_file", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16, kMsg16Input,
       Starts::kNothing, Launch::with_input(Input::kRegularFile)},
      {"input_terminal", kOwnerUid, kRun, nullptr, frame(kGoodJson), 16, kMsg16Input,
       Starts::kNothing, Launch::with_input(Input::kTerminal)},
      // 17 and the frame sizes
      {"frame_size_15", 0, kRun, nullptr, frame_header(15) + std::string(15, ' '), 17,
       "mivra-tun-helper: invalid config size 15\n"},
      {"frame_size_above_64_mib", 0, kRun, nullptr, frame_header(kMaxConfigSize + 1) + "{}", 17,
       "mivra-tun-helper: invalid config size 67108865\n"},
      {"frame_size_0", 0, kRun, nullptr, frame_header(0), 17,
       "mivra-tun-helper: invalid config size 0\n"},
      {"frame_size_max_u32", 0, kRun, nullptr, frame_header(0xffffffffu), 17,
       "mivra-tun-helper: invalid config size 4294967295\n"},
      {"frame_size_16", 0, kRun, nullptr, frame(json_of_size(16)), 0, "", Starts::kCheckAndRun},
      {"frame_size_524289", kOwnerUid, kRun, nullptr, frame(json_of_size(524289)), 0, "",
       Starts::kCheckAndRun},
      {"frame_size_64_mib", kOwnerUid, kRun, nullptr, frame(json_of_size(kMaxConfigSize)), 0, "",
       Starts::kCheckAndRun},
      // 18
      {"no_memory_for_config", 0, kRun, nullptr, frame(json_of_size(524288)), 18, "",
       Starts::kNothing, Launch::data_limited(256 * 1024)},
      // 19 and the vetting cases
      {"config_cut_short", 0, kRun, nullptr, frame_header(100) + std::string(50, ' '), 19, kMsg19},
      {"config_cache_file", 0, kRun, nullptr,
       frame(R"({"experimental":{"cache_file":{"enabled":true}}})"), 19, kMsg19},
      {"config_Cache_File", 0, kRun, nullptr,
       frame(R"({"experimental":{"Cache_File":{"enabled":true}}})"), 19, kMsg19},
      {"config_OUTPUT", kOwnerUid, kRun, nullptr, frame(R"({"log":{"OUTPUT":"/etc/passwd"}})"), 19,
       kMsg19},
      {"config_ech", 0, kRun, nullptr, frame(R"({"tls":{"enabled":true,"ech":{}}})"), 19, kMsg19},
      {"config_Ech", 0, kRun, nullptr, frame(R"({"tls":{"enabled":true,"Ech":{}}})"), 19, kMsg19},
      {"config_key_ending_in_path", 0, kRun, nullptr,
       frame(R"({"tls":{"certificate_path":"/etc/shadow"}})"), 19, kMsg19},
      {"config_key_ending_in_Directory", 0, kRun, nullptr,
       frame(R"({"route":{"Rule_Set_Directory":"/"}})"), 19, kMsg19},
      {"config_escaped_key", 0, kRun, nullptr, frame(R"({"experimental":{"\u0063ache_file":{}}})"),
       19, kMsg19},
      {"config_empty_key", 0, kRun, nullptr, frame(R"({"log":{},"":{"level":"x"}})"), 19, kMsg19},
      {"config_129_byte_key", 0, kRun, nullptr, frame("{\"" + std::string(129, 'k') + "\":1}"), 19,
       kMsg19},
      {"config_unterminated_string", 0, kRun, nullptr, frame(R"({"log":{"level":"info}})"), 19,
       kMsg19},
      {"config_key_in_comment", 0, kRun, nullptr,
       frame(R"({"log":{} /*,"x":*/ ,"output":"/etc/passwd"})"), 19, kMsg19},
      {"config_hash_comment", 0, kRun, nullptr,
       frame("{\"log\":{}, # \"x\":\n\"output\":\"/etc/x\"}"), 19, kMsg19},
      {"config_non_ascii_key", 0, kRun, nullptr,
       frame("{\"experimental\":{\"cla\xC5\xBFh_api\":{}}}"), 19, kMsg19},
      {"config_NUL", 0, kRun, nullptr, frame(std::string("{\"tag\":\"a\0bcdefgh\"}", 19)), 19,
       kMsg19},
      {"config_value_a_path", 0, kRun, nullptr,
       frame(R"({"outbounds":[{"tag":"a_path","type":"direct"}]})"), 0, "", Starts::kCheckAndRun},
      {"config_value_ech", 0, kRun, nullptr,
       frame(R"({"outbounds":[{"tag":"ech","type":"direct"}]})"), 0, "", Starts::kCheckAndRun},
      // 19: a rule set the caller cannot read is not read for it.
      {"rule_set_of_the_caller", kOwnerUid, kRun, rule_set_file(kOwnerUid, 0600),
       frame(smart_split_json()), 0, "", Starts::kCheckAndRun},
      {"rule_set_only_root_reads_run_by_root", 0, kRun, rule_set_file(0, 0600),
       frame(smart_split_json()), 0, "", Starts::kCheckAndRun},
      {"rule_set_only_root_reads", kOwnerUid, kRun, rule_set_file(0, 0600),
       frame(smart_split_json()), 19, kMsg19},
      {"rule_set_linked_to_a_root_file", kOwnerUid, kRun,
       rule_set_entry([](const fs::path& path) {
         fs::create_symlink("/Library/Application Support/MIVRA/owner-uid", path);
       }),
       frame(smart_split_json()), 19, kMsg19},
      {"rule_set_missing", kOwnerUid, kRun, nullptr, frame(smart_split_json()), 19, kMsg19},
      {"rule_set_a_fifo", kOwnerUid, kRun,
       rule_set_entry([](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }),
       frame(smart_split_json()), 19, kMsg19},
      {"rule_set_a_directory", kOwnerUid, kRun,
       rule_set_entry([](const fs::path& path) { fs::create_directory(path); }),
       frame(smart_split_json()), 19, kMsg19},
      // 20
      {"cannot_become_root", kOwnerUid, kRun, nullptr, frame(kGoodJson), 20, "", Starts::kNothing,
       Launch::without_setgid_capability()},
      // 21
      {"runtime_group_writable", 0, kRun,
       [runtime](Installation& i) {
         fs::create_directory(i.root() / runtime);
         chmod((i.root() / runtime).c_str(), 0770);
       },
       frame(kGoodJson), 21, kMsg21},
      {"runtime_symlink", kOwnerUid, kRun,
       [](Installation& i) {
         fs::create_directory(i.root() / "elsewhere");
         chmod((i.root() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink("../../../elsewhere", i.install("runtime"));
       },
       frame(kGoodJson), 21, kMsg21},
      {"runtime_owned_by_user", 0, kRun,
       [runtime](Installation& i) {
         fs::create_directory(i.root() / runtime);
         ASSERT_EQ(chown((i.root() / runtime).c_str(), kOwnerUid, kOwnerUid), 0);
       },
       frame(kGoodJson), 21, kMsg21},
      {"runtime_is_a_file", 0, kRun,
       [](Installation& i) { write_text(i.install("runtime"), "x", 0600); }, frame(kGoodJson), 21,
       kMsg21},
      // 22
      {"config_path_taken_by_directory", 0, kRun,
       [](Installation& i) { fs::create_directories(i.config_file() / "keep"); },
       frame(kGoodJson), 22, ""},
      // 23
      {"config_write_fails", 0, kRun, nullptr, frame(kGoodJson), 23, "", Starts::kNothing,
       Launch::file_size_limited(8)},
      // 24
      {"check_process_not_created", 0, kRun, nullptr, frame(kGoodJson), 24, "", Starts::kNothing,
       Launch::failing_fork(1)},
      // 25
      {"check_rejects_config", kOwnerUid, kRun, nullptr,
       frame(R"({"route":{"final":"fake-check-fail"}})"), 25, kCheckRejection, Starts::kCheck},
      // 26
      {"core_process_not_created", 0, kRun, nullptr, frame(kGoodJson), 26, "", Starts::kCheck,
       Launch::failing_fork(2)},
      // sing-box ending by itself while the input is open
      {"core_exits_3", kOwnerUid, kRun, nullptr, frame(R"({"route":{"final":"fake-exit-3"}})"),
       3, "", Starts::kCheckAndRun},
      {"core_killed_by_signal", 0, kRun, nullptr,
       frame(R"({"route":{"final":"fake-kill-self"}})"), 1, "", Starts::kCheckAndRun},
      // 0: input ended while sing-box ran
      {"run_as_root", 0, kRun, nullptr, frame(kGoodJson), 0, "", Starts::kCheckAndRun},
      {"run_as_owner", kOwnerUid, kRun, nullptr, frame(kGoodJson), 0, "", Starts::kCheckAndRun},
      {"run_over_a_socket", kOwnerUid, kRun, nullptr, frame(kGoodJson), 0, "",
       Starts::kCheckAndRun, Launch::with_input(Input::kSocket)},
  };
  // 19: what the client never sends.
  for (const tun_helper_test::AttackerConfig& attack : tun_helper_test::attacker_configs()) {
    cases.push_back({attack.name, kOwnerUid, kRun, nullptr, frame(attack.text), 19, kMsg19});
  }
  return cases;
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ExitCodes : public HelperChroot, public testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodes, ReachesItsCodeAndMessage) {
  const ExitCase& c = GetParam();
  Installation& installation = *installation_;
  if (c.prepare) c.prepare(installation);
  if (HasFatalFailure()) return;

  Launch launch = c.faults;
  launch.uid = c.caller;
  launch.args = c.args;
  RunningHelper helper(installation, launch);
  ASSERT_EQ(helper.launch_error(), "");
  helper.write_input(c.input);
  // When sing-box is to run, the input stays open until it is ready (or the
  // helper ends), so a core that ends by itself is seen before the end of input.
  if (c.starts == Starts::kCheckAndRun) helper.wait_core_ready();
  helper.close_input();
  ASSERT_TRUE(helper.wait_exit());

  EXPECT_EQ(helper.exit_code(), c.code);
  EXPECT_EQ(helper.error_output(), c.message);
  EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(installation.config_file())))
      << "connection.json left behind";
  EXPECT_FALSE(fs::exists(fs::symlink_status(installation.install("runtime/geosite-cn.srs"))))
      << "rule set copy left behind";

  const std::string log = installation.core_log();
  const bool checked = log.find("[check]") != std::string::npos;
  const bool ran = log.find("[run]") != std::string::npos;
  EXPECT_EQ(checked, c.starts != Starts::kNothing) << log;
  EXPECT_EQ(ran, c.starts == Starts::kCheckAndRun) << log;
}

INSTANTIATE_TEST_SUITE_P(Helper, ExitCodes, testing::ValuesIn(exit_cases()),
                         [](const testing::TestParamInfo<ExitCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// The client's own configurations through the real helper.

// The largest configuration the builder makes (the largest downloaded block
// list among it), shaped and framed by the launcher, runs unchanged.
TEST_F(HelperChroot, RunsTheLargestConfigurationTheClientBuilds) {
  Installation& installation = *installation_;
  const fs::path home = installation.root() / "Users/someone";
  auto built = tun_helper_test::LargestConfig(home).build();
  ASSERT_TRUE(built.ok()) << built.error();
  // The helper sees the data directory without the chroot's prefix.
  mivra::Json& rule_set = built.value()["route"]["rule_set"][0];
  const std::string outside = rule_set["path"];
  rule_set["path"] = outside.substr(installation.root().string().size());
  const std::string sent = mivra::helper_frame(tun_helper_test::as_sent(built.value()));
  EXPECT_GT(sent.size(), size_t{524288} * 5);

  RunningHelper helper(installation, Launch(kOwnerUid, {"--run-stdin"}));
  ASSERT_EQ(helper.launch_error(), "");
  helper.write_input(sent);
  ASSERT_TRUE(helper.wait_core_ready()) << helper.error_output();
  const std::string copy_path = "/Library/Application Support/MIVRA/runtime/geosite-cn.srs";
  std::string expected = sent.substr(4);
  const std::string data_path = rule_set["path"].get<std::string>();
  expected.replace(expected.find(data_path), data_path.size(), copy_path);
  EXPECT_EQ(read_text(installation.config_file()), expected);
  helper.close_input();
  ASSERT_TRUE(helper.wait_exit());
  EXPECT_EQ(helper.exit_code(), 0);
  EXPECT_EQ(helper.error_output(), "");
}

// sing-box reads a root-owned copy of the caller's rule set, made with the
// caller's rights, and the copy goes when sing-box does.
TEST_F(HelperChroot, HandsSingBoxACopyOfTheCallersRuleSet) {
  Installation& installation = *installation_;
  rule_set_file(kOwnerUid, 0600)(installation);
  RunningHelper helper(installation, Launch(kOwnerUid, {"--run-stdin"}));
  ASSERT_EQ(helper.launch_error(), "");
  helper.write_input(frame(smart_split_json()));
  ASSERT_TRUE(helper.wait_core_ready()) << helper.error_output();

  const std::string copy_path = "/Library/Application Support/MIVRA/runtime/geosite-cn.srs";
  std::string expected = smart_split_json();
  expected.replace(expected.find(kRuleSetInChroot), kRuleSetInChroot.size(), copy_path);
  EXPECT_EQ(read_text(installation.config_file()), expected);
  const fs::path copy = installation.install("runtime/geosite-cn.srs");
  EXPECT_EQ(read_text(copy), kRuleSetBytes);
  struct stat st;
  ASSERT_EQ(lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  helper.close_input();
  ASSERT_TRUE(helper.wait_exit());
  EXPECT_EQ(helper.exit_code(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
}

// A helper that refuses before it has read its frame leaves the client's write
// with a broken pipe; the start reports the helper's own line instead, marked
// so that the connect falls back to proxy mode. Here the installation passes
// "--verify" but the run comes from a user that "owner-uid" does not name.
TEST_F(HelperChroot, AStartRefusedBeforeItsFrameReportsTheHelpersLine) {
  Installation& installation = *installation_;
  const fs::path client = installation.top() / "client";
  const fs::path site = installation.top() / "site";
  fs::create_directories(client / "data");
  fs::create_directories(site);
  const fs::path helper = site / "mivra-tun-helper";
  write_text(helper,
             "#!/bin/sh\n"
             "user=" +
                 std::to_string(kOwnerUid) +
                 "\n"
                 "[ \"$1\" = --verify ] || user=" +
                 std::to_string(kStrangerUid) +
                 "\n"
                 "exec /usr/sbin/chroot --userspec=$user:$user '" +
                 installation.root().string() + "' '" + kHelperInChroot + "' \"$@\"\n",
             04755);
  const fs::path checking_core = client / "sing-box";
  write_text(checking_core, "#!/bin/sh\nexit 0\n", 0755);

  auto built = tun_helper_test::LargestConfig(client).build();
  ASSERT_TRUE(built.ok()) << built.error();
  mivra::testing::FakeAppContext app(client / "data", client / "resources");
  // The system proxy and scutil are never asked for in TUN mode; a runner without answers stands.
  mivra::testing::ScriptedCommandRunner no_system_tools;
  mivra::EngineSettings settings(no_system_tools,
                                 mivra::TunHelperSite{site, mivra::system_command_runner()});
  settings.connectivity_check_urls = {"http://127.0.0.1:9/generate_204"};
  mivra::DesktopStateInner state;

  auto started =
      mivra::start_core_in_mode_from_dir(&app, client / "data", built.value(), checking_core, state,
                                         0, mivra::TunnelMode::kTun, settings);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "PRIVILEGE_REQUIRED: mivra-tun-helper: unauthorized caller UID " +
                                 std::to_string(kStrangerUid));
  EXPECT_FALSE(state.helper_stdin.with([](auto& input) { return input.has_value(); }));
  EXPECT_FALSE(fs::exists(client / "data/connection.json"));
}

#ifdef MIVRA_REAL_SING_BOX
// With the real sing-box installed. A v2ray-plugin "cert" option would make root sing-box read a
// root-only file as a certificate and print it in its check error, on the caller's output; the
// helper refuses the frame, so nothing of the file reaches the caller.
class RealCoreChroot : public HelperChroot {};

TEST_F(RealCoreChroot, ARootOnlyFileNamedByAPluginOptionNeverReachesTheCaller) {
  Installation& installation = *installation_;
  installation.set_core(read_text(MIVRA_REAL_SING_BOX));
  const std::string secret = "root-only-secret-8e1b7a";
  fs::create_directories(installation.root() / "etc");
  write_text(installation.root() / "etc/secret", secret + "\n", 0600);
  auto config_naming = [](const std::string& file) {
    return tun_helper_test::config_with_outbound(tun_helper_test::shadowsocks_outbound_with(
        {{"plugin", "v2ray-plugin"}, {"plugin_opts", "tls;host=a.example;cert=" + file}}));
  };

  // Root sing-box itself, given the option, prints the file.
  const fs::path config_file = installation.top() / "check.json";
  write_text(config_file, config_naming((installation.root() / "etc/secret").string()), 0600);
  const mivra::Status leaked = mivra::check_config(MIVRA_REAL_SING_BOX, config_file);
  ASSERT_FALSE(leaked.ok());
  EXPECT_NE(leaked.error().find(secret), std::string::npos) << leaked.error();

  // The caller, through the helper, gets the refusal and nothing else.
  RunningHelper helper(installation, Launch(kOwnerUid, {"--run-stdin"}));
  ASSERT_EQ(helper.launch_error(), "");
  helper.write_input(frame(config_naming("/etc/secret")));
  helper.close_input();
  ASSERT_TRUE(helper.wait_exit());
  EXPECT_EQ(helper.exit_code(), 19);
  EXPECT_EQ(helper.error_output(), kMsg19);
  EXPECT_EQ(read_text(installation.top() / "stdout"), "");
}

// The processes whose program is that file.
std::vector<pid_t> processes_running(const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == program) found.push_back(std::stoi(name));
  }
  return found;
}

// Whether the process listens on 127.0.0.1 at the port, as its network namespace shows.
bool listens_on_loopback(pid_t pid, uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X 00000000:0000 0A", port);
  return read_text("/proc/" + std::to_string(pid) + "/net/tcp").find(local) != std::string::npos;
}

bool bring_loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  return up;
}

// How the caller of a running tunnel goes away.
enum class CallerGoes {
  kTerminalHangsUp,        // the terminal it was started from is closed
  kSessionLeaderExits,     // the shell that leads its terminal session exits
  kExitsHoldingTheWriter,  // it gave the writing side of the helper's input to the helper as fd 3
};

const char* name_of(CallerGoes goes) {
  switch (goes) {
    case CallerGoes::kTerminalHangsUp: return "TerminalHangsUp";
    case CallerGoes::kSessionLeaderExits: return "SessionLeaderExits";
    case CallerGoes::kExitsHoldingTheWriter: return "ExitsHoldingTheWriter";
  }
  return "";
}
void PrintTo(CallerGoes goes, std::ostream* out) { *out << name_of(goes); }

// A terminal session made for the test, as a desktop user's would be: its leader (in a network
// namespace of its own, inside the installation's chroot, as the owner) starts the caller in the
// foreground, and the caller starts the helper with a pipe on its input, writes the frame and
// stays. Whatever the caller or the leader starts runs in the session's process group.
class CallerSession {
 public:
  CallerSession(const Installation& installation, CallerGoes goes, const std::string& frame)
      : goes_(goes) {
    terminal_ = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    char terminal_name[64] = "";
    int go[2];
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0 ||
        ptsname_r(terminal_, terminal_name, sizeof terminal_name) != 0 ||
        pipe2(go, O_CLOEXEC) != 0) {
      throw std::runtime_error("terminal or pipe failed");
    }
    StartSteps steps;
    const int out = open_output(installation, "stdout");
    const int err = open_output(installation, "stderr");
    std::string arg0 = "mivra-tun-helper", arg1 = "--run-stdin";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    char* envp[] = {nullptr};
    const std::string root = installation.root().string();

    leader_ = fork();
    if (leader_ < 0) throw std::runtime_error("fork failed");
    if (leader_ == 0) {
      auto fail = [&steps](int step) { steps.fail(step); };
      // Only the test holds the terminal's master side, so closing it hangs the terminal up.
      close(terminal_);
      close(go[1]);
      if (unshare(CLONE_NEWNET) != 0 || !bring_loopback_up()) fail(1);
      if (setsid() < 0 || open(terminal_name, O_RDWR | O_CLOEXEC) < 0) fail(2);
      if (chroot(root.c_str()) != 0 || chdir("/") != 0) fail(3);
      if (setgroups(0, nullptr) != 0 || setgid(kOwnerUid) != 0 || setuid(kOwnerUid) != 0) fail(4);
      int input[2];
      if (pipe2(input, O_CLOEXEC) != 0) fail(5);
      const pid_t caller = fork();
      if (caller < 0) fail(6);
      if (caller == 0) {
        const pid_t helper = fork();
        if (helper < 0) fail(7);
        if (helper == 0) {
          if (dup2(input[0], 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) fail(8);
          if (goes == CallerGoes::kExitsHoldingTheWriter && dup2(input[1], 3) < 0) fail(9);
          execve(kHelperInChroot, argv, envp);
          fail(10);
        }
        close(input[0]);
        for (size_t at = 0; at < frame.size();) {
          const ssize_t n = write(input[1], frame.data() + at, frame.size() - at);
          if (n <= 0) fail(11);
          at += static_cast<size_t>(n);
        }
        steps.done();
        if (goes == CallerGoes::kExitsHoldingTheWriter) wait_until_closed(go[0]);
        if (goes == CallerGoes::kExitsHoldingTheWriter) _exit(0);
        for (;;) pause();
      }
      close(input[0]);
      close(input[1]);
      steps.done();
      if (goes == CallerGoes::kSessionLeaderExits) wait_until_closed(go[0]);
      if (goes == CallerGoes::kSessionLeaderExits) _exit(0);
      for (;;) pause();
    }
    close(go[0]);
    close(out);
    close(err);
    go_ = go[1];
    launch_error_ = steps.outcome("the caller's session");
  }

  ~CallerSession() {
    close_if_open(terminal_);
    close_if_open(go_);
    kill(-leader_, SIGKILL);
    int status;
    waitpid(leader_, &status, 0);
  }

  const std::string& launch_error() const { return launch_error_; }

  void make_the_caller_go() {
    if (goes_ == CallerGoes::kTerminalHangsUp) {
      close_if_open(terminal_);
    } else {
      close_if_open(go_);
    }
  }

 private:
  static void wait_until_closed(int fd) {
    char byte;
    while (read(fd, &byte, 1) != 0) {
    }
  }
  static void close_if_open(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  CallerGoes goes_;
  int terminal_ = -1;  // the terminal's master side
  int go_ = -1;        // closing it makes the leader or the caller exit
  pid_t leader_ = -1;
  std::string launch_error_;
};

// The client's TUN-mode configuration for the real core: a TUN inbound that takes the routes
// over, and the probe port on loopback.
const std::string& tunnel_json() {
  static const std::string text =
      mivra::to_compact(tun_helper_test::as_sent(tun_helper_test::golden("adblock-off")));
  return text;
}

class RealCoreChrootCallers : public RealCoreChroot,
                              public testing::WithParamInterface<CallerGoes> {
 protected:
  ~RealCoreChrootCallers() override {
    // Nothing a failed case left running as root outlives it.
    for (const char* program : {"sing-box", "mivra-tun-helper"}) {
      for (const pid_t pid : processes_running(installation_->install(program))) {
        kill(pid, SIGKILL);
      }
    }
  }
};

// However the caller goes, root sing-box and the runtime files go within a second.
TEST_P(RealCoreChrootCallers, TheRootCoreEndsWithItsCaller) {
  if (!fs::exists("/dev/net/tun")) SKIP_OR_FAIL_ROOT_TEST("no /dev/net/tun on this machine");
  Installation& installation = *installation_;
  installation.set_core(read_text(MIVRA_REAL_SING_BOX));
  fs::create_directories(installation.root() / "dev/net");
  ASSERT_EQ(mknod((installation.root() / "dev/net/tun").c_str(), S_IFCHR | 0600, makedev(10, 200)),
            0);
  const fs::path core = installation.install("sing-box");
  const fs::path helper = installation.install("mivra-tun-helper");

  CallerSession session(installation, GetParam(), frame(tunnel_json()));
  ASSERT_EQ(session.launch_error(), "");
  const bool tunnel_up = holds_within(20s, [&] {
    for (const pid_t pid : processes_running(core)) {
      if (listens_on_loopback(pid, tun_helper_test::kProbePort)) return true;
    }
    return false;
  });
  ASSERT_TRUE(tunnel_up) << read_text(installation.top() / "stderr")
                         << read_text(installation.top() / "stdout");
  ASSERT_TRUE(fs::exists(installation.config_file()));

  session.make_the_caller_go();
  const bool gone = holds_within(1s, [&] {
    return processes_running(core).empty() && processes_running(helper).empty() &&
           !fs::exists(fs::symlink_status(installation.config_file()));
  });
  EXPECT_TRUE(gone) << "core running: " << !processes_running(core).empty()
                    << ", helper running: " << !processes_running(helper).empty()
                    << ", connection.json left: " << fs::exists(installation.config_file()) << "\n"
                    << read_text(installation.top() / "stderr");
}

INSTANTIATE_TEST_SUITE_P(Helper, RealCoreChrootCallers,
                         testing::Values(CallerGoes::kTerminalHangsUp,
                                         CallerGoes::kSessionLeaderExits,
                                         CallerGoes::kExitsHoldingTheWriter),
                         [](const testing::TestParamInfo<CallerGoes>& info) {
                           return std::string(name_of(info.param));
                         });
#endif

// ---------------------------------------------------------------------------
// Running sing-box and stopping it at the end of input.

// The pid the stand-in core reported when it became ready.
pid_t ready_core_pid(const Installation& installation) {
  const std::string log = installation.core_log();
  const size_t at = log.find("ready pid=");
  return at == std::string::npos ? -1 : std::stoi(log.substr(at + 10));
}

bool runtime_files_gone(const Installation& installation) {
  return !fs::exists(fs::symlink_status(installation.config_file())) &&
         !fs::exists(fs::symlink_status(installation.install("runtime/geosite-cn.srs")));
}

class Supervision : public HelperChroot, public testing::WithParamInterface<uid_t> {
 protected:
  pid_t core_pid() const { return ready_core_pid(*installation_); }
  // A helper of the test's caller running the stand-in core.
  std::unique_ptr<RunningHelper> start_tunnel() {
    fs::remove(installation_->root() / "core.log");
    auto helper =
        std::make_unique<RunningHelper>(*installation_, Launch(GetParam(), {"--run-stdin"}));
    EXPECT_EQ(helper->launch_error(), "");
    helper->write_input(frame(kGoodJson));
    EXPECT_TRUE(helper->wait_core_ready()) << installation_->core_log() << helper->error_output();
    return helper;
  }
};

TEST_P(Supervision, RunsCoreAsRootAndStopsItWithSigtermWhenInputEnds) {
  Installation& installation = *installation_;
  // A caller that also hands over the writing side of the input: the helper keeps none of it.
  Launch launch(GetParam(), {"--run-stdin"});
  launch.input_writer_as_fd3 = true;
  RunningHelper helper(installation, launch);
  ASSERT_EQ(helper.launch_error(), "");
  helper.write_input(frame(kGoodJson));
  ASSERT_TRUE(helper.wait_core_ready()) << installation.core_log() << helper.error_output();

  // The configuration sing-box runs: root-owned, 0600, the frame's bytes.
  struct stat config;
  ASSERT_EQ(lstat(installation.config_file().c_str(), &config), 0);
  EXPECT_TRUE(S_ISREG(config.st_mode));
  EXPECT_EQ(config.st_mode & 07777, 0600u);
  EXPECT_EQ(config.st_uid, 0u);
  EXPECT_EQ(read_text(installation.config_file()), kGoodJson);
  struct stat runtime;
  ASSERT_EQ(lstat(installation.install("runtime").c_str(), &runtime), 0);
  EXPECT_EQ(runtime.st_mode & 07777, 0700u);
  EXPECT_EQ(runtime.st_uid, 0u);

  // Both starts: fixed arguments, real root identity, a session of their own, a parent-death
  // signal, no inherited descriptor beyond the standard three, default signal settings, clean
  // environment.
  const std::string common =
      std::string(" [-c] [") + kConfigInChroot +
      "] uid=0 euid=0 gid=0 egid=0 cwd=/Library/Application Support/MIVRA/runtime"
      " stdin=" +
      (installation.has_dev_null() ? "null" : "other") +
      " session=own pdeathsig=15 fds= ignored= blocked="
      " env=PATH=/usr/bin:/bin:/usr/sbin:/sbin;HOME=/var/root;\n";
  const std::string log = installation.core_log();
  EXPECT_EQ(log.substr(0, log.find("ready")),
            "start [sing-box] [check]" + common + "start [sing-box] [run]" + common);

  // Bytes after the frame are read and dropped; sing-box keeps running.
  helper.write_input("more bytes after the frame");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(helper.running());
  EXPECT_EQ(installation.core_log().find("SIGTERM"), std::string::npos);

  const pid_t core = core_pid();
  helper.close_input();
  ASSERT_TRUE(helper.wait_exit());
  EXPECT_EQ(helper.exit_code(), 0);
  EXPECT_EQ(helper.error_output(), "");
  EXPECT_NE(installation.core_log().find("\nSIGTERM\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(installation.config_file())));
  EXPECT_EQ(kill(core, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_P(Supervision, KillsCoreThatIgnoresSigterm) {
  Installation& installation = *installation_;
  RunningHelper helper(installation, Launch(GetParam(), {"--run-stdin"}));
  ASSERT_EQ(helper.launch_error(), "");
  helper.write_input(frame(R"({"route":{"final":"fake-ignore-term"}})"));
  ASSERT_TRUE(helper.wait_core_ready()) << installation.core_log() << helper.error_output();
  const pid_t core = core_pid();

  const auto closed = Clock::now();
  helper.close_input();
  ASSERT_TRUE(helper.wait_exit());
  const auto took = Clock::now() - closed;

  EXPECT_EQ(helper.exit_code(), 0);
  EXPECT_NE(installation.core_log().find("\nSIGTERM\n"), std::string::npos);
  // The whole grace after SIGTERM, then SIGKILL.
  const std::chrono::milliseconds grace(tun_helper::kCoreStopGraceMs);
  EXPECT_GE(took, grace - 20ms);
  EXPECT_LT(took, grace + 2500ms);
  EXPECT_FALSE(fs::exists(fs::symlink_status(installation.config_file())));
  EXPECT_EQ(kill(core, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The client waits out the whole grace the helper gives sing-box, and the helper's noticing.
TEST(StopTimings, TheClientWaitsOutTheGraceTheHelperGivesItsCore) {
  using mivra::core_timing::kHelperCoreStopGrace;
  using mivra::core_timing::kHelperStopWait;
  EXPECT_EQ(kHelperCoreStopGrace, std::chrono::milliseconds(tun_helper::kCoreStopGraceMs));
  EXPECT_GE(kHelperStopWait - kHelperCoreStopGrace,
            std::chrono::milliseconds(tun_helper::kSupervisionTickMs));
}

// Hang-up and job control from a terminal leave the tunnel to its input.
TEST_P(Supervision, TheTerminalsSignalsLeaveTheTunnelRunning) {
  std::unique_ptr<RunningHelper> helper = start_tunnel();
  for (const int signal : {SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU})
    ASSERT_EQ(kill(helper->pid(), signal), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(helper->running());
  EXPECT_EQ(installation_->core_log().find("SIGTERM"), std::string::npos);
  helper->close_input();
  ASSERT_TRUE(helper->wait_exit());
  EXPECT_EQ(helper->exit_code(), 0);
}

// A request to end stops sing-box and removes the runtime files as the end of input does.
TEST_P(Supervision, ARequestToEndStopsTheCoreAndRemovesTheRuntimeFiles) {
  for (const int signal : {SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    std::unique_ptr<RunningHelper> helper = start_tunnel();
    const pid_t core = core_pid();
    ASSERT_EQ(kill(helper->pid(), signal), 0);
    ASSERT_TRUE(helper->wait_exit());
    EXPECT_EQ(helper->exit_code(), 0);
    EXPECT_NE(installation_->core_log().find("\nSIGTERM\n"), std::string::npos);
    EXPECT_TRUE(runtime_files_gone(*installation_));
    EXPECT_FALSE(process_runs(core));
  }
}

// A helper killed outright takes sing-box with it through its parent-death signal.
TEST_P(Supervision, AKilledHelperTakesTheCoreWithIt) {
  std::unique_ptr<RunningHelper> helper = start_tunnel();
  const pid_t core = core_pid();
  ASSERT_EQ(kill(helper->pid(), SIGKILL), 0);
  ASSERT_TRUE(helper->wait_exit());
  EXPECT_TRUE(holds_within(1s, [core] { return !process_runs(core); }));
  EXPECT_NE(installation_->core_log().find("\nSIGTERM\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Helper, Supervision, testing::Values(uid_t{0}, kOwnerUid),
                         [](const testing::TestParamInfo<uid_t>& info) {
                           return info.param == 0 ? std::string("Root") : std::string("Owner");
                         });

// The inputs the helper accepts, and how their caller goes: it closes its side, after it has
// put that side, as a descriptor, into the helper's own input (where a read releases it) or not.
enum class LastWords { kNone, kOrdinary, kUrgent };

struct LeavingCase {
  std::string name;
  Input input;
  LastWords last_words;
};

void PrintTo(const LeavingCase& c, std::ostream* out) { *out << c.name; }

class CallerLeaves : public HelperChroot, public testing::WithParamInterface<LeavingCase> {};

// sing-box, the helper and the runtime files are gone within a second of the caller.
TEST_P(CallerLeaves, TheCoreEndsWithinASecond) {
  const LeavingCase& c = GetParam();
  Installation& installation = *installation_;
  Launch launch(kOwnerUid, kRun);
  launch.input = c.input;
  RunningHelper helper(installation, launch);
  ASSERT_EQ(helper.launch_error(), "");
  helper.write_input(frame(kGoodJson));
  ASSERT_TRUE(helper.wait_core_ready()) << installation.core_log() << helper.error_output();
  const pid_t core = ready_core_pid(installation);
  ASSERT_GT(core, 0);

  if (c.last_words != LastWords::kNone &&
      !helper.queue_writer_in_input(c.last_words == LastWords::kUrgent)) {
    if (errno == EOPNOTSUPP) GTEST_SKIP() << "this kernel sends no urgent data on local sockets";
    FAIL() << std::strerror(errno);
  }
  helper.close_input();
  EXPECT_TRUE(holds_within(
      1s,
      [&] { return !helper.running() && !process_runs(core) && runtime_files_gone(installation); }))
      << "helper running: " << helper.running() << ", core running: " << process_runs(core);
  ASSERT_TRUE(helper.wait_exit());
  EXPECT_EQ(helper.exit_code(), 0);
  EXPECT_EQ(helper.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Helper, CallerLeaves,
    testing::Values(LeavingCase{"Pipe", Input::kPipe, LastWords::kNone},
                    LeavingCase{"SocketPair", Input::kSocket, LastWords::kNone},
                    LeavingCase{"SocketPairPassedIntoItself", Input::kSocket, LastWords::kOrdinary},
                    LeavingCase{"SocketPairPassedIntoItselfAsUrgentData", Input::kSocket,
                                LastWords::kUrgent}),
    [](const testing::TestParamInfo<LeavingCase>& info) { return info.param.name; });

}  // namespace
