#pragma once
// Edits a known-good fixture text in one place, for tables of "what if this one spot were wrong".

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace mivra::testing {

// `text` with the first occurrence of `from` replaced by `to`; a missing `from` fails the test.
inline std::string replace_once(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks: " << from;
  if (at == std::string::npos) return out;
  return out.replace(at, from.size(), to);
}

}  // namespace mivra::testing
