#pragma once
// A console reporter that also keeps what each benchmark took, so that a
// program can print ratios between its benchmarks after the usual report.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Prints as usual and keeps each benchmark's CPU time for the ratios (CPU
// time, because other work on the machine inflates wall time unevenly). With
// --benchmark_repetitions the means are compared.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred) m_Times[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // The CPU time of benchmark `name` (its mean when repeated); 0 when it did not run.
    double Time(const std::string& name) const {
        for (const std::string& key : {name + "_mean", name}) {
            const auto found = m_Times.find(key);
            if (found != m_Times.end()) return found->second;
        }
        return 0;
    }

private:
    std::map<std::string, double> m_Times;
};
