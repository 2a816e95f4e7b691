#pragma once
// The system random source: keys, nonces and agent tokens all come from here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace mivra {

// Why random bytes could not be had. The callers word their own messages around the detail.
struct RandomSourceError {
  enum class Step { kOpen, kRead };
  Step step;
  std::string os_text;  // the operating system's description, e.g. "... (os error 2)"
};

class RandomSource {
 public:
  // `device` is "/dev/urandom" in the program; tests name a file or pipe that behaves badly.
  explicit RandomSource(std::filesystem::path device = "/dev/urandom")
      : device_(std::move(device)) {}

  // Fills `out` completely, retrying short reads and interrupted calls; a source that ends early
  // is a read failure. Never aborts.
  [[nodiscard]] std::optional<RandomSourceError> fill(std::span<std::uint8_t> out) const;

  template <std::size_t N>
  std::variant<std::array<std::uint8_t, N>, RandomSourceError> bytes() const {
    std::array<std::uint8_t, N> out{};
    if (auto failed = fill(out)) return *std::move(failed);
    return out;
  }

 private:
  std::filesystem::path device_;
};

// The process-wide reader of "/dev/urandom".
const RandomSource& system_random();

// Eight lower-case hex digits from the system random source, to keep apart ids made in the same
// second. Without random bytes, "n" and a process-wide count still keep them apart.
std::string unique_id_tail();

}  // namespace mivra
