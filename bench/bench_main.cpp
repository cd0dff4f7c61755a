// The main of every benchmark program: Google Benchmark's console output,
// plus one tab-separated line per run appended to the file named by
// DVR_BENCH_TSV (name, nanoseconds per iteration, items per second, user
// counters), from which tools/run-benchmarks.sh builds its table. The exit
// status is non-zero when a benchmark reported an error, so that a path
// that hangs or refuses its events fails the smoke run like a crash does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

double NanosecondsPerUnit(benchmark::TimeUnit unit)
{
    switch (unit) {
    case benchmark::kSecond: return 1e9;
    case benchmark::kMillisecond: return 1e6;
    case benchmark::kMicrosecond: return 1e3;
    default: return 1.0;
    }
}

class TsvReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that logs of the script stay plain.
    explicit TsvReporter(const char* path)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
    {
        if (path != nullptr && *path != '\0')
            tsv_.open(path, std::ios::app);
    }
    bool failed() const { return failed_; }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                failed_ = true;
            else if (tsv_.is_open() && IsFigure(run))
                WriteLine(run);
        }
    }

private:
    // The run itself, or with repetitions the median of them, which a
    // passing disturbance on a shared machine moves least.
    static bool IsFigure(const Run& run)
    {
        if (run.repetitions <= 1)
            return run.run_type == Run::RT_Iteration;
        return run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    }

    void WriteLine(const Run& run)
    {
        tsv_ << run.run_name.str() << '\t' << run.GetAdjustedRealTime() * NanosecondsPerUnit(run.time_unit);
        std::map<std::string, double> counters;
        for (const auto& [name, counter] : run.counters)
            counters[name] = counter.value;
        for (const auto& [name, value] : counters)
            tsv_ << '\t' << name << '=' << value;
        tsv_ << '\n';
        tsv_.flush();
    }

    std::ofstream tsv_;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    TsvReporter reporter(std::getenv("DVR_BENCH_TSV"));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
