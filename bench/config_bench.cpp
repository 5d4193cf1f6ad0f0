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
//   AdminView, UserView the compact text a front end is sent at login, with
//                       and without the password hashes (ConfigMask)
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
//   CompareVersions     OV5compareConfigurationTexts of the file's text and
//                       of a second version of it with a few edits (a user
//                       renamed, a channel assigned, a group renamed): the
//                       summary and the changed paths
//   SummaryOfFewPaths   OV5summarizeChanges of those few changed paths, the
//                       names taken from the loaded configuration
//   RapidJsonParse      rapidjson::Document::Parse of the file's text
//   RapidJsonWriter     rapidjson::Writer over that document
//
// At the end: the ratios (CPU time) against the goals, and the peak resident
// memory (getrusage) after the server's own work, before RapidJSON's document
// exists. The machine's other work shows in every figure, and it drifts while
// one benchmark's repetitions run before the next one's: the goal ratios are
// therefore also measured in pairs (the server's operation, then RapidJSON's,
// back to back, five times): each pair's ratio is printed with their median
// and whether the largest meets the goal.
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
#include "OV5configCompare.h"
#include "NodeMemoryTable.h"
#include "OV5fileIOThread.h"
#include "OV5history.h"
#include "RatioReporter.h"

namespace {

// The server the benchmarks work on, made by main.
ConfigurationServer* g_Server = nullptr;
std::string g_File;
std::string g_SavePath;
long g_PeakAfterServerKiB = 0;
// The file's text, a second version of it with a few edits, and the changes
// between the two.
std::string g_Text;
std::string g_Edited;
std::vector<OV5configChange> g_FewChanges;
std::vector<std::string> g_FewChangesSummary;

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

// The configuration a front end is sent at login, as the websocket writes it:
// compact, with the password hashes for an admin and without for others.
constexpr unsigned kAdminView = kMaskConfig | kMaskRestricted;
constexpr unsigned kUserView = kMaskConfig;

void WriteView(jsStringBuffer& buffer, unsigned mask) {
    std::lock_guard<std::mutex> lock(g_Server->Config().ConfigMutex());
    buffer.Clear();
    g_Server->Config().GetJson(buffer, 0, false, false, mask, -1);
}

void ViewBenchmark(benchmark::State& state, unsigned mask) {
    jsStringBuffer buffer(1024);
    for (auto _ : state) {
        WriteView(buffer, mask);
        benchmark::DoNotOptimize(buffer.GetText());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer.Length());
    NoteServerPeak();
}

void BM_AdminView(benchmark::State& state) { ViewBenchmark(state, kAdminView); }
void BM_UserView(benchmark::State& state) { ViewBenchmark(state, kUserView); }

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

// The edits of the second version: what a front end sends in a few clicks.
constexpr const char* kFewEdits =
    R"({"Users":{"1":{"Name":"Renamed user"},"2":{"Channels":{"3":{"Assign":{"Type":2,"Id":7}}}}},)"
    R"("Groups":{"5":{"Name":"Renamed group"}}})";

// Makes the second version on the loaded configuration, then loads the file
// again; once, after the benchmarks that note the server's peak memory (the
// two texts and a comparison's documents are no part of the running server).
bool MakeEditedVersion() {
    static bool made = false;
    if (made) return true;
    g_Text = ReadFile(g_File);
    jsonHandler edits;
    if (edits.Parse(kFewEdits) != 0) return false;
    g_Server->Config().Update(edits, false);
    jsStringBuffer text(1024);
    g_Server->Config().ConfigString(text, false, false, kMaskAll, nullptr);
    g_Edited = text.ToString();
    const OV5configComparison comparison = OV5compareConfigurationTexts(g_Text, g_Edited);
    g_FewChanges = comparison.paths;
    g_FewChangesSummary = comparison.summary;
    made = g_Server->LoadFromFile(g_File) && comparison.valid && !comparison.Same();
    return made;
}

void BM_CompareVersions(benchmark::State& state) {
    if (!MakeEditedVersion()) {
        state.SkipWithError("the second version could not be made");
        return;
    }
    size_t changes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string before = g_Text;
        std::string after = g_Edited;
        state.ResumeTiming();
        const OV5configComparison comparison = OV5compareConfigurationTexts(std::move(before), std::move(after));
        if (!comparison.valid) {
            state.SkipWithError(comparison.error.c_str());
            return;
        }
        changes = comparison.changes;
    }
    state.counters["changes"] = static_cast<double>(changes);
}

void BM_SummaryOfFewPaths(benchmark::State& state) {
    if (!MakeEditedVersion()) {
        state.SkipWithError("the second version could not be made");
        return;
    }
    size_t lines = 0;
    for (auto _ : state) {
        const OV5configComparison summary = OV5summarizeChanges(g_FewChanges, g_Server->Config());
        lines = summary.summary.size();
    }
    state.counters["lines"] = static_cast<double>(lines);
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
BENCHMARK(BM_AdminView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceByLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clear)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConfigStringReloaded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoveryWrite)->Unit(benchmark::kMillisecond);
// After every benchmark that notes the server's peak: two whole documents
// are no part of what the running server holds.
BENCHMARK(BM_CompareVersions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryOfFewPaths)->Unit(benchmark::kMillisecond);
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

// The ratios of `rounds` pairs, in order: `ours` then `theirs`, back to
// back, so that both see the same state of the machine. Empty when `ours` fails.
template <typename Ours, typename Theirs>
std::vector<double> PairedRatios(int rounds, Ours&& ours, Theirs&& theirs) {
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        double mine = 0;
        if (!ours(mine)) return {};
        const double other = CpuMillisecondsOf(theirs);
        if (other > 0) ratios.push_back(mine / other);
    }
    return ratios;
}

// The median and the largest of the pairs' ratios, each pair's ratio, and
// whether every pair met the goal.
void PrintPairs(const char* what, const std::vector<double>& ratios, double goal) {
    if (ratios.empty()) {
        std::printf("%-40s failed\n", what);
        return;
    }
    const double largest = *std::max_element(ratios.begin(), ratios.end());
    std::printf("%-40s %6.2f   (goal <= %.1f in every pair; largest %.2f: %s; pairs", what, Median(ratios), goal,
                largest, largest <= goal ? "met" : "NOT met");
    for (double ratio : ratios) std::printf(" %.2f", ratio);
    std::printf(")\n");
}

void PrintPairedRatios() {
    constexpr int kRounds = 5;
    RapidJson();  // made before the first pair, not inside it
    const std::vector<double> load = PairedRatios(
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
    const auto writer = [&] {
        written.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(written);
        RapidJson().document.Accept(writer);
        benchmark::DoNotOptimize(written.GetString());
    };
    const auto text = [&](unsigned mask, bool file) {
        return [&buffer, mask, file](double& ms) {
            ms = CpuMillisecondsOf([&] {
                if (file)
                    g_Server->Config().ConfigString(buffer, false, false, mask, nullptr);
                else
                    WriteView(buffer, mask);
            });
            return true;
        };
    };
    const std::vector<double> save = PairedRatios(kRounds, text(kMaskAll, true), writer);
    const std::vector<double> admin = PairedRatios(kRounds, text(kAdminView, false), writer);
    const std::vector<double> user = PairedRatios(kRounds, text(kUserView, false), writer);
    PrintPairs("paired: LoadFromFile / RapidJsonParse", load, 2.0);
    PrintPairs("paired: ConfigString / RapidJsonWriter", save, 1.1);
    PrintPairs("paired: AdminView / RapidJsonWriter", admin, 1.1);
    PrintPairs("paired: UserView / RapidJsonWriter", user, 1.1);
    // A comparison of two versions against one load, in pairs as well.
    if (!MakeEditedVersion()) return;
    std::vector<double> ratios;
    for (int i = 0; i < kRounds; ++i) {
        g_Server->Config().Clear();
        bool loaded = false;
        const double loadMs = CpuMillisecondsOf([&] { loaded = g_Server->LoadFromFile(g_File); });
        std::string before = g_Text;
        std::string after = g_Edited;
        const double compareMs = CpuMillisecondsOf(
            [&] { benchmark::DoNotOptimize(OV5compareConfigurationTexts(std::move(before), std::move(after))); });
        if (loaded && loadMs > 0) ratios.push_back(compareMs / loadMs);
    }
    PrintPairs("paired: CompareVersions / LoadFromFile", ratios, 1.0);
}

// A version of the loaded configuration kept as a save keeps it: the longest
// wait of a thread that takes the configuration mutex every millisecond while
// the file thread writes it (text in slices, compressed, on the disk), and
// the disk that 100 versions of it take (each version a file of its own).
void PrintVersionFigures() {
    const std::string directory = "/tmp/ov5-config-bench-history-" + std::to_string(getpid());
    std::filesystem::create_directories(directory);
    OV5history history(g_Server->Config(), OV5historySettings{});
    if (!history.Open(directory)) {
        std::printf("the history cannot be kept in %s\n", directory.c_str());
        return;
    }
    double longestMs = 0;
    const auto begin = std::chrono::steady_clock::now();
    {
        OV5history::ActorScope console(&history, OV5actor::Kind::kConsole);
        history.KeepVersion("save", "benchmark");
    }
    longestMs = LongestMutexWaitMs([&] {
        while (history.WaitingVersions() > 0) history.OnFileTick(OV5fileIOThread::kPeriodMs, [] { return false; });
    });
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
    // What the machine itself adds to a wait, beside it.
    const double idleMs = LongestMutexWaitMs([] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); });
    OV5storedVersion version;
    if (!history.Versions().Newest(version)) {
        std::printf("no version written\n");
        return;
    }
    std::printf("%-40s %6.2f ms (goal <= 5; the write took %.0f ms)\n", "longest mutex hold of a version's write",
                static_cast<double>(history.LongestHoldUs()) / 1000.0, took.count());
    // A thread that waits for the mutex also waits to be scheduled: on a busy
    // machine that can take many slices (the writer takes it back after its
    // pause before a waiter runs).
    std::printf("%-40s %6.2f ms (idle %.2f ms)\n", "longest wait for it meanwhile", longestMs, idleMs);
    std::printf("%-40s %6.0f MB (goal < 500; one is %.1f MB of %.1f MB text)\n", "disk of 100 versions",
                100.0 * static_cast<double>(version.storedBytes) / 1e6, static_cast<double>(version.storedBytes) / 1e6,
                static_cast<double>(version.textBytes) / 1e6);
    std::filesystem::remove_all(directory);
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
    reporter.PrintRatio("LoadFromFile / RapidJsonParse", "BM_LoadFromFile", "BM_RapidJsonParse", "<= 2.0");
    // The first load also faults the process's memory in (over 100,000
    // pages), which RapidJSON's repeated parses in a warm heap never do.
    reporter.PrintRatio("first load / RapidJsonParse", firstLoad, parse, "<= 3, cold heap");
    reporter.PrintRatio("ReplaceByLoad / RapidJsonParse", "BM_ReplaceByLoad", "BM_RapidJsonParse", "none");
    // The save is the text; SaveToFile also grows its buffer from 1 KiB and
    // writes 65 MB to the disk, which RapidJSON's Writer does not.
    reporter.PrintRatio("ConfigString / RapidJsonWriter", "BM_ConfigString", "BM_RapidJsonWriter", "<= 1.1");
    reporter.PrintRatio("AdminView / RapidJsonWriter", "BM_AdminView", "BM_RapidJsonWriter", "<= 1.1");
    reporter.PrintRatio("UserView / RapidJsonWriter", "BM_UserView", "BM_RapidJsonWriter", "<= 1.1");
    reporter.PrintRatio("SaveToFile / RapidJsonWriter", "BM_SaveToFile", "BM_RapidJsonWriter", "none");
    reporter.PrintRatio("ConfigStringReloaded / RapidJsonWriter", "BM_ConfigStringReloaded", "BM_RapidJsonWriter",
                        "none");
    reporter.PrintRatio("CompileImage / ConfigString", "BM_CompileImage", "BM_ConfigString", "< 1");
    reporter.PrintRatio("CompareVersions / LoadFromFile", "BM_CompareVersions", "BM_LoadFromFile", "<= 1");
    const double summaryMs = reporter.Time("BM_SummaryOfFewPaths");
    if (summaryMs > 0) std::printf("%-40s %6.2f ms (goal < 10 ms)\n", "SummaryOfFewPaths", summaryMs);
    PrintPairedRatios();
    PrintVersionFigures();
    std::printf("%-40s %6.0f MiB (goal < 420 MiB)\n", "peak memory after the server's work",
                static_cast<double>(g_PeakAfterServerKiB) / 1024);
    std::printf("%-40s %6.0f MiB\n", "peak memory of the whole run", static_cast<double>(PeakResidentKiB()) / 1024);

    std::printf("the second version's summary:\n");
    for (const std::string& line : g_FewChangesSummary) std::printf("  %s\n", line.c_str());

    std::remove(g_SavePath.c_str());
    if (argc != 2) std::remove(g_File.c_str());
    benchmark::Shutdown();
    return 0;
}
