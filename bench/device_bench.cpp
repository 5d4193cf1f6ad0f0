// The device links of a full site: the maximum configuration (3000 users with
// all 32 channels assigned, 400 groups, 100 rooms) and one "Beltpack Y" per
// user following it, each on a carrier of its own with its link established.
//
//   cmake -S . -B build-bench -G Ninja -DOV5_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench device_bench && build-bench/bench/device_bench
//
// Before the benchmarks run, once, and printed at the start:
//   create     OV5devices::CreateDeviceByType for 3000 devices
//   follow     one JSON update giving every device its user ("UserId")
//   link       the handshake of each link, the first transmission and the
//              first keep-alive acknowledged (elapsed time passed in)
// with the growth of the resident memory over all three.
//
// Then:
//   Tick       one network tick over all 3000 devices: OnDeviceTimer(100)
//              and GetDeviceData on each. Every 50th tick all of them send
//              their keep-alive; the simulated devices acknowledge it outside
//              the timed region.
// and at the end, measured tick by tick (CPU time, median):
//   quiet tick         a tick in which no device sends anything
//   keep-alive tick    the tick in which every device sends its keep-alive
//   group rename       the JSON update renaming one group, then one poll of
//                      every device (as the next tick would)
//   channel assign     the same for "Assign" of channel 1 of user 17
// each with the number of devices that put a part into that poll.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ConfigGenerator.h"
#include "FakeDeviceCarrier.h"
#include "OV5config.h"
#include "OV5hostedConfig.h"
#include "OV5device.h"
#include "OV5devicePart.h"
#include "OV5devices.h"
#include "OV5deviceUser.h"

namespace {

constexpr unsigned kBeltpackY = 257;
constexpr unsigned kTickMs = 100;
// Room a device's part may take in a packet.
constexpr unsigned kPacketRoom = 1200;
constexpr double kTickGoalMs = 5;
constexpr uint8_t kDeviceFirstSequence = 0x40;

using Part = OV5_CONFIG_SERVER_DEVICE_PART;

double CpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double WallMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double ResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void PrintAgainst(const char* what, double ms, const char* goal) {
    std::printf("%-44s %9.3f ms   (goal %s)\n", what, ms, goal);
}

// The configuration, its devices and their carriers. The carriers outlive
// the configuration: a device whose carrier goes deletes itself.
struct Site {
    std::vector<std::unique_ptr<FakeDeviceCarrier>> carriers;
    std::unique_ptr<OV5hostedConfig> config;
    std::vector<OV5device*> devices;
    std::vector<Part> sent;  // the parts of the last poll, by device

    ~Site() {
        config.reset();
        carriers.clear();
    }

    bool Update(const std::string& json) {
        jsonHandler update;
        if (update.Parse(json.c_str()) != 0) return false;
        config->Update(update, false);
        return true;
    }

    // One poll of every device, as one tick assembles its packets: the
    // number of devices that put a part into it.
    int Poll() {
        int parts = 0;
        for (size_t i = 0; i < devices.size(); ++i)
            if (devices[i]->GetDeviceData(&sent[i], kPacketRoom) != 0)
                ++parts;
            else
                sent[i].deviceId = 0;
        return parts;
    }

    int Tick() {
        for (OV5device* device : devices) device->OnDeviceTimer(kTickMs);
        return Poll();
    }

    // Every device acknowledges the part it was sent in the last poll.
    void Acknowledge() {
        for (size_t i = 0; i < devices.size(); ++i) {
            if (sent[i].deviceId == 0) continue;
            Part ack;
            ack.deviceId = sent[i].deviceId;
            ack.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
            ack.sequence = devices[i]->ReceiveSequence();
            ack.acknowledge = sent[i].sequence;
            devices[i]->OnDeviceData(ack);
            sent[i].deviceId = 0;
        }
    }

    // Ticks until one tick finds nothing to send; false when that never happens.
    bool Settle() {
        for (int i = 0; i < 20; ++i) {
            if (Tick() == 0) return true;
            Acknowledge();
        }
        return false;
    }
};

// Handshake, first transmission and first keep-alive of one link, each
// acknowledged, each send wait run out. False when the link did not come up.
long g_LinkTransmissions = 0;

bool Link(OV5device* device) {
    device->HandleAudioLevel(-40);  // a device is offered handshakes once it is heard
    Part part;
    if (device->GetDeviceData(&part, kPacketRoom) == 0) return false;
    Part answer;
    answer.deviceId = device->Id();
    answer.kind = static_cast<uint8_t>(OV5devicePartKind::Handshake);
    answer.sequence = kDeviceFirstSequence;
    answer.acknowledge = part.sequence;
    device->OnDeviceData(answer);
    if (device->LinkState() != OV5linkState::Waiting) return false;
    // The first transmission holds the configuration information, the
    // confirmation and whatever following the user changed; the keep-alive
    // comes last.
    for (int round = 0; round < 64; ++round) {
        if (device->GetDeviceData(&part, kPacketRoom) == 0) return part.data == std::vector<unsigned char>{0x00};
        answer.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
        answer.acknowledge = part.sequence;
        device->OnDeviceData(answer);
        if (device->RetryCounter() != 0) return false;
        device->OnDeviceTimer(OV5device::kNewSendWaitMs);
        ++g_LinkTransmissions;
    }
    return false;
}

Site* g_Site = nullptr;

bool BuildSite(Site& site) {
    site.config = std::make_unique<OV5hostedConfig>();
    if (!site.Update(configgen::MaximumConfigurationUpdate())) return false;
    malloc_trim(0);
    const double residentBefore = ResidentMiB();
    const size_t heapBefore = mallinfo2().uordblks;

    double start = CpuMilliseconds();
    double wall = WallMilliseconds();
    OV5devices* list = site.config->Devices();
    for (int n = 1; n <= configgen::kUsers; ++n) {
        OV5device* device = list->CreateDeviceByType(kBeltpackY, static_cast<unsigned>(n), nullptr);
        if (device == nullptr) return false;
        site.devices.push_back(device);
    }
    const double createMs = CpuMilliseconds() - start;
    const double createWall = WallMilliseconds() - wall;
    const size_t heapCreated = mallinfo2().uordblks;

    std::string follow = "{\"Devices\":{";
    for (OV5device* device : site.devices)
        follow += (device == site.devices.front() ? "\"" : ",\"") + std::string(device->GetKey()) +
                  "\":{\"UserId\":" + std::to_string(1024 + device->Id()) + "}";
    follow += "}}";
    start = CpuMilliseconds();
    wall = WallMilliseconds();
    if (!site.Update(follow)) return false;
    const double followMs = CpuMilliseconds() - start;
    const double followWall = WallMilliseconds() - wall;
    const size_t heapFollowed = mallinfo2().uordblks;
    for (OV5device* device : site.devices) {
        auto* user = static_cast<OV5deviceUser*>(device);
        if (user->User() == nullptr || user->UserId()->Get() != static_cast<int>(1024 + device->Id())) {
            std::fprintf(stderr, "device %s does not follow its user\n", device->GetKey());
            return false;
        }
    }

    start = CpuMilliseconds();
    wall = WallMilliseconds();
    for (OV5device* device : site.devices) {
        site.carriers.push_back(std::make_unique<FakeDeviceCarrier>());
        device->SetCarrier(site.carriers.back().get());
        if (!Link(device)) {
            std::fprintf(stderr, "the link of device %s did not come up\n", device->GetKey());
            return false;
        }
    }
    const double linkMs = CpuMilliseconds() - start;
    const double linkWall = WallMilliseconds() - wall;
    site.sent.resize(site.devices.size());

    std::printf("%zu devices of type %u, one per user, each on its own carrier\n", site.devices.size(), kBeltpackY);
    std::printf("%-44s %9.1f ms CPU, %.1f ms wall\n", "create (CreateDeviceByType)", createMs, createWall);
    std::printf("%-44s %9.1f ms CPU, %.1f ms wall\n", "follow (\"UserId\" of every device, one update)", followMs,
                followWall);
    std::printf("%-44s %9.1f ms CPU, %.1f ms wall; %.1f transmissions per link\n",
                "link (handshake, first data, keep-alive)", linkMs, linkWall,
                static_cast<double>(g_LinkTransmissions) / static_cast<double>(site.devices.size()));
    std::printf(
        "%-44s %9.1f MiB resident, %.1f MiB heap (%.1f KiB per device)\n", "growth over create+follow+link",
        ResidentMiB() - residentBefore, static_cast<double>(mallinfo2().uordblks - heapBefore) / (1 << 20),
        static_cast<double>(mallinfo2().uordblks - heapBefore) / 1024 / static_cast<double>(site.devices.size()));
    auto kib = [&](size_t from, size_t to) {
        return static_cast<double>(to - from) / 1024 / static_cast<double>(site.devices.size());
    };
    std::printf("%-44s %9.1f KiB create, %.1f KiB follow, %.1f KiB link\n", "heap per device",
                kib(heapBefore, heapCreated), kib(heapCreated, heapFollowed), kib(heapFollowed, mallinfo2().uordblks));
    return site.Settle();
}

void BM_Tick(benchmark::State& state) {
    Site& site = *g_Site;
    long parts = 0;
    for (auto _ : state) {
        const int sent = site.Tick();
        if (sent != 0) {
            state.PauseTiming();
            parts += sent;
            site.Acknowledge();
            state.ResumeTiming();
        }
    }
    state.counters["parts_per_tick"] = static_cast<double>(parts) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Tick)->Unit(benchmark::kMillisecond);

// Quiet ticks and keep-alive ticks, timed one by one over `ticks` ticks.
void PrintTicks(Site& site, int ticks) {
    std::vector<double> quiet;
    std::vector<double> quietWall;
    std::vector<double> keepAlive;
    int keepAliveParts = 0;
    for (int i = 0; i < ticks; ++i) {
        const double wall = WallMilliseconds();
        const double start = CpuMilliseconds();
        const int sent = site.Tick();
        const double ms = CpuMilliseconds() - start;
        if (sent == 0) {
            quiet.push_back(ms);
            quietWall.push_back(WallMilliseconds() - wall);
        } else {
            keepAlive.push_back(ms);
            keepAliveParts = std::max(keepAliveParts, sent);
            site.Acknowledge();
        }
    }
    std::printf("\n%d ticks: %zu quiet, %zu with keep-alives (up to %d parts)\n", ticks, quiet.size(), keepAlive.size(),
                keepAliveParts);
    PrintAgainst("quiet tick, median CPU", Median(quiet), "< 5 ms, 5% of the tick");
    PrintAgainst("quiet tick, median wall", Median(quietWall), "< 5 ms, 5% of the tick");
    if (!quiet.empty()) PrintAgainst("quiet tick, slowest CPU", *std::max_element(quiet.begin(), quiet.end()), "none");
    if (!keepAlive.empty()) PrintAgainst("keep-alive tick, median CPU", Median(keepAlive), "none, every 5 s");
}

// A change, then one poll of every device: the CPU time of both and the
// devices that had a part in the poll. Repeated with alternating changes.
void PrintChange(Site& site, const char* what, const std::vector<std::string>& changes) {
    std::vector<double> times;
    std::vector<int> counts;
    std::vector<std::string> keys;
    for (int round = 0; round < 6; ++round) {
        if (!site.Settle()) {
            std::printf("%s: the devices do not settle\n", what);
            return;
        }
        // Right after a tick in which nothing was sent: no send wait runs and
        // no keep-alive is due, so the poll holds only what the change made.
        const double start = CpuMilliseconds();
        if (!site.Update(changes[static_cast<size_t>(round) % changes.size()])) return;
        const int parts = site.Poll();
        times.push_back(CpuMilliseconds() - start);
        counts.push_back(parts);
        keys.clear();
        for (size_t i = 0; i < site.devices.size() && keys.size() < 4; ++i)
            if (site.sent[i].deviceId != 0) keys.push_back(site.devices[i]->GetKey());
        site.Acknowledge();
    }
    std::string list;
    for (const std::string& key : keys) list += (list.empty() ? "" : ",") + key;
    std::printf("%-44s %9.3f ms   (goal < 100 ms, one tick); devices with a part: %d..%d [%s]\n", what, Median(times),
                *std::min_element(counts.begin(), counts.end()), *std::max_element(counts.begin(), counts.end()),
                list.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    auto site = std::make_unique<Site>();
    if (!BuildSite(*site)) {
        std::fprintf(stderr, "the site could not be built\n");
        return 1;
    }
    g_Site = site.get();
    benchmark::RunSpecifiedBenchmarks();

    PrintTicks(*site, 200);
    std::printf("\n");
    const int group = 5;
    PrintChange(*site, "group rename + poll, median CPU",
                {"{\"Groups\":{\"" + std::to_string(group) + "\":{\"Name\":\"Renamed A\"}}}",
                 "{\"Groups\":{\"" + std::to_string(group) + "\":{\"Name\":\"Renamed B\"}}}"});
    const int user = 17;
    const int assigned = configgen::GroupOf(user, 1);
    const int other = assigned == 200 ? 201 : 200;
    PrintChange(*site, "channel 1 of user 17 \"Assign\" + poll, median",
                {"{\"Users\":{\"" + std::to_string(user) +
                     "\":{\"Channels\":{\"1\":{\"Assign\":" + std::to_string(other) + "}}}}}",
                 "{\"Users\":{\"" + std::to_string(user) +
                     "\":{\"Channels\":{\"1\":{\"Assign\":" + std::to_string(assigned) + "}}}}}"});
    g_Site = nullptr;
    site.reset();
    benchmark::Shutdown();
    return 0;
}
