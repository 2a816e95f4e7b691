#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

LaunchOptions shell(std::string script) {
  LaunchOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

CommandRequest shell_request(std::string script) {
  CommandRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", std::move(script)};
  return r;
}

// Both ways a child starts: posix_spawn, and the fork that arms the parent-death signal.
constexpr bool kBothStarts[] = {false, true};

LaunchOptions started_as(LaunchOptions options, bool die_with_parent) {
  options.die_with_parent = die_with_parent;
  return options;
}

// ---- start failures ----

struct SpawnFailureCase {
  std::string name;
  std::function<LaunchOptions(const TempDir&)> options;
  int expected_errno;
};

class SpawnFailure : public ::testing::TestWithParam<SpawnFailureCase> {};

TEST_P(SpawnFailure, IsAnErrorOfSpawnWithTheOsText) {
  for (bool die_with_parent : kBothStarts) {
    SCOPED_TRACE(die_with_parent);
    TempDir dir;
    auto child = spawn(started_as(GetParam().options(dir), die_with_parent));
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), os_error_text(GetParam().expected_errno));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpawnFailure,
                         ::testing::Values(SpawnFailureCase{"missing_program",
                                                            [](const TempDir& d) {
                                                              LaunchOptions o;
                                                              o.program =
                                                                  d.path() / "no-such-program";
                                                              return o;
                                                            },
                                                            ENOENT},
                                           SpawnFailureCase{"not_executable",
                                                            [](const TempDir& d) {
                                                              LaunchOptions o;
                                                              o.program = d.path() / "plain-file";
                                                              std::ofstream(o.program)
                                                                  << "#!/bin/sh\n";
                                                              return o;
                                                            },
                                                            EACCES},
                                           SpawnFailureCase{"missing_working_dir",
                                                            [](const TempDir& d) {
                                                              LaunchOptions o = shell("true");
                                                              o.working_dir = d.path() / "gone";
                                                              return o;
                                                            },
                                                            ENOENT},
                                           SpawnFailureCase{"output_file_in_missing_dir",
                                                            [](const TempDir& d) {
                                                              LaunchOptions o = shell("true");
                                                              o.stdout_target =
                                                                  OutputTarget::append_to(
                                                                      d.path() / "gone" / "log");
                                                              return o;
                                                            },
                                                            ENOENT}),
                         [](const auto& info) { return info.param.name; });

TEST(Spawn, MissingProgramTextIsTheSystemsMessage) {
  LaunchOptions o;
  o.program = "/nonexistent/mivra-test-program";
  auto child = spawn(o);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

// ---- how a child ends ----

struct EndCase {
  std::string name;
  std::string script;
  std::optional<int> code;
  std::optional<int> signal;
};

class ChildEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEnd, StatusTellsExitCodeOrSignal) {
  auto child = spawn(shell(GetParam().script));
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child.value().wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value().code, GetParam().code);
  EXPECT_EQ(status.value().signal, GetParam().signal);
  EXPECT_EQ(status.value().success(), GetParam().code == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildEnd,
    ::testing::Values(EndCase{"exit_0", "exit 0", 0, std::nullopt},
                      EndCase{"exit_3", "exit 3", 3, std::nullopt},
                      EndCase{"exit_255", "exit 255", 255, std::nullopt},
                      EndCase{"sigterm", "kill -TERM $$", std::nullopt, SIGTERM},
                      EndCase{"sigkill", "kill -KILL $$", std::nullopt, SIGKILL}),
    [](const auto& info) { return info.param.name; });

// ---- the child's environment ----

TEST(Spawn, ChildSeesOnlyTheStandardDescriptors) {
  // A descriptor the parent forgot to mark close-on-exec must not reach the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  for (bool die_with_parent : kBothStarts) {
    SCOPED_TRACE(die_with_parent);
    // The shell lists its own descriptors from a separate `ls` and holds nothing else meanwhile:
    // a pipeline would show the shell's pipe ends, and the trailing `:` keeps the shell from
    // replacing itself with `ls`, whose open directory would show.
    auto o = shell("ls /proc/$$/fd; :");
    o.stdout_target = OutputTarget::capture();
    auto child = spawn(started_as(o, die_with_parent));
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(child.value().wait().ok());
    EXPECT_EQ(child.value().captured_stdout(), "0\n1\n2\n");
  }
  ::close(leaky);
}

TEST(Spawn, ChildStartsWithDefaultSignalDispositions) {
  // This process ignores SIGPIPE; the child must not inherit that.
  for (bool die_with_parent : kBothStarts) {
    SCOPED_TRACE(die_with_parent);
    auto o = shell("grep -E '^Sig(Ign|Blk):' /proc/self/status");
    o.stdout_target = OutputTarget::capture();
    auto child = spawn(started_as(o, die_with_parent));
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(child.value().wait().ok());
    std::istringstream lines(child.value().captured_stdout());
    std::string blocked, ignored;
    lines >> blocked >> blocked >> ignored >> ignored;
    // The classic signals 1-31; glibc keeps its internal real-time signals to itself.
    EXPECT_EQ(std::stoull(blocked, nullptr, 16) & 0x7fffffffu, 0u);
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u);
  }
}

TEST(Spawn, RunsInTheWorkingDirectory) {
  TempDir dir;
  auto o = shell("pwd -P");
  o.working_dir = dir.path();
  o.stdout_target = OutputTarget::capture();
  for (bool die_with_parent : kBothStarts) {
    SCOPED_TRACE(die_with_parent);
    auto child = spawn(started_as(o, die_with_parent));
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(child.value().wait().ok());
    EXPECT_EQ(child.value().captured_stdout(), fs::canonical(dir.path()).string() + "\n");
  }
}

TEST(Spawn, ArgumentsArePassedVerbatim) {
  LaunchOptions o;
  o.program = "/usr/bin/printf";
  o.args = {"[%s]", "a b", "$HOME", "", "'\"*"};
  o.stdout_target = OutputTarget::capture();
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child.value().wait().ok());
  EXPECT_EQ(child.value().captured_stdout(), "[a b][$HOME][]['\"*]");
}

// ---- outputs ----

TEST(Spawn, LargeOutputsOnBothStreamsDoNotDeadlock) {
  // 1 MiB to stderr first, then 1 MiB to stdout: reading one stream to its end before the other
  // would leave the child stuck on a full stderr pipe.
  auto o =
      shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  o.stdout_target = OutputTarget::capture();
  o.stderr_target = OutputTarget::capture();
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child.value().wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status.value().success());
  EXPECT_EQ(child.value().captured_stdout(), std::string(1 << 20, 'o'));
  EXPECT_EQ(child.value().captured_stderr(), std::string(1 << 20, 'e'));
}

struct FileOutputCase {
  std::string name;
  OutputTarget::Kind out_kind;
  OutputTarget::Kind err_kind;
  bool same_file;
  std::string before;
  std::string out_file_after;
  std::string err_file_after;
};

class FileOutput : public ::testing::TestWithParam<FileOutputCase> {};

TEST_P(FileOutput, WritesWhereTold) {
  const auto& c = GetParam();
  TempDir dir;
  fs::path out = dir.path() / "out.log";
  fs::path err = c.same_file ? out : dir.path() / "err.log";
  std::ofstream(out) << c.before;
  if (!c.same_file) std::ofstream(err) << c.before;
  auto o = shell("echo one; echo two >&2; echo three");
  o.stdout_target = OutputTarget{c.out_kind, out};
  o.stderr_target = OutputTarget{c.err_kind, err};
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child.value().wait().ok());
  EXPECT_EQ(read_file(out), c.out_file_after);
  if (!c.same_file) {
    EXPECT_EQ(read_file(err), c.err_file_after);
  }
}

using K = OutputTarget::Kind;
INSTANTIATE_TEST_SUITE_P(
    Cases, FileOutput,
    ::testing::Values(FileOutputCase{"shared_truncate", K::kTruncateFile, K::kTruncateFile, true,
                                     "old\n", "one\ntwo\nthree\n", ""},
                      FileOutputCase{"shared_append", K::kAppendToFile, K::kAppendToFile, true,
                                     "old\n", "old\none\ntwo\nthree\n", ""},
                      FileOutputCase{"separate_append", K::kAppendToFile, K::kAppendToFile, false,
                                     "old\n", "old\none\nthree\n", "old\ntwo\n"},
                      FileOutputCase{"separate_truncate", K::kTruncateFile, K::kTruncateFile, false,
                                     "old\n", "one\nthree\n", "two\n"},
                      FileOutputCase{"stderr_to_null", K::kTruncateFile, K::kNull, false, "old\n",
                                     "one\nthree\n", "old\n"}),
    [](const auto& info) { return info.param.name; });

// ---- input ----

TEST(Spawn, StdinDefaultsToDevNull) {
  auto o = shell("wc -c");
  o.stdout_target = OutputTarget::capture();
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child.value().take_stdin().has_value());
  ASSERT_TRUE(child.value().wait().ok());
  EXPECT_EQ(child.value().captured_stdout(), "0\n");
}

TEST(Spawn, StdinPipeFeedsTheChild) {
  auto o = shell("tr a-z A-Z");
  o.stdin_mode = StdinMode::kPipe;
  o.stdout_target = OutputTarget::capture();
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  auto writer = child.value().take_stdin();
  ASSERT_TRUE(writer.has_value());
  EXPECT_FALSE(child.value().take_stdin().has_value());
  ASSERT_TRUE(writer->write_all("hello\n").ok());
  writer->close();
  ASSERT_TRUE(child.value().wait().ok());
  EXPECT_EQ(child.value().captured_stdout(), "HELLO\n");
}

TEST(PipeWriter, WriteToAChildThatEndedIsEpipeNotASignal) {
  auto o = shell("exit 0");
  o.stdin_mode = StdinMode::kPipe;
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  auto writer = child.value().take_stdin();
  ASSERT_TRUE(child.value().wait().ok());
  Status s = writer->write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), os_error_text(EPIPE));
}

// ---- waiting and stopping ----

TEST(Child, TryWaitAndWaitForSeeARunningChildThenItsEnd) {
  auto child = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child.ok());
  auto& c = child.value();
  auto now = c.try_wait();
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(now.value().has_value());
  auto later = c.wait_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later.value().has_value());
  c.kill();
  auto ended = c.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended.value().has_value());
  EXPECT_EQ(ended.value()->signal, SIGKILL);
  // The status stays available; a second kill is harmless.
  c.kill();
  auto again = c.try_wait();
  ASSERT_TRUE(again.ok() && again.value().has_value());
  EXPECT_EQ(again.value()->signal, SIGKILL);
}

struct TerminateCase {
  std::string name;
  std::string script;  // writes "ready" once its signal setup is done
  int expected_signal;
};

class Terminate : public ::testing::TestWithParam<TerminateCase> {};

TEST_P(Terminate, SigtermThenSigkillAfterGrace) {
  TempDir dir;
  fs::path marker = dir.path() / "out";
  auto o = shell(GetParam().script);
  o.stdout_target = OutputTarget::truncate_to(marker);
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  for (int i = 0; i < 1000 && read_file(marker) != "ready\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(read_file(marker), "ready\n");
  ExitStatus status = child.value().terminate(std::chrono::milliseconds(200));
  EXPECT_EQ(status.signal, GetParam().expected_signal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Terminate,
    ::testing::Values(TerminateCase{"obeys_sigterm", "echo ready; exec sleep 30", SIGTERM},
                      TerminateCase{"ignores_sigterm", "trap '' TERM; echo ready; exec sleep 30",
                                    SIGKILL}),
    [](const auto& info) { return info.param.name; });

bool runs_sleeper(pid_t pid) {
  auto args = process_command_line(pid);
  return args.ok() && args.value() == std::vector<std::string>{"/bin/sleep", "30"};
}

// A vfork parent resumes once the child's exec has replaced its memory, a moment before the new
// argument vector is in place: until then the child's command line reads empty.
bool sleeping_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!runs_sleeper(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (runs_sleeper(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Spawn, ChildThatMustDieWithItsParentEndsWhenTheParentIsKilled) {
  for (bool die_with_parent : kBothStarts) {
    SCOPED_TRACE(die_with_parent);
    TempDir dir;
    LaunchOptions o;
    o.program = MIVRA_SPAWN_PARENT_HOST;
    o.args = {die_with_parent ? "tied" : "free"};
    o.stdout_target = OutputTarget::truncate_to(dir.path() / "pid");
    auto parent = spawn(o);
    ASSERT_TRUE(parent.ok()) << parent.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(dir.path() / "pid").find('\n') == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the host never started its child";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t sleeper = std::stoi(read_file(dir.path() / "pid"));
    ASSERT_GT(sleeper, 0);
    // The thread that started it has ended; the child still runs.
    EXPECT_TRUE(sleeping_within(sleeper, std::chrono::milliseconds(2000)));

    parent.value().kill();
    ASSERT_TRUE(parent.value().wait().ok());
    EXPECT_EQ(gone_within(sleeper, std::chrono::milliseconds(2000)), die_with_parent);
    if (runs_sleeper(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

TEST(StopProcess, EndsOnlyAProcessRunningTheRecordedCommandLine) {
  LaunchOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child.value().pid();
  const std::vector<std::string> running = {"/bin/sleep", "30"};
  ASSERT_TRUE(sleeping_within(pid, std::chrono::milliseconds(2000)));

  // Another program under the recorded pid is left alone.
  EXPECT_TRUE(
      stop_process_with_command_line(pid, {"/bin/sleep", "31"}, std::chrono::milliseconds(50)));
  EXPECT_TRUE(runs_sleeper(pid));

  EXPECT_TRUE(stop_process_with_command_line(pid, running, std::chrono::milliseconds(2000)));
  auto status = child.value().wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().signal, SIGTERM);
}

TEST(Child, DestructorKillsAndReaps) {
  pid_t pid = -1;
  {
    auto child = spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child.ok());
    pid = child.value().pid();
    Child moved = std::move(child.value());
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped: the pid no longer names even a zombie of ours.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Child, MoveAssignmentEndsThePreviousChild) {
  auto first = spawn(shell("exec sleep 30"));
  auto second = spawn(shell("exit 7"));
  ASSERT_TRUE(first.ok() && second.ok());
  pid_t first_pid = first.value().pid();
  first.value() = std::move(second.value());
  errno = 0;
  EXPECT_EQ(::kill(first_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  auto status = first.value().wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().code, 7);
}

// ---- ProcessCommandRunner ----

struct RunnerCase {
  std::string name;
  CommandRequest request;
  std::optional<int> code;
  std::optional<int> signal;
  bool timed_out;
  std::string stdout_text;
  std::string stderr_text;
};

CommandRequest with(CommandRequest r, std::optional<std::string> in,
                    std::optional<std::chrono::milliseconds> timeout) {
  r.stdin_bytes = std::move(in);
  r.timeout = timeout;
  return r;
}

class Runner : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(Runner, RunsToCompletion) {
  const auto& c = GetParam();
  auto out = system_command_runner().run(c.request);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().status.code, c.code);
  EXPECT_EQ(out.value().status.signal, c.signal);
  EXPECT_EQ(out.value().timed_out, c.timed_out);
  EXPECT_EQ(out.value().stdout_text, c.stdout_text);
  EXPECT_EQ(out.value().stderr_text, c.stderr_text);
}

const std::string kMiB(1 << 20, 'z');

INSTANTIATE_TEST_SUITE_P(
    Cases, Runner,
    ::testing::Values(
        RunnerCase{"both_outputs", shell_request("printf out; printf err >&2; exit 4"), 4,
                   std::nullopt, false, "out", "err"},
        // cat answers while it is still being fed: input and output must flow together.
        RunnerCase{"large_stdin_echoed", with({"/bin/cat", {}, {}, {}}, kMiB, std::nullopt), 0,
                   std::nullopt, false, kMiB, ""},
        RunnerCase{"empty_stdin", with({"/bin/cat", {}, {}, {}}, "", std::nullopt), 0, std::nullopt,
                   false, "", ""},
        // A child that never reads its input still ends the run.
        RunnerCase{"stdin_not_read", with(shell_request("exit 0"), kMiB, std::nullopt), 0,
                   std::nullopt, false, "", ""},
        RunnerCase{"within_timeout",
                   with(shell_request("echo hi"), std::nullopt, std::chrono::seconds(30)), 0,
                   std::nullopt, false, "hi\n", ""},
        RunnerCase{"timeout_kills",
                   with(shell_request("echo started; exec sleep 30"), std::nullopt,
                        std::chrono::milliseconds(1000)),
                   std::nullopt, SIGKILL, true, "started\n", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Runner, StartFailureIsAnError) {
  ProcessCommandRunner runner;
  auto out = runner.run({"/nonexistent/mivra-tool", {"-x"}, {}, {}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace mivra
