// Latencies of one run, recorded from any number of threads without a lock
// or an allocation (the room is made before the run), then sorted for
// their quantiles.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace e2e {

class Samples {
public:
    // Makes room for `expected` samples and forgets the earlier ones.
    void Reset(int64_t expected)
    {
        values_.assign(size_t(std::max<int64_t>(expected, 1)), 0);
        next_.store(0);
    }
    // Returns the number of samples recorded so far, this one included.
    int64_t Record(int64_t nanoseconds)
    {
        const int64_t at = next_.fetch_add(1);
        if (at < int64_t(values_.size()))
            values_[size_t(at)] = nanoseconds;
        return at + 1;
    }
    int64_t Count() const { return std::min<int64_t>(next_.load(), int64_t(values_.size())); }
    // Sorts what was recorded; call once every sample is in.
    void Finish() { std::sort(values_.begin(), values_.begin() + Count()); }
    int64_t Quantile(double quantile) const
    {
        const int64_t count = Count();
        if (count == 0)
            return 0;
        return values_[size_t(std::min<int64_t>(count - 1, int64_t(quantile * double(count))))];
    }
    int64_t Max() const { return Count() > 0 ? values_[size_t(Count() - 1)] : 0; }

private:
    std::vector<int64_t> values_;
    std::atomic<int64_t> next_{0};
};

}  // namespace e2e
