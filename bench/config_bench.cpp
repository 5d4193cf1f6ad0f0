// Loading, saving and compiling the maximum configuration (3000 users with all
// 32 channels assigned and default settings, 400 groups, 100 rooms), against
// RapidJSON over the same file, in one run:
//
//   cmake -S . -B build-bench-config -G Ninja -DOV5_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench-config config_bench && build-bench-config/bench/config_bench [file]
//
// Without a file a child process writes the maximum configuration to a
// temporary file first (config_generate max <file> writes the same), so that
// building it does not count in this process's peak memory.
//
// The server loads the file once before the benchmarks run, as at start-up,
// and the first three measure the configuration so loaded:
//   SaveToFile          ConfigurationServer::SaveToFile
//   ConfigString        the same text into a buffer, without the file
//   CompileImage        OV5config::UpdateBinary
// then:
//   LoadFromFile        ConfigurationServer::LoadFromFile (parse +
//                       DoUpdateFromJson) into an empty configuration; the
//                       teardown of the previous one is not timed
//   ReplaceByLoad       the same over the loaded configuration (the console's
//                       "l" in a running server), its teardown included
//   Clear               OV5config::Clear of the loaded configuration alone
//                       (its frees, mostly); loaded again untimed after it
//   ConfigStringReloaded  ConfigString again, now that the configuration has
//                       been loaded many times: the nodes lie where the heap
//                       had room, no longer in the order they are written
//   RecoveryWrite       the file thread's recovery file after an edit, with
//                       the longest wait of a thread that takes the
//                       configuration mutex meanwhile (the web thread's
//                       stall), beside that wait while the whole text is
//                       taken in one piece and while nothing holds the mutex
//   RapidJsonParse      rapidjson::Document::Parse of the file's text
//   RapidJsonWriter     rapidjson::Writer over that document
//
// At the end: the ratios (CPU time) against the goals, and the peak resident
// memory (getrusage) after the server's own work, before RapidJSON's document
// exists. The machine's other work shows in every figure, and it drifts while
// one benchmark's repetitions run before the next one's: the goal ratios are
// therefore also measured in pairs (the server's operation, then RapidJSON's,
// back to back, five times) and the median of the pairs' ratios is printed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfigGenerator.h"
#include "NodeMemoryTable.h"
#include "OV5fileIOThread.h"
#include "RatioReporter.h"

namespace {

// The server the benchmarks work on, made by main.
ConfigurationServer* g_Server = nullptr;
std::string g_File;
std::string g_SavePath;
long g_PeakAfterServerKiB = 0;

long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

void NoteServerPeak() { g_PeakAfterServerKiB = PeakResidentKiB(); }

double CpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool SameFiles(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    std::vector<char> x(1 << 16), y(1 << 16);
    while (first && second) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin()))
            return false;
    }
    return first.eof() && second.eof();
}

// The file's text and RapidJSON's document of it, made on first use (after
// the server's benchmarks, so they do not count in its peak).
struct RapidJsonData {
    RapidJsonData() : text(ReadFile(g_File)) { document.Parse(text.c_str()); }
    std::string text;
    rapidjson::Document document;
};

RapidJsonData& RapidJson() {
    static RapidJsonData data;
    return data;
}

int CountNodes(jsObject* node) {
    int count = 1;
    for (jsObject* child = node->GetFirstChild(); child; child = child->GetNext()) count += CountNodes(child);
    return count;
}

void BM_SaveToFile(benchmark::State& state) {
    for (auto _ : state) {
        if (!g_Server->SaveToFile(g_SavePath)) {
            state.SkipWithError("the file cannot be written");
            return;
        }
    }
    NoteServerPeak();
    // Loading and saving again gives the file it was loaded from (compared
    // piece by piece: two whole copies would set the peak noted above).
    if (!SameFiles(g_SavePath, g_File)) state.SkipWithError("the saved file differs from the loaded one");
}

void ConfigStringBenchmark(benchmark::State& state) {
    jsStringBuffer buffer(1024);
    for (auto _ : state) {
        g_Server->Config().ConfigString(buffer, false, false, kMaskAll, nullptr);
        benchmark::DoNotOptimize(buffer.GetText());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer.Length());
    NoteServerPeak();
}

void BM_ConfigString(benchmark::State& state) { ConfigStringBenchmark(state); }

void BM_CompileImage(benchmark::State& state) {
    std::lock_guard<std::mutex> lock(g_Server->Config().ConfigMutex());
    for (auto _ : state) {
        g_Server->Config().UpdateBinary(nullptr, true);
        benchmark::DoNotOptimize(g_Server->Config().BinaryInfo().length);
    }
    state.counters["image_bytes"] = g_Server->Config().BinaryInfo().length;
    NoteServerPeak();
}

void BM_LoadFromFile(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        g_Server->Config().Clear();
        state.ResumeTiming();
        if (!g_Server->LoadFromFile(g_File)) {
            state.SkipWithError("the file does not load");
            return;
        }
    }
    NoteServerPeak();
}

void BM_ReplaceByLoad(benchmark::State& state) {
    for (auto _ : state) {
        if (!g_Server->LoadFromFile(g_File)) {
            state.SkipWithError("the file does not load");
            return;
        }
    }
    NoteServerPeak();
}

void BM_Clear(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const bool loaded = g_Server->LoadFromFile(g_File);
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("the file does not load");
            return;
        }
        g_Server->Config().Clear();
    }
    if (!g_Server->LoadFromFile(g_File)) state.SkipWithError("the file does not load");
}

void BM_ConfigStringReloaded(benchmark::State& state) { ConfigStringBenchmark(state); }

// The longest a thread that takes the configuration mutex every millisecond,
// as the web thread does for each command and push, waits for it while
// `work` runs.
template <typename Work>
double LongestMutexWaitMs(Work&& work) {
    std::atomic<bool> done{false};
    double longestMs = 0;
    std::thread web([&] {
        while (!done) {
            const auto start = std::chrono::steady_clock::now();
            { std::lock_guard<std::mutex> lock(g_Server->Config().ConfigMutex()); }
            const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - start;
            longestMs = std::max(longestMs, waited.count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    work();
    done = true;
    web.join();
    return longestMs;
}

// The file thread's recovery write after an edit (the file and its flushes
// included): the longest wait of the web thread meanwhile, beside the same
// wait while the whole text is taken under the mutex in one piece (the save
// file's way) and while nothing holds it (what the machine itself adds).
void BM_RecoveryWrite(benchmark::State& state) {
    g_Server->FileThread().SetBaseDirectory(std::filesystem::path(g_SavePath).parent_path().string());
    double recoveryMs = 0;
    double wholeMs = 0;
    double idleMs = 0;
    for (auto _ : state) {
        g_Server->Config().SetFileChanged(true);
        bool ok = false;
        // A tick of the file thread long after the change: it writes the file as the running server does.
        std::remove(g_Server->FileThread().RecoveryFilePath().c_str());
        recoveryMs = std::max(recoveryMs, LongestMutexWaitMs([&] {
                                  g_Server->FileThread().OnTimer(OV5fileIOThread::kRecoveryLatestMs);
                                  ok = std::filesystem::exists(g_Server->FileThread().RecoveryFilePath());
                              }));
        if (!ok) {
            state.SkipWithError("the recovery file cannot be written");
            return;
        }
        state.PauseTiming();
        jsStringBuffer buffer(1024);
        wholeMs = std::max(wholeMs, LongestMutexWaitMs([&] {
                               g_Server->Config().ConfigString(buffer, false, false, kMaskAll, nullptr);
                           }));
        idleMs =
            std::max(idleMs, LongestMutexWaitMs([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }));
        state.ResumeTiming();
    }
    state.counters["web_wait_ms"] = recoveryMs;
    state.counters["web_wait_whole_text_ms"] = wholeMs;
    state.counters["web_wait_idle_ms"] = idleMs;
    std::remove(g_Server->FileThread().RecoveryFilePath().c_str());
}

void BM_RapidJsonParse(benchmark::State& state) {
    const std::string& text = RapidJson().text;
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.c_str());
        benchmark::DoNotOptimize(document.MemberCount());
        if (document.HasParseError()) {
            state.SkipWithError("RapidJSON refuses the file");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_RapidJsonWriter(benchmark::State& state) {
    rapidjson::Document& document = RapidJson().document;
    rapidjson::StringBuffer buffer;
    for (auto _ : state) {
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.GetSize()));
}

// Registered in this order and run in it.
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceByLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clear)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConfigStringReloaded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoveryWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriter)->Unit(benchmark::kMillisecond);

// The ratios with the goal each should meet.
class GoalRatioReporter : public RatioReporter {
public:
    void PrintRatio(const char* what, double x, double y, const char* goal) const {
        if (x > 0 && y > 0) std::printf("%-40s %6.2f   (goal %s)\n", what, x / y, goal);
    }
    void PrintRatio(const char* what, const std::string& a, const std::string& b, const char* goal) const {
        PrintRatio(what, Time(a), Time(b), goal);
    }
};

template <typename Work>
double CpuMillisecondsOf(Work&& work) {
    const double start = CpuMilliseconds();
    work();
    return CpuMilliseconds() - start;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The median ratio of `rounds` pairs: `ours` then `theirs`, back to back, so
// that both see the same state of the machine. Zero when `ours` fails.
template <typename Ours, typename Theirs>
double PairedRatio(int rounds, Ours&& ours, Theirs&& theirs) {
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        double mine = 0;
        if (!ours(mine)) return 0;
        const double other = CpuMillisecondsOf(theirs);
        if (other > 0) ratios.push_back(mine / other);
    }
    return Median(ratios);
}

void PrintPairedRatios() {
    constexpr int kRounds = 5;
    RapidJson();  // made before the first pair, not inside it
    const double load = PairedRatio(
        kRounds,
        [](double& ms) {
            g_Server->Config().Clear();  // the teardown is not timed, as in LoadFromFile above
            bool loaded = false;
            ms = CpuMillisecondsOf([&] { loaded = g_Server->LoadFromFile(g_File); });
            return loaded;
        },
        [] {
            rapidjson::Document document;
            document.Parse(RapidJson().text.c_str());
            benchmark::DoNotOptimize(document.MemberCount());
        });
    jsStringBuffer buffer(1024);
    rapidjson::StringBuffer written;
    const double save = PairedRatio(
        kRounds,
        [&](double& ms) {
            ms = CpuMillisecondsOf([&] { g_Server->Config().ConfigString(buffer, false, false, kMaskAll, nullptr); });
            return true;
        },
        [&] {
            written.Clear();
            rapidjson::Writer<rapidjson::StringBuffer> writer(written);
            RapidJson().document.Accept(writer);
            benchmark::DoNotOptimize(written.GetString());
        });
    std::printf("%-40s %6.2f   (goal <= 3.5)\n", "paired: LoadFromFile / RapidJsonParse", load);
    std::printf("%-40s %6.2f   (goal <= 1.5)\n", "paired: ConfigString / RapidJsonWriter", save);
}

// Writes the maximum configuration in a child process; false when it failed.
bool GenerateInChild(const std::string& path) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) _exit(configgen::WriteMaximumConfiguration(*g_Server, path) ? 0 : 1);
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Prints where the loaded tree's memory goes, from a child process that
// loads the file with its allocations recorded.
void PrintNodeTableInChild() {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        const bool printed = nodememory::PrintTable(g_Server->Config(), [] { return g_Server->LoadFromFile(g_File); });
        std::fflush(nullptr);
        _exit(printed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    ConfigurationServer::ConfigureMemory();  // as the server program does
    const auto server = std::make_unique<ConfigurationServer>();
    g_Server = server.get();
    benchmark::Initialize(&argc, argv);
    if (argc > 2) {
        std::fprintf(stderr, "usage: config_bench [benchmark options] [configuration file]\n");
        return 1;
    }
    const std::string temporary = "/tmp/ov5-config-bench-" + std::to_string(getpid());
    g_SavePath = temporary + "-saved.json";
    if (argc == 2) {
        g_File = argv[1];
    } else {
        g_File = temporary + "-max.json";
        if (!GenerateInChild(g_File)) {
            std::fprintf(stderr, "the maximum configuration could not be written\n");
            return 1;
        }
    }

    PrintNodeTableInChild();

    const double start = CpuMilliseconds();
    if (!g_Server->LoadFromFile(g_File)) {
        std::fprintf(stderr, "%s does not load\n", g_File.c_str());
        return 1;
    }
    const double firstLoad = CpuMilliseconds() - start;
    const double heapMiB = static_cast<double>(mallinfo2().uordblks) / (1 << 20);
    std::printf("configuration file: %s, %zu bytes; %d nodes, %.0f MiB of heap; first load %.0f ms CPU\n",
                g_File.c_str(), static_cast<size_t>(std::filesystem::file_size(g_File)),
                CountNodes(&g_Server->Config()), heapMiB, firstLoad);

    GoalRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double parse = reporter.Time("BM_RapidJsonParse");
    std::printf("\n");
    reporter.PrintRatio("LoadFromFile / RapidJsonParse", "BM_LoadFromFile", "BM_RapidJsonParse", "<= 3.5");
    // The first load also faults the process's memory in (over 100,000
    // pages), which RapidJSON's repeated parses in a warm heap never do.
    reporter.PrintRatio("first load / RapidJsonParse", firstLoad, parse, "<= 5, cold heap");
    reporter.PrintRatio("ReplaceByLoad / RapidJsonParse", "BM_ReplaceByLoad", "BM_RapidJsonParse", "none");
    // The save is the text; SaveToFile also grows its buffer from 1 KiB and
    // writes 65 MB to the disk, which RapidJSON's Writer does not.
    reporter.PrintRatio("ConfigString / RapidJsonWriter", "BM_ConfigString", "BM_RapidJsonWriter", "<= 1.5");
    reporter.PrintRatio("SaveToFile / RapidJsonWriter", "BM_SaveToFile", "BM_RapidJsonWriter", "none");
    reporter.PrintRatio("ConfigStringReloaded / RapidJsonWriter", "BM_ConfigStringReloaded", "BM_RapidJsonWriter",
                        "none");
    reporter.PrintRatio("CompileImage / ConfigString", "BM_CompileImage", "BM_ConfigString", "< 1");
    PrintPairedRatios();
    std::printf("%-40s %6.0f MiB (goal < 420 MiB)\n", "peak memory after the server's work",
                static_cast<double>(g_PeakAfterServerKiB) / 1024);
    std::printf("%-40s %6.0f MiB\n", "peak memory of the whole run", static_cast<double>(PeakResidentKiB()) / 1024);

    std::remove(g_SavePath.c_str());
    if (argc != 2) std::remove(g_File.c_str());
    benchmark::Shutdown();
    return 0;
}
