#include "testing/fake_sing_box/sing_box_log.h"

#include <ctime>
#include <random>

namespace mivra::testing::fake_sing_box {
namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
  }
  return "INFO";
}

const char* level_color(Level level) {
  switch (level) {
    case Level::kTrace:
    case Level::kDebug: return "\x1b[37m";
    case Level::kInfo: return "\x1b[36m";
    case Level::kWarn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// sing-box picks a 256-colour palette entry from the id's low byte, flipping dark ones to the
// light side so that ids stay readable on dark terminals.
int id_color(std::uint32_t id) {
  unsigned color = static_cast<std::uint8_t>(id) % 215;
  unsigned row = color / 36, column = color % 36;
  float r = static_cast<float>(row * 51), g = static_cast<float>(column / 6 * 51),
        b = static_cast<float>((column % 6) * 51);
  if (0.2126f * r + 0.7152f * g + 0.0722f * b < 60) {
    row = 5 - row;
    column = 35 - column;
    color = row * 36 + column;
  }
  return static_cast<int>(color + 16);
}

}  // namespace

LogOptions log_options_from_config(const nlohmann::json& config, bool color) {
  LogOptions options;
  options.color = color;
  auto log = config.find("log");
  if (log == config.end() || !log->is_object()) return options;
  if (auto it = log->find("disabled"); it != log->end() && it->is_boolean())
    options.disabled = it->get<bool>();
  // A log file gets plain lines.
  if (auto it = log->find("output"); it != log->end() && it->is_string()) {
    const auto& output = it->get_ref<const std::string&>();
    if (!output.empty() && output != "stderr" && output != "stdout") options.color = false;
  }
  if (auto it = log->find("timestamp"); it != log->end() && it->is_boolean()) {
    options.full_timestamp = it->get<bool>();
  }
  if (auto it = log->find("level"); it != log->end() && it->is_string()) {
    const auto& name = it->get_ref<const std::string&>();
    if (name == "trace")
      options.level = Level::kTrace;
    else if (name == "debug")
      options.level = Level::kDebug;
    else if (name == "warn")
      options.level = Level::kWarn;
    else if (name == "error")
      options.level = Level::kError;
    else if (name == "fatal" || name == "panic")
      options.level = Level::kFatal;
  }
  return options;
}

ConnectionId new_connection_id() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return {static_cast<std::uint32_t>(generator()), std::chrono::steady_clock::now()};
}

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  if (d < minutes(1)) {
    double s = std::chrono::duration<double>(d).count();
    return std::to_string(static_cast<long long>(s)) + "." +
           std::to_string(static_cast<long long>(s * 100) % 100) + "s";
  }
  auto total = duration_cast<seconds>(d).count();
  return std::to_string(total / 60) + "m" + std::to_string(total % 60) + "s";
}

Logger::Logger(LogOptions options, std::FILE* out, std::chrono::steady_clock::time_point base)
    : options_(options), out_(out), base_(base) {}

void Logger::set_options(LogOptions options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

std::string Logger::format(Level level, const ConnectionId* connection, std::string_view message,
                           std::chrono::steady_clock::time_point now) const {
  std::string level_text = level_name(level);
  if (options_.color) level_text = level_color(level) + level_text + "\x1b[0m";
  std::string body;
  if (connection) {
    std::string id = std::to_string(connection->id);
    if (options_.color)
      id = "\x1b[38;5;" + std::to_string(id_color(connection->id)) + "m" + id + "\x1b[0m";
    body = "[" + id + " " + format_duration(now - connection->created) + "] ";
  }
  body.append(message);
  if (options_.full_timestamp) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%z %Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + " " + level_text + " " + body;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - base_).count();
  std::string counter = std::to_string(secs);
  if (counter.size() < 4) counter.insert(0, 4 - counter.size(), '0');
  return level_text + "[" + counter + "] " + body;
}

void Logger::write(Level level, const ConnectionId* connection, std::string_view message,
                   bool force) {
  std::lock_guard lock(mutex_);
  if (!force && (options_.disabled || level < options_.level)) return;
  std::string line = format(level, connection, message, std::chrono::steady_clock::now());
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void Logger::log(Level level, std::string_view message) { write(level, nullptr, message, false); }
void Logger::log(Level level, const ConnectionId& connection, std::string_view message) {
  write(level, &connection, message, false);
}
void Logger::fatal(std::string_view message) { write(Level::kFatal, nullptr, message, true); }

}  // namespace mivra::testing::fake_sing_box
