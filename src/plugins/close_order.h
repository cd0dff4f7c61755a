// The order in which plugins are closed and unloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Indexes of `keys` by descending key (unsigned); equal keys keep their
// list order.
std::vector<size_t> DescendingKeyOrder(const std::vector<uint32_t>& keys);
