#include "base/process.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  int fd = ::open(target.file.c_str(), flags, 0644);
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

Result<Child> spawn(const LaunchOptions& options) {
  // A child's input pipe can outlive the child (a helper that exits before reading its frame, a
  // tool that stops reading): the write must fail with EPIPE, never kill this process.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, ignore_sigpipe);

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

  // Descriptors the child gets; the parent's copies close when these go out of scope.
  UniqueFd stdin_child, stdin_parent;
  if (options.stdin_mode == StdinMode::kPipe) {
    auto p = make_pipe();
    if (!p.ok()) return Error{p.error()};
    stdin_child = std::move(p.value().read);
    stdin_parent = std::move(p.value().write);
    posix_spawn_file_actions_adddup2(&fa.actions, stdin_child.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  UniqueFd out_child, out_parent, err_child, err_parent;
  auto route = [&](const OutputTarget& target, int target_fd, UniqueFd& child_end,
                   UniqueFd& parent_end) -> Status {
    switch (target.kind) {
      case OutputTarget::Kind::kNull:
        posix_spawn_file_actions_addopen(&fa.actions, target_fd, "/dev/null", O_WRONLY, 0);
        return Status::success();
      case OutputTarget::Kind::kCapture: {
        auto p = make_pipe();
        if (!p.ok()) return Error{p.error()};
        child_end = std::move(p.value().write);
        parent_end = std::move(p.value().read);
        break;
      }
      case OutputTarget::Kind::kAppendToFile:
      case OutputTarget::Kind::kTruncateFile: {
        auto f = open_output_file(target);
        if (!f.ok()) return Error{f.error()};
        child_end = std::move(f.value());
        break;
      }
    }
    posix_spawn_file_actions_adddup2(&fa.actions, child_end.get(), target_fd);
    return Status::success();
  };

  if (Status s = route(options.stdout_target, STDOUT_FILENO, out_child, out_parent); !s.ok())
    return Error{s.error()};
  if (is_file_kind(options.stdout_target) && is_file_kind(options.stderr_target) &&
      options.stdout_target.file == options.stderr_target.file) {
    // One open file description for both, so their writes interleave instead of overwriting.
    posix_spawn_file_actions_adddup2(&fa.actions, out_child.get(), STDERR_FILENO);
  } else if (Status s = route(options.stderr_target, STDERR_FILENO, err_child, err_parent);
             !s.ok()) {
    return Error{s.error()};
  }

  if (options.working_dir)
    posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir->c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);

  std::vector<std::string> arg_storage;
  arg_storage.reserve(options.args.size() + 1);
  arg_storage.push_back(options.program.string());
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // glibc's posix_spawn reports a failed chdir or exec in the child as its return value (it
  // waits on a close-on-exec channel until the exec happened), so a missing program is an
  // error here rather than an exit status.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &fa.actions, &sa.attr, argv.data(),
                         environ);
  if (rc != 0) return Error{os_error_text(rc)};

  Child child;
  child.pid_ = pid;
  if (stdin_parent.get() >= 0) child.stdin_.emplace(stdin_parent.release());
  if (out_parent.get() >= 0 || err_parent.get() >= 0) {
    child.capture_ = std::make_unique<Child::Capture>();
    child.capture_->out = std::move(out_parent);
    child.capture_->err = std::move(err_parent);
    child.capture_->start();
  }
  return child;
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
    feeder = std::jthread([writer = std::move(*child.take_stdin()),
                           bytes = *request.stdin_bytes]() mutable {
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
