// Websocket clients against the real ov5server, inside a network namespace
// that this program creates for itself (run it as root; it never touches the
// machine's network):
//
//   web_bench [--server=<ov5server>] [--config=<maximum configuration file>]
//             [benchmark flags]
//
// EditToUpdateLatency: ten authenticated clients; one of them sends 500
//   single-value edits, one at a time (the next when its own update is
//   back); every client records when the update carrying each edit arrives.
//   Counters: p50 and p99 of edit-to-update latency in poll intervals
//   (100 ms), and the server's peak resident memory.
// MaximumConfigurationComplete: the server loads the maximum configuration
//   (3000 users with 32 assigned channels, 400 groups, 100 rooms; made with
//   config_generate next to this program unless --config names a file).
//   Counters: time until one client has "[CONFIG] complete" after its login,
//   time until all ten logging in at once have it (five rounds of both; the
//   ratio's worst and best round), the same for the whole configuration
//   pushed to ten logged-in clients by a load at the console, the ratios,
//   the text size, and the server's resident memory once idle with the
//   configuration and at its peak during the measurements.
//
// IdleWithMaximumConfiguration: the server loads the maximum configuration,
//   one client logs in to see it loaded and leaves; then nothing happens.
//   Counter: the server's processor time over 20 s, as a share of one core.
//
// JournalOnAndOff: the maximum configuration loaded, ten logins at once, then
//   the edits above, with the history kept (OV5_HISTORY=1) and without, in
//   pairs of servers whose order alternates. Counters: the medians of the
//   edit-to-update p99 and of the ten logins on each side.
//
// At the end the figures with goals are printed against them: the server
// idle with the maximum configuration (under 350 MiB of memory, under 1% of
// a core) and ten logins / one login in every round (at most 3).
//
// The server defaults to ../server/ov5server relative to this program.
#include <benchmark/benchmark.h>

#include "../tests/support/ProgramPorts.h"
#include "../tests/support/WebTestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using testports::kWebPort;

constexpr int kClients = 10;
constexpr int kEdits = 500;
constexpr double kPollMs = 100.0;
constexpr int kLoginRounds = 5;
constexpr double kIdleGoalMiB = 350;
constexpr double kLoginRatioGoal = 3;
constexpr double kIdleCpuGoalPercent = 1;
constexpr auto kIdleCpuWindow = 20s;
const char kKey[] = "bench-key-7";
const char kCompletePrefix[] = "[\n{ \"type\":\"[CONFIG] complete\"";

std::string g_ServerPath;
// What MaximumConfigurationComplete measured, for the goals printed at the end.
double g_IdleMiB = -1;
double g_IdleCpuPercent = -1;
std::vector<double> g_LoginRatios;
std::string g_ConfigPath;
fs::path g_WorkDir;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ov5server as a child process in this program's network namespace, its
// output in a file of the working directory.
class Server {
public:
    ~Server() { Kill(); }

    bool Start(const std::vector<std::string>& arguments) {
        m_Log = g_WorkDir / "server.log";
        // A server started before this one left its "WEB DONE" there.
        std::error_code ignored;
        fs::remove(m_Log, ignored);
        int input[2];
        if (pipe(input) != 0) return false;
        m_Pid = fork();
        if (m_Pid < 0) return false;
        if (m_Pid == 0) {
            dup2(input[0], STDIN_FILENO);
            close(input[0]);
            close(input[1]);
            FILE* log = std::fopen(m_Log.c_str(), "w");
            if (log == nullptr || chdir(g_WorkDir.c_str()) != 0) _exit(126);
            dup2(fileno(log), STDOUT_FILENO);
            dup2(fileno(log), STDERR_FILENO);
            setenv("OV5_CHALLENGE_KEY", kKey, 1);
            for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(g_ServerPath.c_str())};
            for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(g_ServerPath.c_str(), argv.data());
            _exit(127);
        }
        close(input[0]);
        m_Input = input[1];
        return WaitForOutput("WEB DONE\n", 120s);
    }

    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            std::ifstream log(m_Log);
            std::stringstream content;
            content << log.rdbuf();
            if (content.str().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void Write(const std::string& text) {
        if (m_Input >= 0 && write(m_Input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::fprintf(stderr, "console write failed\n");
        }
    }

    // Forgets the peak so far: the next reading is the peak from now on.
    void ResetPeakMemory() const { std::ofstream(("/proc/" + std::to_string(m_Pid) + "/clear_refs").c_str()) << "5"; }
    // Peak resident memory in MiB since the start or the last reset.
    double PeakMemoryMiB() const { return Status("VmHWM:"); }
    double MemoryMiB() const { return Status("VmRSS:"); }
    // Processor time the server has used, in milliseconds.
    double CpuMs() const {
        std::ifstream stat("/proc/" + std::to_string(m_Pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
        }
        return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    void Quit() {
        if (m_Pid <= 0) return;
        Write("q\n");
        for (int i = 0; i < 500; ++i) {
            if (waitpid(m_Pid, nullptr, WNOHANG) == m_Pid) {
                m_Pid = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        Kill();
    }

private:
    double Status(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(m_Pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024.0;
        }
        return -1;
    }

    void Kill() {
        if (m_Input >= 0) close(m_Input);
        m_Input = -1;
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
            m_Pid = -1;
        }
    }

    pid_t m_Pid = -1;
    int m_Input = -1;
    fs::path m_Log;

public:
    // Given to the server's environment at the next start.
    std::vector<std::pair<std::string, std::string>> environment;
};

bool LogIn(webtest::WebsocketClient& client) { return client.Connect(kWebPort, 10s) && client.Login(kKey); }

// Reads until a text starts with `prefix`; false when none comes in time.
bool ReadUntilPrefix(webtest::WebsocketClient& client, const char* prefix, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !client.Read(text, left)) return false;
        if (text.rfind(prefix, 0) == 0) return true;
    }
}

// Reads until nothing arrives for `quiet`.
void Drain(webtest::WebsocketClient& client, std::chrono::milliseconds quiet) {
    std::string text;
    while (client.Read(text, quiet)) {
    }
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

// ---- edit-to-update latency ----

std::string EditRequest(int edit) {
    return "{\"type\":\"[CONFIG] request\",\"payload\":{\"Users\":{\"1\":{\"Name\":\"edit-" + std::to_string(edit) +
           "\"}}}}";
}

// Notes the arrival of every edit a text carries.
void NoteEdits(const std::string& text, std::vector<Clock::time_point>& arrival, int& seen) {
    static const std::string marker = "\"Name\":\"edit-";
    const Clock::time_point now = Clock::now();
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const int edit = std::atoi(text.c_str() + at + marker.size());
        if (edit >= 0 && edit < kEdits && arrival[edit] == Clock::time_point()) {
            arrival[edit] = now;
            ++seen;
        }
    }
}

// Creates user 1, whose name the edits change.
bool PrepareEdits() {
    webtest::WebsocketClient setup;
    if (!LogIn(setup) || !setup.Send("{\"type\":\"[CONFIG] request\",\"payload\":{\"Users\":{\"1\":{}}}}"))
        return false;
    Drain(setup, 300ms);
    setup.Close();
    return true;
}

// kClients clients log in; one sends kEdits edits, one at a time; the
// latency of every edit at every client, and how many never arrived.
void RunEdits(std::vector<double>& latencies, int& missing) {
    std::vector<Clock::time_point> sent(kEdits);
    std::vector<std::vector<Clock::time_point>> arrival(kClients, std::vector<Clock::time_point>(kEdits));
    std::atomic<int> failures{0};
    std::latch loggedIn(kClients);
    std::atomic<bool> editsDone{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            webtest::WebsocketClient client;
            // Every client has its whole configuration before the first edit:
            // edits measured while ten large ones are still sent measure those.
            const bool ok = LogIn(client) && ReadUntilPrefix(client, kCompletePrefix, 120s);
            if (!ok) ++failures;
            loggedIn.count_down();
            loggedIn.wait();
            if (!ok) return;
            int seen = 0;
            std::string text;
            if (c == 0) {
                Drain(client, 300ms);  // the rest of every login
                for (int edit = 0; edit < kEdits; ++edit) {
                    sent[edit] = Clock::now();
                    if (!client.Send(EditRequest(edit))) break;
                    while (arrival[c][edit] == Clock::time_point() && client.Read(text, 2s)) {
                        NoteEdits(text, arrival[c], seen);
                    }
                }
                editsDone = true;
            } else {
                const auto deadline = Clock::now() + 120s;
                while (seen < kEdits && Clock::now() < deadline) {
                    if (client.Read(text, 200ms)) {
                        NoteEdits(text, arrival[c], seen);
                    } else if (editsDone) {
                        break;
                    }
                }
            }
            client.Close();
        });
    }
    for (std::thread& thread : threads) thread.join();
    missing = failures.load();
    for (int c = 0; c < kClients; ++c) {
        for (int edit = 0; edit < kEdits; ++edit) {
            if (arrival[c][edit] == Clock::time_point()) {
                ++missing;
            } else {
                latencies.push_back(Ms(arrival[c][edit] - sent[edit]));
            }
        }
    }
}

void EditToUpdateLatency(benchmark::State& state) {
    Server server;
    if (!server.Start({})) {
        state.SkipWithError("ov5server did not start");
        return;
    }
    if (!PrepareEdits()) {
        state.SkipWithError("setup failed");
        return;
    }
    server.ResetPeakMemory();
    std::vector<double> latencies;
    int missing = 0;
    for (auto _ : state) RunEdits(latencies, missing);
    state.counters["p50_intervals"] = Percentile(latencies, 0.50) / kPollMs;
    state.counters["p99_intervals"] = Percentile(latencies, 0.99) / kPollMs;
    state.counters["max_intervals"] = Percentile(latencies, 1.0) / kPollMs;
    state.counters["missing"] = missing;
    state.counters["server_peak_MiB"] = server.PeakMemoryMiB();
    server.Quit();
}

// ---- the maximum configuration ----

// Milliseconds until every one of `count` clients, logging in at once, has
// its "[CONFIG] complete"; negative on failure.
double LoginsUntilComplete(int count) {
    std::latch start(count + 1);
    std::vector<double> done(count, -1);
    std::vector<std::thread> threads;
    Clock::time_point begin;
    for (int c = 0; c < count; ++c) {
        threads.emplace_back([&, c] {
            webtest::WebsocketClient client;
            start.arrive_and_wait();
            if (LogIn(client) && ReadUntilPrefix(client, kCompletePrefix, 120s)) done[c] = Ms(Clock::now() - begin);
            Drain(client, 500ms);  // the rest, so the server's queue empties before the next round
            client.Close();
        });
    }
    begin = Clock::now();
    start.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
    double last = 0;
    for (double ms : done) {
        if (ms < 0) return -1;
        last = std::max(last, ms);
    }
    return last;
}

// Milliseconds from a console load of the configuration until every one of
// `count` logged-in clients has the "[CONFIG] complete" it pushes.
double ConsoleLoadUntilComplete(Server& server, int count, double& textMiB) {
    std::latch ready(count + 1);
    std::atomic<bool> go{false};
    std::vector<double> done(count, -1);
    std::atomic<size_t> size{0};
    std::vector<std::thread> threads;
    Clock::time_point begin;
    for (int c = 0; c < count; ++c) {
        threads.emplace_back([&, c] {
            webtest::WebsocketClient client;
            const bool ok = LogIn(client) && ReadUntilPrefix(client, kCompletePrefix, 120s);
            if (ok) Drain(client, 300ms);
            ready.count_down();
            while (!go) std::this_thread::sleep_for(1ms);
            std::string text;
            const auto deadline = Clock::now() + 120s;
            while (ok && Clock::now() < deadline && client.Read(text, 120s)) {
                if (text.rfind(kCompletePrefix, 0) == 0) {
                    done[c] = Ms(Clock::now() - begin);
                    size = text.size();
                    break;
                }
            }
            Drain(client, 1000ms);
            client.Close();
        });
    }
    ready.count_down();
    ready.wait();
    begin = Clock::now();
    go = true;
    server.Write("l\n" + g_ConfigPath + "\n");
    for (std::thread& thread : threads) thread.join();
    textMiB = static_cast<double>(size.load()) / (1024.0 * 1024.0);
    double last = 0;
    for (double ms : done) {
        if (ms < 0) return -1;
        last = std::max(last, ms);
    }
    return last;
}

bool EnsureMaximumConfiguration() {
    if (!g_ConfigPath.empty()) return fs::exists(g_ConfigPath);
    g_ConfigPath = (g_WorkDir / "maximum.json").string();
    const fs::path generator = fs::path(g_ServerPath).parent_path().parent_path() / "bench" / "config_generate";
    const std::string command = generator.string() + " max " + g_ConfigPath + " > /dev/null";
    return std::system(command.c_str()) == 0 && fs::exists(g_ConfigPath);
}

// Starts the server with the maximum configuration and waits until a client
// has received it whole; the server is idle afterwards.
bool StartWithMaximumConfiguration(Server& server, benchmark::State& state) {
    if (!EnsureMaximumConfiguration()) {
        state.SkipWithError("no maximum configuration (build config_generate or pass --config)");
        return false;
    }
    if (!server.Start({"l", g_ConfigPath})) {
        state.SkipWithError("ov5server did not start");
        return false;
    }
    bool ready = false;
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
        webtest::WebsocketClient warmUp;
        ready = LogIn(warmUp) && ReadUntilPrefix(warmUp, kCompletePrefix, 120s);
        Drain(warmUp, 500ms);
        warmUp.Close();
    }
    if (!ready) state.SkipWithError("no login");
    return ready;
}

void IdleWithMaximumConfiguration(benchmark::State& state) {
    Server server;
    if (!StartWithMaximumConfiguration(server, state)) return;
    std::this_thread::sleep_for(2s);  // the levels created by the load come to rest
    for (auto _ : state) {
        const double cpuBefore = server.CpuMs();
        const auto begin = Clock::now();
        std::this_thread::sleep_for(kIdleCpuWindow);
        g_IdleCpuPercent = 100.0 * (server.CpuMs() - cpuBefore) / Ms(Clock::now() - begin);
    }
    state.counters["idle_cpu_percent"] = g_IdleCpuPercent;
    state.counters["server_idle_MiB"] = server.MemoryMiB();
    server.Quit();
}

void MaximumConfigurationComplete(benchmark::State& state) {
    Server server;
    if (!StartWithMaximumConfiguration(server, state)) return;
    // Idle means after the whole tree sent to the first client is given back,
    // as the idle benchmark waits: read at once, the figure was that or 60 MiB
    // more by the moment it was taken.
    std::this_thread::sleep_for(2s);
    const double idle = server.MemoryMiB();
    server.ResetPeakMemory();
    double one = 0, ten = 0, loadOne = 0, loadTen = 0, textMiB = 0;
    g_IdleMiB = idle;
    g_LoginRatios.clear();
    for (auto _ : state) {
        for (int round = 0; round < kLoginRounds; ++round) {
            one = LoginsUntilComplete(1);
            const double cpuBefore = server.CpuMs();
            ten = LoginsUntilComplete(kClients);
            state.counters["login_10_server_cpu_ms"] = server.CpuMs() - cpuBefore;
            g_LoginRatios.push_back(one > 0 && ten > 0 ? ten / one : -1);
        }
        loadOne = ConsoleLoadUntilComplete(server, 1, textMiB);
        loadTen = ConsoleLoadUntilComplete(server, kClients, textMiB);
    }
    state.counters["login_1_ms"] = one;
    state.counters["login_10_ms"] = ten;
    state.counters["login_ratio_worst"] = *std::max_element(g_LoginRatios.begin(), g_LoginRatios.end());
    state.counters["login_ratio_best"] = *std::min_element(g_LoginRatios.begin(), g_LoginRatios.end());
    state.counters["load_1_ms"] = loadOne;
    state.counters["load_10_ms"] = loadTen;
    state.counters["load_ratio"] = loadOne > 0 ? loadTen / loadOne : -1;
    state.counters["complete_MiB"] = textMiB;
    state.counters["server_idle_MiB"] = idle;
    state.counters["server_peak_MiB"] = server.PeakMemoryMiB();
    server.Quit();
}

// ---- the cost of the journal ----

constexpr int kJournalRounds = 2;
// Medians of the rounds, journal off [0] and on [1].
struct JournalSide {
    std::vector<double> editP99Ms;
    std::vector<double> tenLoginsMs;
};
JournalSide g_Journal[2];

double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Whether a version of the configuration the server loaded is on the disk:
// until then the file thread is busy with it.
bool VersionWritten(std::chrono::seconds timeout) {
    const fs::path versions = g_WorkDir / "history" / "versions";
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::error_code error;
        for (const auto& file : fs::directory_iterator(versions, error)) {
            if (file.path().extension() == ".ov5v" && file.file_size(error) > (1u << 20)) return true;
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The maximum configuration loaded, ten logins at once and then the edits,
// with the history kept and without, in pairs whose order alternates, so
// that both sides see the machine alike.
void JournalOnAndOff(benchmark::State& state) {
    for (JournalSide& side : g_Journal) side = JournalSide{};
    for (auto _ : state) {
        for (int round = 0; round < kJournalRounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const int on = (round + turn) % 2;
                std::error_code ignored;
                fs::remove_all(g_WorkDir / "history", ignored);
                Server server;
                server.environment = {{"OV5_HISTORY", on ? "1" : "0"}};
                if (!StartWithMaximumConfiguration(server, state)) return;
                if (on && !VersionWritten(120s)) {
                    state.SkipWithError("no version of the loaded configuration");
                    return;
                }
                // Both sides measured once the file thread has nothing left
                // of the start (the recovery file, the version) to write.
                std::this_thread::sleep_for(5s);
                g_Journal[on].tenLoginsMs.push_back(LoginsUntilComplete(kClients));
                std::vector<double> latencies;
                int missing = 0;
                if (PrepareEdits()) RunEdits(latencies, missing);
                g_Journal[on].editP99Ms.push_back(missing == 0 ? Percentile(latencies, 0.99) : -1);
                server.Quit();
            }
        }
    }
    for (int on = 0; on < 2; ++on) {
        const std::string side = on ? "_journal_on" : "_journal_off";
        state.counters["edit_p99_ms" + side] = Median(g_Journal[on].editP99Ms);
        state.counters["login_10_ms" + side] = Median(g_Journal[on].tenLoginsMs);
    }
}

BENCHMARK(EditToUpdateLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JournalOnAndOff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MaximumConfigurationComplete)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IdleWithMaximumConfiguration)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    g_ServerPath = (fs::path(argv[0]).parent_path() / ".." / "server" / "ov5server").lexically_normal().string();
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--server=", 9) == 0) {
            g_ServerPath = argv[i] + 9;
        } else if (std::strncmp(argv[i], "--config=", 9) == 0) {
            g_ConfigPath = argv[i] + 9;
        } else {
            rest.push_back(argv[i]);
        }
    }
    g_ServerPath = fs::absolute(g_ServerPath).string();
    if (!g_ConfigPath.empty()) g_ConfigPath = fs::absolute(g_ConfigPath).string();
    if (!webtest::EnterPrivateNetworkNamespace()) {
        std::fprintf(stderr, "web_bench needs root: it runs the server in a network namespace of its own\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    g_WorkDir = fs::temp_directory_path() / ("ov5-web-bench-" + std::to_string(getpid()));
    fs::create_directories(g_WorkDir);

    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_IdleMiB >= 0) {
        std::printf("\n%-48s %6.0f MiB (goal < %.0f MiB)\n", "server idle with the maximum configuration", g_IdleMiB,
                    kIdleGoalMiB);
        // A failed round counts as missing the goal.
        double worst = 0;
        std::string each;
        for (double ratio : g_LoginRatios) {
            worst = ratio < 0 ? 1e9 : std::max(worst, ratio);
            char text[32];
            if (ratio < 0)
                std::snprintf(text, sizeof text, " failed");
            else
                std::snprintf(text, sizeof text, " %.2f", ratio);
            each += text;
        }
        std::printf("%-48s %6.2f     (goal <= %.0f in every round; rounds:%s)\n",
                    "ten logins / one login, worst of the rounds", worst, kLoginRatioGoal, each.c_str());
    }
    if (g_IdleCpuPercent >= 0) {
        std::printf("%-48s %6.2f %%   (goal < %.0f %% of one core, over %lld s)\n",
                    "server idle with the maximum configuration, CPU", g_IdleCpuPercent, kIdleCpuGoalPercent,
                    static_cast<long long>(kIdleCpuWindow.count()));
    }
    if (!g_Journal[1].editP99Ms.empty()) {
        const auto ratio = [](const std::vector<double>& on, const std::vector<double>& off) {
            const double a = Median(on), b = Median(off);
            return a > 0 && b > 0 ? a / b : -1;
        };
        std::printf("%-48s %6.0f ms on, %.0f ms off: %.2f (goal <= 1.10, paired)\n",
                    "edit-to-update p99 with the journal", Median(g_Journal[1].editP99Ms),
                    Median(g_Journal[0].editP99Ms), ratio(g_Journal[1].editP99Ms, g_Journal[0].editP99Ms));
        std::printf("%-48s %6.0f ms on, %.0f ms off: %.2f (goal <= 1.10, paired)\n", "ten logins with the journal",
                    Median(g_Journal[1].tenLoginsMs), Median(g_Journal[0].tenLoginsMs),
                    ratio(g_Journal[1].tenLoginsMs, g_Journal[0].tenLoginsMs));
    }
    fs::remove_all(g_WorkDir);
    return 0;
}
