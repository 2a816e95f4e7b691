#pragma once
// What the probes' throw-away cores share: loopback ports found or held for them, the readiness
// poll, the owner that kills such a core and deletes its files, and the status text of an answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/result.h"

namespace mivra {

namespace fs = std::filesystem;

// Binds 127.0.0.1:0 and answers the port the system chose; the listener is closed at once, so
// another process could take the port before the core binds it.
Result<std::uint16_t> find_free_port();

// A listener on 127.0.0.1 that holds its port until released, so ports reserved one after the
// other for the inbounds of one core stay distinct.
class PortReservation {
 public:
  static Result<PortReservation> reserve();
  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&& other) noexcept;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  ~PortReservation();

  std::uint16_t port() const { return port_; }
  // Closes the listener; the port is free for the core from here on.
  void release();

 private:
  PortReservation(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One readiness attempt: does anything accept on 127.0.0.1:`port` within `timeout`?
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

// How a throw-away core is watched until its first inbound answers.
struct ReadinessPoll {
  int attempts;
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds pause;
  // Treat an exit query that fails as "still running" and keep polling.
  bool ignore_failed_exit_query = false;
};

// Polls until the port answers, the core has ended, or the attempts are used up (the caller then
// goes on regardless). The error is the text of a failed exit query, unless the poll ignores it.
Status wait_for_core_port(Child& core, std::uint16_t port, const ReadinessPoll& poll);

// Creates the file or cuts it to nothing, readable by this user only; the error is the operating
// system's message.
Status truncate_file(const fs::path& path);

// Owner of a throw-away core and its files. Releasing it, explicitly or by destruction, kills the
// core, waits for it and deletes the configuration and, when named, the log, ignoring every error.
struct ProbeChildGuard {
  std::optional<Child> child;
  fs::path config_path;
  std::optional<fs::path> log_path;  // the route test keeps its log for the next look

  ProbeChildGuard(fs::path config, std::optional<fs::path> log)
      : config_path(std::move(config)), log_path(std::move(log)) {}
  ProbeChildGuard(const ProbeChildGuard&) = delete;
  ProbeChildGuard& operator=(const ProbeChildGuard&) = delete;
  ~ProbeChildGuard() { release(); }

  void release();
};

// "500 Internal Server Error": the status code and its standard reason phrase.
std::string http_status_text(long status);

}  // namespace mivra
