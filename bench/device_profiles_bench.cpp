// Cost of the device profiles every user carries, for a maximum configuration
// of 3000 users: the empty "DeviceProfiles" node each user starts with, a
// user holding one profile of every type JSON creates, and a line in/out user
// (mode node linked to its "LineInOut" profile).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV5_BENCH=ON
//   ninja -C build-bench device_profiles_bench && build-bench/bench/device_profiles_bench
//
// Counters: time per user, heap bytes per user (glibc's allocator statistics)
// and tree nodes per user.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

#include "OV5userDeviceProfileTypes.h"
#include "jsValues.h"

namespace {

constexpr int kUsers = 3000;
const char* const kJsonTokens[] = {"BPZ", "BPY", "PSZ", "PS", "2WR", "4WR", "MRK", "WP", "WPZ", "RDZ", "TWC"};

size_t HeapInUse() { return mallinfo2().uordblks; }

int CountNodes(jsObject* node) {
    int count = 1;
    for (jsObject* c = node->GetFirstChild(); c; c = c->GetNext()) count += CountNodes(c);
    return count;
}

std::unique_ptr<jsObject> EmptySet() {
    auto user = std::make_unique<jsObject>("user");
    user->AddChild(new OV5userDeviceProfiles());
    return user;
}

std::unique_ptr<jsObject> EveryProfile() {
    auto user = EmptySet();
    jsObject* profiles = user->GetFirstChild();
    for (const char* token : kJsonTokens) profiles->AddChild(OV5userDeviceProfiles::CreateProfileForKey(token));
    return user;
}

std::unique_ptr<jsObject> LineInOutUser() {
    auto user = EmptySet();
    auto* profiles = static_cast<OV5userDeviceProfiles*>(user->GetFirstChild());
    jsObject* channels = user->AddChild(new jsObject("Channels"));
    auto* mode = user->AddChild(new OV5userLineInOutMode());
    mode->Link(channels, profiles->FindOrCreateLineInOut());
    return user;
}

// Makes a tree for each of the users with `make` and counts per user the
// time, the heap and the nodes, less the `uncounted` nodes of a tree that
// are not the user's own.
template <class Make>
void MeasurePerUser(benchmark::State& state, Make make, int uncounted) {
    size_t bytes = 0;
    int nodes = 0;
    for (auto _ : state) {
        std::vector<decltype(make())> users;
        users.reserve(kUsers);
        const size_t before = HeapInUse();
        for (int i = 0; i < kUsers; ++i) users.push_back(make());
        state.PauseTiming();
        bytes = HeapInUse() - before;
        nodes = CountNodes(users.front().get()) - uncounted;
        state.ResumeTiming();
        users.clear();  // destruction is part of the cost of reloading
    }
    state.counters["time_per_user"] = benchmark::Counter(static_cast<double>(state.iterations()) * kUsers,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_user"] = static_cast<double>(bytes) / kUsers;
    state.counters["nodes_per_user"] = nodes;
}

// The stand-in "user" node above the profiles is not counted.
template <std::unique_ptr<jsObject> (*Make)()>
void BM_ProfileSets(benchmark::State& state) {
    MeasurePerUser(state, Make, 1);
}

// One profile type (by JSON token index) for every user.
void BM_OneProfileType(benchmark::State& state) {
    const char* token = kJsonTokens[state.range(0)];
    MeasurePerUser(
        state,
        [token] { return std::unique_ptr<OV5userDeviceProfile>(OV5userDeviceProfiles::CreateProfileForKey(token)); },
        0);
    state.SetLabel(token);
}

BENCHMARK_TEMPLATE(BM_ProfileSets, EmptySet)->Name("EmptyProfileSets/3000")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ProfileSets, EveryProfile)->Name("EveryProfileType/3000")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ProfileSets, LineInOutUser)->Name("LineInOutUsers/3000")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneProfileType)->DenseRange(0, std::size(kJsonTokens) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
