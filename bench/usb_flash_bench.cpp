// Flashing simulated beltpacks through the USB manager: the manager's own
// thread, the simulated HID service and tools/beltpacksim (which acknowledges
// each block after 2 ms), for 1 and for 8 beltpacks at once, in normal
// operation and in boot mode. Prints each run's time from the command until
// every beltpack has restarted, against the floor the device's own pace sets
// (normal: 2000 ms after the erase plus 2 ms per 1024-byte block; boot mode:
// 2000 ms after the erase plus 100 ms per 128 bytes), and the process's CPU
// share meanwhile (of one core; the manager thread is all it runs).
//
//     usb_flash_bench [--normal-kib 256] [--boot-kib 256] [--counts 1,8]
//
// Talks to the simulator over a Unix socket only: nothing goes on a network.
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "OV5hidSimulatorClient.h"
#include "OV5usbManager.h"
#include "OVtlv.h"

#ifndef OV5_BELTPACKSIM
#error "OV5_BELTPACKSIM names tools/beltpacksim/beltpacksim.py"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Keeps each beltpack's last status.
class StatusModel final : public OV5usbModelSink {
public:
    // The model never reports itself busy and ignores timer ticks: only the status records matter
    // to the benchmark.
    bool Busy() override { return false; }
    void OnTimer(unsigned) override {}
    // Keys print as eight hex digits, the same form Flash uses for the addresses it sends.
    void ReportError(unsigned key, int code, const std::string& text) override {
        std::printf("error %08X %d %s\n", key, code, text.c_str());
    }
    void ReportCommandError(int code, const std::string& text) override {
        std::printf("error %d %s\n", code, text.c_str());
    }
    // Each top-level item's tag is taken as a beltpack's key; its status is the integer at tag 8
    // inside the record at tag 18, and items lacking either are skipped. The mutex is shared with
    // Count, Ended and PrintOthers, which the main thread polls while this runs.
    void HandleTLV(OVtlv& tlv) override {
        std::lock_guard lock(m_Mutex);
        while (tlv.Next()) {
            const unsigned key = tlv.Tag();
            OVtlv device(tlv.Data(), tlv.Length());
            if (!device.Find(18, true)) continue;
            OVtlv record(device.Data(), device.Length());
            int status = 0;
            if (!record.FindInt(8, status)) continue;
            // History keeps changes only: statuses 12, 12, 5, 5, -6 are stored as 12, 5, -6.
            if (m_History[key].empty() || m_History[key].back() != status) m_History[key].push_back(status);
            m_Status[key] = status;
            // A restarted beltpack is soon found again at 12: its end is kept.
            if ((status == -6 || status == -1) && !m_Ended.count(key)) m_Ended[key] = {status, Clock::now()};
        }
    }
    // How many beltpacks have one of these statuses.
    size_t Count(std::initializer_list<int> statuses) {
        std::lock_guard lock(m_Mutex);
        size_t count = 0;
        // Sums over the latest status of each beltpack reported so far; a key never reported
        // counts for nothing.
        for (const auto& [key, status] : m_Status)
            for (int s : statuses) count += status == s;
        return count;
    }
    // How many beltpacks ended the flash with this status, and when the last did.
    size_t Ended(int status, Clock::time_point& last) {
        std::lock_guard lock(m_Mutex);
        size_t count = 0;
        // `last` only moves forward: Flash seeds it with the start time, so it becomes the latest
        // end with this status, or stays the start if there is none.
        for (const auto& [key, end] : m_Ended) {
            if (end.first != status) continue;
            ++count;
            last = std::max(last, end.second);
        }
        return count;
    }
    // Beltpacks ended either way; Flash waits for this to reach the count.
    size_t EndedAtAll() {
        std::lock_guard lock(m_Mutex);
        return m_Ended.size();
    }
    // The beltpacks that did not end as `expected`, with their statuses.
    void PrintOthers(int expected) {
        std::lock_guard lock(m_Mutex);
        for (const auto& [key, status] : m_Status) {
            const auto end = m_Ended.find(key);
            // A beltpack that has not ended yet is printed with its current status instead.
            if (end == m_Ended.end() || end->second.first != expected) {
                std::printf("  %08X ended at %d; statuses:", key, end == m_Ended.end() ? status : end->second.first);
                for (int seen : m_History[key]) std::printf(" %d", seen);
                std::printf("\n");
            }
        }
    }
    void Forget() {
        std::lock_guard lock(m_Mutex);
        m_Status.clear();
        m_Ended.clear();
        m_History.clear();
    }

private:
    // Guards all three maps below.
    std::mutex m_Mutex;
    std::map<unsigned, int> m_Status;
    std::map<unsigned, std::vector<int>> m_History;
    // The first end status of each beltpack and when it came; later statuses do not replace it.
    std::map<unsigned, std::pair<int, Clock::time_point>> m_Ended;
};

// The write end of the simulator's stdin and a stream over its stdout; closing `input` is
// StopSimulator's first step.
struct Simulator {
    pid_t pid = -1;
    int input = -1;
    FILE* output = nullptr;
};

// Exits the whole program if a pipe cannot be made, and returns only after the simulator prints a
// line starting with "listening" or closes its output.
Simulator StartSimulator(const std::string& socket, unsigned count, bool boot) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    std::vector<std::string> arguments = {"python3", OV5_BELTPACKSIM, "--socket", socket};
    for (unsigned i = 0; i < count; ++i) {
        arguments.push_back("--beltpack");
        // For count 2 in boot mode: "serial=1,type=321,ackdelay=2,boot=1" and the same with
        // serial=2.
        arguments.push_back("serial=" + std::to_string(i + 1) + ",type=321,ackdelay=2" + (boot ? ",boot=1" : ""));
    }
    Simulator simulator;
    simulator.pid = fork();
    if (simulator.pid == 0) {
        // In the child, stdin reads from `in` and stdout writes to `out`; the ends the child does
        // not use are closed.
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execvp("python3", argv.data());
        // Reached only when exec fails; _exit skips the parent's cleanup copied into the child.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    simulator.input = in[1];
    simulator.output = fdopen(out[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, simulator.output) != nullptr)
        if (std::strncmp(line, "listening", 9) == 0) break;
    // The simulator's further lines are not read: a thread drains them.
    std::thread([output = simulator.output] {
        char rest[256];
        while (std::fgets(rest, sizeof rest, output) != nullptr) {
        }
    }).detach();
    return simulator;
}

void StopSimulator(Simulator& simulator) {
    close(simulator.input);
    int status = 0;
    // Polls for up to 50 x 20 ms = 1 s, then kills and reaps the child.
    for (int i = 0; i < 50 && waitpid(simulator.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(simulator.pid, &status, WNOHANG) == 0) {
        kill(simulator.pid, SIGKILL);
        waitpid(simulator.pid, &status, 0);
    }
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time of the whole process, every thread included.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Condition>
bool WaitFor(Condition condition, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Result {
    double ms = 0, floorMs = 0, cpu = 0;
    bool ok = false;
};

// If the beltpacks never all show as present within 30 s, the result stays zeroed with ok false.
Result Flash(unsigned count, bool boot, unsigned kib) {
    const std::string socket = "/tmp/usb_flash_bench." + std::to_string(getpid()) + ".sock";
    Simulator simulator = StartSimulator(socket, count, boot);
    OV5hidSimulatorClient service(socket);
    StatusModel model;
    OV5usbManager manager(service);
    manager.SetModel(&model);
    manager.Start(OV5usbManager::kPeriodMs);
    Result result;
    // The status every beltpack must show before the flash starts: 21 in boot mode, 12 otherwise.
    const int present = boot ? 21 : 12;
    if (WaitFor([&] { return model.Count({present}) == count; }, 30)) {
        std::vector<unsigned char> image(kib * 1024);
        // Filler i*131+7 truncated to a byte, e.g. byte 2 is 269 - 256 = 13; bytes 0, 1, 30 and 31
        // are then overwritten, the last two with 8204 high byte first.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 131 + 7);
        image[0] = 0x55;
        image[1] = 0xAA;
        image[30] = 8204 >> 8;
        image[31] = 8204 & 0xFF;
        // Room for base64: for 256 KiB, 262144 * 4 / 3 + 8 = 349533 bytes, above the 349528 it
        // encodes to; the string is then cut to the length Encode returns.
        std::string text(image.size() * 4 / 3 + 8, '\0');
        text.resize(static_cast<size_t>(Base64::Encode(image.data(), static_cast<unsigned>(image.size()), text.data(),
                                                       static_cast<unsigned>(text.size()))));
        rapidjson::Document payload(rapidjson::kObjectType);
        auto& allocator = payload.GetAllocator();
        rapidjson::Value files(rapidjson::kArrayType), addresses(rapidjson::kArrayType);
        files.PushBack(rapidjson::Value(text.c_str(), allocator), allocator);
        for (unsigned i = 0; i < count; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "%08X", OV5usbDeviceKey(static_cast<uint16_t>(i + 1), 321));
            addresses.PushBack(rapidjson::Value(key, allocator), allocator);
        }
        payload.AddMember("files", files, allocator);
        payload.AddMember("addresses", addresses, allocator);

        // Blocks round up; for 256 KiB the floor is 2000 + 2 x 256 = 2512 ms normally, and 2000 +
        // 100 x 2048 = 206800 ms in boot mode.
        const unsigned blocks = (kib * 1024 + 1023) / 1024;
        result.floorMs = boot ? 2000.0 + 100.0 * ((kib * 1024 + 127) / 128) : 2000.0 + 2.0 * blocks;
        const double cpu = CpuSeconds();
        const auto start = Clock::now();
        // The wait below allows four times the floor plus 30 s, e.g. 40 s for a normal 256 KiB
        // flash.
        manager.UpdateFirmware(payload);
        // Restarted: -6; failed: -1.
        WaitFor([&] { return model.EndedAtAll() == count; }, result.floorMs / 1000 * 4 + 30);
        Clock::time_point last = start;
        result.ok = model.Ended(-6, last) == count;
        // When any beltpack failed or never ended, the time runs to the end of the wait.
        if (!result.ok) last = Clock::now();
        result.ms = std::chrono::duration<double, std::milli>(last - start).count();
        if (!result.ok) model.PrintOthers(-6);
        // A share of one core: 0.5 CPU seconds over 2 s of flashing gives 0.25.
        result.cpu = (CpuSeconds() - cpu) / (result.ms / 1000);
    }
    // The manager stops before the simulator it talks to.
    manager.Stop();
    StopSimulator(simulator);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned normalKib = 256, bootKib = 256;
    std::vector<unsigned> counts = {1, 8};
    // Options come in pairs; unknown names and a trailing unpaired argument are ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--normal-kib") normalKib = static_cast<unsigned>(std::atoi(argv[i + 1]));
        if (option == "--boot-kib") bootKib = static_cast<unsigned>(std::atoi(argv[i + 1]));
        if (option == "--counts") {
            counts.clear();
            // strtok writes into argv: "--counts 1,8" gives counts 1 and 8.
            for (char* part = std::strtok(argv[i + 1], ","); part; part = std::strtok(nullptr, ","))
                counts.push_back(static_cast<unsigned>(std::atoi(part)));
        }
    }
    std::printf("%-6s %5s %8s %10s %10s %7s %7s\n", "mode", "packs", "KiB", "ms", "floor ms", "ratio", "cpu");
    for (bool boot : {false, true}) {
        const unsigned kib = boot ? bootKib : normalKib;
        // A size of 0 skips that mode.
        if (kib == 0) continue;
        double one = 0;
        for (unsigned count : counts) {
            const Result r = Flash(count, boot, kib);
            // The ratio to one beltpack needs count 1 earlier in the list: with "8,1" the 8-pack
            // row has no ratio.
            if (count == 1) one = r.ms;
            std::printf("%-6s %5u %8u %10.0f %10.0f %7.2f %6.1f%%%s", boot ? "boot" : "normal", count, kib, r.ms,
                        r.floorMs, r.ms / r.floorMs, r.cpu * 100, r.ok ? "" : "  FAILED");
            if (count != 1 && one > 0) std::printf("  (%.2fx one)", r.ms / one);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
