#include "played_order.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fuzz {

bool PlayedInOrder(const std::string& played, const std::vector<std::string>& blocks) {
  // Blocks that begin with each byte value, in order: where a cut may jump to.
  std::array<std::vector<int>, 256> startingWith;
  for (int b = 0; b < static_cast<int>(blocks.size()); ++b)
    if (!blocks[b].empty()) startingWith[static_cast<unsigned char>(blocks[b][0])].push_back(b);

  // Every reading of the bytes so far: (block, bytes of it taken). Block -1
  // is the start, before any block.
  using State = std::pair<int, std::size_t>;
  std::vector<State> states{{-1, 0}}, next;
  for (const char x : played) {
    next.clear();
    int earliest = static_cast<int>(blocks.size());
    for (const auto& [b, taken] : states) {
      earliest = std::min(earliest, b);
      if (b >= 0 && taken < blocks[b].size() && blocks[b][taken] == x) next.emplace_back(b, taken + 1);
    }
    for (const int b : startingWith[static_cast<unsigned char>(x)])
      if (b > earliest) next.emplace_back(b, 1);
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    if (next.empty()) return false;
    states.swap(next);
  }
  return true;
}

std::size_t FindFrom(const std::string& input, std::size_t from, const char* data, std::size_t size) {
  if (from > input.size()) return std::string::npos;
  const auto at = std::search(input.begin() + static_cast<std::ptrdiff_t>(from), input.end(), data, data + size);
  return at == input.end() && size > 0 ? std::string::npos : static_cast<std::size_t>(at - input.begin());
}

}  // namespace fuzz
