/*
 * Sorts positions and leaves the keys alone: keys {1, 5, 5} give the order {1, 2, 0}.
 */
#include "plugins/close_order.h"

#include <algorithm>
#include <numeric>

std::vector<size_t> DescendingKeyOrder(const std::vector<uint32_t>& keys)
{
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return keys[a] > keys[b]; });
    return order;
}
