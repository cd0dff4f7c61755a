// The order in which plugins are closed and unloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The subscription mask that a plugin fills with its close-order key, not
// with event categories: larger keys close (and unload) first.
constexpr int kCloseOrderMaskIndex = 5;

// Indexes of `keys` by descending key (unsigned); equal keys keep their
// list order.
std::vector<size_t> DescendingKeyOrder(const std::vector<uint32_t>& keys);
