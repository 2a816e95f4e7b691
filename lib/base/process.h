#pragma once
// Child processes: started with posix_spawn by absolute path with an argument vector (never a
// shell), every descriptor O_CLOEXEC, every other descriptor closed in the child. A CLOEXEC pipe
// reports the child's exec errno, so a failed start is an error of `spawn`, not an exit status.
// A child that must not outlive this process is forked instead (posix_spawn cannot arm the
// parent-death signal) with the same descriptors, signal state and working directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/result.h"

namespace mivra {

namespace fs = std::filesystem;

// How a child's standard input is fed.
enum class StdinMode {
  kNull,  // /dev/null
  kPipe,  // a pipe whose write end the parent keeps (`Child::take_stdin`)
};

// Where a child's standard output / error go.
struct OutputTarget {
  enum class Kind { kNull, kCapture, kAppendToFile, kTruncateFile };
  Kind kind = Kind::kNull;
  fs::path file;  // for the file kinds; a file created for it is readable by this user only

  static OutputTarget null() { return {}; }
  static OutputTarget capture() { return {Kind::kCapture, {}}; }
  static OutputTarget append_to(fs::path f) { return {Kind::kAppendToFile, std::move(f)}; }
  static OutputTarget truncate_to(fs::path f) { return {Kind::kTruncateFile, std::move(f)}; }
};

struct LaunchOptions {
  fs::path program;               // absolute path
  std::vector<std::string> args;  // without argv[0]; argv[0] is the program path
  std::optional<fs::path> working_dir;
  StdinMode stdin_mode = StdinMode::kNull;
  OutputTarget stdout_target;
  OutputTarget stderr_target;  // may name the same file as stdout: both then share one descriptor
  // SIGKILL to the child when this process ends, however it ends (a crash included).
  bool die_with_parent = false;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // exit code when it exited
  std::optional<int> signal;  // signal number when it was killed
  bool success() const { return code && *code == 0; }
};

// A write end of a pipe; closing it (or destroying it) ends the child's input.
class PipeWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  PipeWriter(PipeWriter&& other) noexcept;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter();

  Status write_all(std::string_view bytes);  // EPIPE is an error, never a signal
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A running child. Move-only; the destructor kills (SIGKILL) and reaps a child still running.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The write end of the input pipe (StdinMode::kPipe), once.
  std::optional<PipeWriter> take_stdin();

  // Non-blocking: the exit status when the child has ended (and reaps it), else nothing.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // Waits up to `timeout`; nothing when still running.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL (ignored when it already ended).
  void kill();
  // SIGTERM, wait up to `grace`, then SIGKILL; reaps.
  ExitStatus terminate(std::chrono::milliseconds grace);

  // Captured output (OutputTarget::capture), read concurrently so a full pipe never blocks the
  // child. Valid after wait() has returned.
  const std::string& captured_stdout() const;
  const std::string& captured_stderr() const;

 private:
  friend Result<Child> spawn(const LaunchOptions& options);
  struct Capture;
  Child() = default;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::optional<PipeWriter> stdin_;
  std::unique_ptr<Capture> capture_;
};

// Starts a child. Errors are OS error texts (the exec errno of the child included).
Result<Child> spawn(const LaunchOptions& options);

// The argument vector of a running process (argv[0] first); an error when it cannot be read.
// A process that has ended (a zombie included) answers an empty list.
Result<std::vector<std::string>> process_command_line(pid_t pid);

// Ends a process this one did not start, but only while its argument vector is exactly
// `command_line`: SIGTERM, up to `grace` for it to go, then SIGKILL and up to `grace` again.
// True when no process with that pid and argument vector remains.
bool stop_process_with_command_line(pid_t pid, const std::vector<std::string>& command_line,
                                    std::chrono::milliseconds grace);

// Output of a command run to completion.
struct CommandOutput {
  ExitStatus status;
  bool timed_out = false;   // killed after CommandRequest::timeout
  std::string stdout_text;  // raw bytes
  std::string stderr_text;  // raw bytes
};

struct CommandRequest {
  fs::path program;  // absolute path
  std::vector<std::string> args;
  std::optional<std::string> stdin_bytes;  // fed on a pipe, then closed; /dev/null when absent
  std::optional<std::chrono::milliseconds> timeout;  // kill and report a timeout when exceeded
};

// The seam through which the core runs every outside tool (networksetup, security, scutil, ...).
// Production: `ProcessCommandRunner`; tests: testing/ScriptedCommandRunner.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // A start failure is an error text; any end of a started child (a timeout kill included) is
  // an answer.
  virtual Result<CommandOutput> run(const CommandRequest& request) = 0;
};

class ProcessCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const CommandRequest& request) override;
};

// The process-wide production runner.
CommandRunner& system_command_runner();

// Sets SIGPIPE to ignored for the whole process, so a write to a closed pipe or socket is an
// EPIPE error instead of death. Called once at start by every executable; children get the
// default disposition back.
void ignore_sigpipe();

}  // namespace mivra
