#include "base/process.h"
#include "base/files.h"
#include "base/unique_fd.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/os_error.h"

extern char** environ;

namespace mivra {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{last_os_error_text()};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ExitStatus decode_wait_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// waitpid without the EINTR noise; nothing when `block` is false and the child still runs.
Result<std::optional<ExitStatus>> reap(pid_t pid, bool block) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return std::optional<ExitStatus>(decode_wait_status(status));
    if (r == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return Error{last_os_error_text()};
  }
}

// RAII holders for the posix_spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

bool is_file_kind(const OutputTarget& t) {
  return t.kind == OutputTarget::Kind::kAppendToFile || t.kind == OutputTarget::Kind::kTruncateFile;
}

Result<UniqueFd> open_output_file(const OutputTarget& target) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
              (target.kind == OutputTarget::Kind::kAppendToFile ? O_APPEND : O_TRUNC);
  int fd = ::open(target.file.c_str(), flags, kPrivateFileMode);
  if (fd < 0) return Error{last_os_error_text()};
  return UniqueFd(fd);
}

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// ---- PipeWriter ----

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PipeWriter::~PipeWriter() { close(); }

Status PipeWriter::write_all(std::string_view bytes) {
  if (fd_ < 0) return Error{os_error_text(EBADF)};
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{last_os_error_text()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::success();
}

void PipeWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- Capture: one thread drains both output pipes, so neither can fill up and stall the child.

struct Child::Capture {
  UniqueFd out;
  UniqueFd err;
  std::string out_text;
  std::string err_text;
  std::thread reader;

  void start() {
    reader = std::thread([this] { drain(); });
  }
  void join() {
    if (reader.joinable()) reader.join();
  }
  ~Capture() { join(); }

 private:
  void drain() {
    char buffer[65536];
    for (;;) {
      pollfd fds[2];
      std::string* sinks[2];
      UniqueFd* owners[2];
      nfds_t n = 0;
      for (auto [fd, sink] : {std::pair{&out, &out_text}, std::pair{&err, &err_text}}) {
        if (fd->get() < 0) continue;
        fds[n] = {fd->get(), POLLIN, 0};
        sinks[n] = sink;
        owners[n] = fd;
        ++n;
      }
      if (n == 0) return;
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          owners[i]->reset();
        }
      }
    }
  }
};

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      capture_(std::move(other.capture_)) {
  other.status_.reset();
  other.stdin_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child previous(std::move(*this));  // its destructor ends the child this one held
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    capture_ = std::move(other.capture_);
  }
  return *this;
}

Child::~Child() {
  stdin_.reset();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)reap(pid_, true);
  }
  capture_.reset();
}

std::optional<PipeWriter> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return Error{os_error_text(ECHILD)};
  auto r = reap(pid_, false);
  if (!r.ok()) return r;
  if (r.value()) {
    status_ = r.value();
    if (capture_) capture_->join();
  }
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Error{os_error_text(ECHILD)};
  auto r = reap(pid_, true);
  if (!r.ok()) return Error{r.error()};
  status_ = *r.value();
  if (capture_) capture_->join();
  return *status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  // Polling keeps this free of SIGCHLD handlers, which would belong to the whole process.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = try_wait();
    if (!r.ok() || r.value()) return r;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void Child::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

ExitStatus Child::terminate(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGTERM);
  auto r = wait_for(grace);
  if (r.ok() && r.value()) return *r.value();
  kill();
  auto w = wait();
  return w.ok() ? w.value() : ExitStatus{};
}

const std::string& Child::captured_stdout() const {
  static const std::string empty;
  return capture_ ? capture_->out_text : empty;
}

const std::string& Child::captured_stderr() const {
  static const std::string empty;
  return capture_ ? capture_->err_text : empty;
}

namespace {

// What the child gets, prepared in the parent: its three standard descriptors (each
// close-on-exec here, made inheritable by the dup2 onto 0, 1 or 2), its working directory and
// its argument vector.
struct ChildPlan {
  std::array<int, 3> stdio{};
  const char* working_dir = nullptr;
  const char* program = nullptr;
  char* const* argv = nullptr;
};

// glibc's posix_spawn reports a failed chdir or exec in the child as its return value (it waits
// on a close-on-exec channel until the exec happened), so a missing program is an error here
// rather than an exit status.
Result<pid_t> posix_spawn_child(const ChildPlan& plan) {
  FileActions fa;
  SpawnAttr sa;
  // The child starts with an empty signal mask and default dispositions, whatever this process
  // (which ignores SIGPIPE) or the spawning thread had set.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  for (int target = 0; target < 3; ++target)
    posix_spawn_file_actions_adddup2(&fa.actions, plan.stdio[target], target);
  if (plan.working_dir) posix_spawn_file_actions_addchdir_np(&fa.actions, plan.working_dir);
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan.program, &fa.actions, &sa.attr, plan.argv, environ);
  if (rc != 0) return Error{os_error_text(rc)};
  return pid;
}

// The forked child's side: async-signal-safe calls only. On any failure the errno goes to
// `report` and the child exits; a successful exec closes `report` (close-on-exec).
[[noreturn]] void exec_forked_child(const ChildPlan& plan, pid_t parent, int report) {
  auto fail = [report]() {
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    (void)::sigaction(signal_number, &default_action, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  // The parent may have ended before the signal was armed: the child was then re-parented.
  if (::getppid() != parent) ::_exit(127);
  for (int target = 0; target < 3; ++target) {
    // A descriptor already in its place only loses its close-on-exec flag.
    const int placed = plan.stdio[target] == target ? ::fcntl(target, F_SETFD, 0)
                                                    : ::dup2(plan.stdio[target], target);
    if (placed < 0) fail();
  }
  if (plan.working_dir && ::chdir(plan.working_dir) != 0) fail();
  // Everything past the standard three closes at the exec, the report channel included.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, environ);
  fail();
}

Result<pid_t> fork_child(const ChildPlan& plan) {
  auto report = make_pipe();
  if (!report.ok()) return Error{report.error()};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Error{last_os_error_text()};
  if (pid == 0) exec_forked_child(plan, parent, report.value().write.get());
  report.value().write.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report.value().read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;  // the exec closed the channel
  (void)reap(pid, true);
  return Error{os_error_text(got == sizeof child_error ? child_error : EIO)};
}

// Runs jobs one at a time on a thread that lives as long as the process, with every signal
// blocked. Linux sends a child's parent-death signal when the thread that forked it ends, not
// the process, and the threads that start cores come and go; so those children are forked here.
class LastingThread {
 public:
  static LastingThread& instance() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static LastingThread* const lasting = new LastingThread();
    return *lasting;
  }

  template <class Job>
  auto run(Job job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  LastingThread() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

Result<UniqueFd> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Error{last_os_error_text()};
  return UniqueFd(fd);
}

}  // namespace

Result<Child> spawn(const LaunchOptions& options) {
  // A child's input pipe can outlive the child (a helper that exits before reading its frame, a
  // tool that stops reading): the write must fail with EPIPE, never kill this process.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, ignore_sigpipe);

  // Descriptors the child gets; the parent's copies close when these go out of scope.
  UniqueFd stdin_child, stdin_parent;
  if (options.stdin_mode == StdinMode::kPipe) {
    auto p = make_pipe();
    if (!p.ok()) return Error{p.error()};
    stdin_child = std::move(p.value().read);
    stdin_parent = std::move(p.value().write);
  } else {
    auto null_input = open_null(O_RDONLY);
    if (!null_input.ok()) return Error{null_input.error()};
    stdin_child = std::move(null_input.value());
  }

  UniqueFd out_child, out_parent, err_child, err_parent;
  auto route = [&](const OutputTarget& target, UniqueFd& child_end,
                   UniqueFd& parent_end) -> Status {
    Result<UniqueFd> opened = Error{""};
    switch (target.kind) {
      case OutputTarget::Kind::kNull: opened = open_null(O_WRONLY); break;
      case OutputTarget::Kind::kCapture: {
        auto p = make_pipe();
        if (!p.ok()) return Error{p.error()};
        parent_end = std::move(p.value().read);
        opened = std::move(p.value().write);
        break;
      }
      case OutputTarget::Kind::kAppendToFile:
      case OutputTarget::Kind::kTruncateFile: opened = open_output_file(target); break;
    }
    if (!opened.ok()) return Error{opened.error()};
    child_end = std::move(opened.value());
    return Status::success();
  };

  if (Status s = route(options.stdout_target, out_child, out_parent); !s.ok())
    return Error{s.error()};
  // One open file description for both when they name one file, so their writes interleave
  // instead of overwriting.
  const bool shared_file = is_file_kind(options.stdout_target) &&
                           is_file_kind(options.stderr_target) &&
                           options.stdout_target.file == options.stderr_target.file;
  if (!shared_file) {
    if (Status s = route(options.stderr_target, err_child, err_parent); !s.ok())
      return Error{s.error()};
  }

  std::vector<std::string> arg_storage;
  arg_storage.reserve(options.args.size() + 1);
  arg_storage.push_back(options.program.string());
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildPlan plan;
  plan.stdio = {stdin_child.get(), out_child.get(),
                shared_file ? out_child.get() : err_child.get()};
  plan.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
  plan.program = options.program.c_str();
  plan.argv = argv.data();
  Result<pid_t> started = options.die_with_parent
                              ? LastingThread::instance().run([&plan] { return fork_child(plan); })
                              : posix_spawn_child(plan);
  if (!started.ok()) return Error{started.error()};

  Child child;
  child.pid_ = started.value();
  if (stdin_parent.get() >= 0) child.stdin_.emplace(stdin_parent.release());
  if (out_parent.get() >= 0 || err_parent.get() >= 0) {
    child.capture_ = std::make_unique<Child::Capture>();
    child.capture_->out = std::move(out_parent);
    child.capture_->err = std::move(err_parent);
    child.capture_->start();
  }
  return child;
}

Result<std::vector<std::string>> process_command_line(pid_t pid) {
  auto text = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!text.ok()) {
    if (!fs::exists(fs::path("/proc") / std::to_string(pid))) return std::vector<std::string>{};
    return Error{text.error()};
  }
  std::vector<std::string> args;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

namespace {

// Waits up to `grace` for the process to stop running `command_line`.
bool process_gone(pid_t pid, const std::vector<std::string>& command_line,
                  std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto running = process_command_line(pid);
    if (running.ok() && running.value() != command_line) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool stop_process_with_command_line(pid_t pid, const std::vector<std::string>& command_line,
                                    std::chrono::milliseconds grace) {
  if (pid <= 0 || command_line.empty()) return true;
  if (process_gone(pid, command_line, std::chrono::milliseconds(0))) return true;
  ::kill(pid, SIGTERM);
  if (process_gone(pid, command_line, grace)) return true;
  ::kill(pid, SIGKILL);
  return process_gone(pid, command_line, grace);
}

// ---- ProcessCommandRunner ----

Result<CommandOutput> ProcessCommandRunner::run(const CommandRequest& request) {
  LaunchOptions options;
  options.program = request.program;
  options.args = request.args;
  options.stdin_mode = request.stdin_bytes ? StdinMode::kPipe : StdinMode::kNull;
  options.stdout_target = OutputTarget::capture();
  options.stderr_target = OutputTarget::capture();

  // Declared before the child: should we return early, the child is killed first, which ends a
  // feeder stuck on a full pipe with EPIPE before the feeder is joined.
  std::jthread feeder;
  auto spawned = spawn(options);
  if (!spawned.ok()) return Error{spawned.error()};
  Child& child = spawned.value();

  if (request.stdin_bytes) {
    // A child that stops reading early is not an error of the run; its answer says what happened.
    feeder = std::jthread(
        [writer = std::move(*child.take_stdin()), bytes = *request.stdin_bytes]() mutable {
          (void)writer.write_all(bytes);
          writer.close();
        });
  }

  CommandOutput output;
  if (request.timeout) {
    auto r = child.wait_for(*request.timeout);
    if (!r.ok()) return Error{r.error()};
    if (!r.value()) {
      child.kill();
      output.timed_out = true;
    }
  }
  auto status = child.wait();
  if (!status.ok()) return Error{status.error()};
  if (feeder.joinable()) feeder.join();
  output.status = status.value();
  output.stdout_text = child.captured_stdout();
  output.stderr_text = child.captured_stderr();
  return output;
}

CommandRunner& system_command_runner() {
  static ProcessCommandRunner runner;
  return runner;
}

}  // namespace mivra
