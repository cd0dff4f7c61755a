// The soak's samples of the running core and what they say: the growth of
// its resident size, threads and open descriptors after the warm-up, as a
// least-squares slope per hour, against the bounds a run must keep.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace dvrtest {

struct Sample {
    double seconds;  // since the load began
    long rssKiB;
    long threads;
    long descriptors;
};

// Caches, pools and the allocator's own growth settle in the first minutes;
// what grows after that grows for ever.
inline double WarmUpSeconds(double runSeconds) { return std::clamp(runSeconds / 4, 30.0, 300.0); }

// A leak of one 48-byte buffer per queued event would add some 50 MiB an
// hour at this load; a tenth of that fails the run, and so does a thread or
// a descriptor left behind once an hour. A short run cannot tell such small
// slopes from the allocator's steps, so it may also rise by a tolerance over
// the span it measured (which a long run's slope bound covers).
struct Bound {
    double perHour;
    double tolerance;
};
constexpr Bound kRssBound{5 * 1024, 1024};  // KiB
constexpr Bound kThreadBound{1, 1};
constexpr Bound kDescriptorBound{1, 1};

struct Growth {
    double first = 0, last = 0, minimum = 0, maximum = 0;
    double slopePerHour = 0;  // of the windows' minima
    double allowedPerHour = 0;
};

struct Figures {
    int samples = 0;  // after the warm-up
    int windows = 0;
    double warmUpSeconds = 0, spanSeconds = 0;
    Growth rssKiB, threads, descriptors;
};

// The samples after the warm-up go into windows of equal length, at least
// 30 s each and at most 12 of them; the least-squares slope is fitted to
// each window's smallest value, so that a thread or a descriptor caught in
// passing (a save of core.xml, say) is no growth, and what stays behind is.
template <typename Value>
Growth GrowthOf(const std::vector<Sample>& samples, int windows, Value value, Bound bound)
{
    Growth growth;
    if (samples.empty() || windows < 1)
        return growth;
    growth.first = growth.minimum = growth.maximum = value(samples.front());
    growth.last = value(samples.back());
    const double start = samples.front().seconds, span = samples.back().seconds - start;
    std::vector<double> minima(windows, 1e300);
    for (const Sample& s : samples) {
        growth.minimum = std::min(growth.minimum, value(s));
        growth.maximum = std::max(growth.maximum, value(s));
        const int window = span > 0 ? std::min(windows - 1, static_cast<int>((s.seconds - start) / span * windows)) : 0;
        minima[window] = std::min(minima[window], value(s));
    }
    double meanT = 0, meanV = 0;
    int used = 0;
    for (int w = 0; w < windows; ++w) {
        if (minima[w] > 1e299)
            continue;
        meanT += (w + 0.5) * span / windows;
        meanV += minima[w];
        ++used;
    }
    meanT /= used;
    meanV /= used;
    double covariance = 0, variance = 0;
    for (int w = 0; w < windows; ++w) {
        if (minima[w] > 1e299)
            continue;
        const double t = (w + 0.5) * span / windows;
        covariance += (t - meanT) * (minima[w] - meanV);
        variance += (t - meanT) * (t - meanT);
    }
    growth.slopePerHour = variance > 0 ? covariance / variance * 3600 : 0;
    growth.allowedPerHour = span > 0 ? std::max(bound.perHour, bound.tolerance / (span / 3600)) : bound.perHour;
    return growth;
}

inline Figures SummariseSamples(const std::vector<Sample>& all, double warmUpSeconds)
{
    std::vector<Sample> after;
    for (const Sample& s : all)
        if (s.seconds >= warmUpSeconds)
            after.push_back(s);
    Figures figures;
    figures.samples = static_cast<int>(after.size());
    figures.warmUpSeconds = warmUpSeconds;
    figures.spanSeconds = after.empty() ? 0 : after.back().seconds - after.front().seconds;
    figures.windows = std::clamp(static_cast<int>(figures.spanSeconds / 30), 1, 12);
    const int w = figures.windows;
    figures.rssKiB = GrowthOf(after, w, [](const Sample& s) { return double(s.rssKiB); }, kRssBound);
    figures.threads = GrowthOf(after, w, [](const Sample& s) { return double(s.threads); }, kThreadBound);
    figures.descriptors = GrowthOf(after, w, [](const Sample& s) { return double(s.descriptors); }, kDescriptorBound);
    return figures;
}

inline std::string FormatGrowth(const char* what, const Growth& g)
{
    char line[256];
    std::snprintf(line, sizeof line, "soak: %s after warm-up: first %.0f, last %.0f, min %.0f, max %.0f, "
                  "slope %+.2f per hour (allowed %.2f)\n", what, g.first, g.last, g.minimum, g.maximum,
                  g.slopePerHour, g.allowedPerHour);
    return line;
}

inline std::string FormatReport(double runSeconds, const Figures& f)
{
    char head[200];
    std::snprintf(head, sizeof head, "soak: %.0f s of load, warm-up %.0f s, %d samples over %.0f s after it "
                  "in %d windows\n", runSeconds, f.warmUpSeconds, f.samples, f.spanSeconds, f.windows);
    return head + FormatGrowth("resident KiB", f.rssKiB) + FormatGrowth("threads", f.threads) +
           FormatGrowth("descriptors", f.descriptors);
}

// One message per figure above its bound; too few samples is a failure too.
inline std::vector<std::string> GrowthFailures(const Figures& f)
{
    std::vector<std::string> failures;
    if (f.samples < 10)
        failures.push_back("only " + std::to_string(f.samples) + " samples after the warm-up");
    const auto check = [&](const char* what, const Growth& g) {
        if (g.slopePerHour > g.allowedPerHour)
            failures.push_back(std::string(what) + " grows by " + std::to_string(g.slopePerHour) +
                               " per hour, above the " + std::to_string(g.allowedPerHour) + " allowed");
    };
    check("resident size (KiB)", f.rssKiB);
    check("thread count", f.threads);
    check("descriptor count", f.descriptors);
    return failures;
}

}  // namespace dvrtest
