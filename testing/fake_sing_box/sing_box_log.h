#pragma once
// Log lines in sing-box's own format, so that code reading a core's log meets the real shape:
//   INFO[0012] [3735928559 5ms] outbound/socks[proxy]: outbound connection to example.com:443
// The number in brackets after the level is whole seconds since start (four digits at least);
// connection lines carry the connection id and its age. With colour on, the level and the id are
// wrapped in ANSI escapes, as sing-box writes them to its standard error or output whether that is
// a terminal or not (only "--disable-color" or a log file turn them off).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mivra::testing::fake_sing_box {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal };

struct LogOptions {
  Level level = Level::kInfo;
  bool disabled = false;
  bool full_timestamp = false;  // "-0700 2006-01-02 15:04:05 INFO message"
  bool color = false;
};

// Reads the configuration's "log" block (level, disabled, timestamp); colour is `color` (the
// control file and "--disable-color" decide it) unless "output" names a file.
LogOptions log_options_from_config(const nlohmann::json& config, bool color);

struct ConnectionId {
  std::uint32_t id = 0;
  std::chrono::steady_clock::time_point created;
};
ConnectionId new_connection_id();

// sing-box's duration form: "5ms", "1.25s", "2m3s".
std::string format_duration(std::chrono::nanoseconds duration);

class Logger {
 public:
  Logger(LogOptions options, std::FILE* out, std::chrono::steady_clock::time_point base);

  void log(Level level, std::string_view message);
  void log(Level level, const ConnectionId& connection, std::string_view message);
  // Fatal lines are written even when logging is disabled or filtered, as sing-box does at start.
  void fatal(std::string_view message);
  void set_options(LogOptions options);

  // The formatted line without its newline.
  std::string format(Level level, const ConnectionId* connection, std::string_view message,
                     std::chrono::steady_clock::time_point now) const;

 private:
  void write(Level level, const ConnectionId* connection, std::string_view message, bool force);

  std::mutex mutex_;
  LogOptions options_;
  std::FILE* out_;
  std::chrono::steady_clock::time_point base_;
};

}  // namespace mivra::testing::fake_sing_box
