// The checks on the bytes the components move, for the fuzz targets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fuzz {

// True when `played` is, block by block and in order, a leading part of
// each block (the whole block, a part cut by a reset, or nothing): no byte
// repeated, reordered or made up.
bool PlayedInOrder(const std::string& played, const std::vector<std::string>& blocks);

// Where `size` bytes at `data` first occur in `input` at or after `from`;
// npos when they do not.
std::size_t FindFrom(const std::string& input, std::size_t from, const char* data, std::size_t size);

}  // namespace fuzz
