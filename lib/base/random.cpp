#include "base/random.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace mivra {

std::optional<RandomSourceError> RandomSource::fill(std::span<std::uint8_t> out) const {
  UniqueFd fd(::open(device_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return RandomSourceError{RandomSourceError::Step::kOpen, last_os_error_text()};
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An end of data before the buffer is full counts as an I/O error of the source.
      return RandomSourceError{RandomSourceError::Step::kRead, os_error_text(n < 0 ? errno : EIO)};
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

const RandomSource& system_random() {
  static const RandomSource source;
  return source;
}

std::string unique_id_tail() {
  auto random = system_random().bytes<4>();
  if (const auto* bytes = std::get_if<std::array<std::uint8_t, 4>>(&random))
    return hex_lower(*bytes);
  static std::atomic<std::uint64_t> counter{0};
  return "n" + std::to_string(counter.fetch_add(1) + 1);
}

}  // namespace mivra
