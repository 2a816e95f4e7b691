#pragma once
// The stand-in's control file: what a test tells the fake sing-box to do. Its path comes from the
// environment variable FAKE_SING_BOX_CONTROL; without it the stand-in checks and runs normally.
//
// {
//   "check": {"exit_code": 1, "stderr": "text",        // `check` fails this way instead of
//   validating
//             "when_config_contains": "marker"},      // only for a configuration file holding this
//             text
//   "run": {
//     "listen_delay_ms": 0,       // pause before the inbounds listen
//     "never_listen": false,      // keep running without ever listening
//     "ignore_sigterm": false,    // log SIGTERM and keep running (SIGKILL still works)
//     "tun": "fail" | "start",    // a TUN inbound fails like an unprivileged core (default) or
//     starts "exit": {"after_ms": 0, "code": 1, "signal": 0, "stderr": "text"}
//                                 // after_ms 0: exit before listening; otherwise that long after
//                                 // start; a non-zero signal ends the process by that signal
//   },
//   "runs": [null, {"exit": {"after_ms": 0}}],  // the n-th `run` (counted from 0 per control file)
//                               // takes entry n instead of "run"; null or past the end: "run"
//   "hosts": {"node-a.test": "127.0.0.1"},   // test names and the loopback address they stand for
//   "speak_as": {"vless": "socks"},          // outbound tag or type -> "socks" | "http" | "direct"
//   "process_name": "curl",                  // the local process behind every connection
//                                            // (process_name rules match it; none: they never do)
//   "log": {"stream": "stderr" | "stdout", "color": true,  // colour as sing-box does by default
//           "other_hosts": ["b.test"]},  // after each connection, one routed through the proxy
//                                        // outbound to each of these hosts is logged as well
//   "record_dir": "/tmp/dir"                 // one JSON record per invocation
// }
//
// A record is a file "<20-digit wall-clock ns>-<pid>.json" holding {"argv", "cwd", "pid", "config"}
// (config: the parsed configuration file, or null). It is written once the stand-in handles
// SIGTERM itself, so a test that waits for it can signal without racing process start-up.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace mivra::testing::fake_sing_box {

inline constexpr const char* kControlEnv = "FAKE_SING_BOX_CONTROL";

struct Exit {
  int after_ms = 0;
  int code = 1;
  int signal = 0;
  std::string stderr_text;
};

struct Control {
  std::optional<Exit> check_failure;                // after_ms unused
  std::optional<std::string> check_failure_marker;  // fail only a configuration holding it
  int listen_delay_ms = 0;
  bool never_listen = false;
  bool ignore_sigterm = false;
  bool tun_starts = false;
  std::optional<Exit> run_exit;
  std::map<std::string, std::string> hosts;
  std::map<std::string, std::string> speak_as;
  std::string process_name;  // empty: no process is known
  bool log_to_stdout = false;
  bool log_color = true;
  std::vector<std::string> log_other_hosts;
  std::vector<nlohmann::json> run_outcomes;  // "runs"
  std::optional<std::string> record_dir;
};

Result<Control> parse_control(const nlohmann::json& document);
// Reads the file named by kControlEnv; defaults when the variable is unset or empty.
Result<Control> load_control_from_environment();

// The control of the `run` numbered `run_number`: its "runs" entry in place of "run" when there is
// one.
Result<Control> control_for_run(Control control, std::size_t run_number);
// Claims the next `run` number of the control file named by kControlEnv (0 without one), counted
// in a file beside it so that every process of one test sees one sequence.
std::size_t claim_run_number();

}  // namespace mivra::testing::fake_sing_box
