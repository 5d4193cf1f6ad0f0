// Remote support latency against the real programs, inside a network
// namespace of the server's own (run it as root; it never touches the
// machine's network): ov5server, the test relay playing the cloud service
// over TLS, and tethera, with a websocket front end on each side.
//
//   remote_bench [edits per direction, default 50, at most 1000]
//
// Remote to local: the engineer's front end on tethera renames a user; the
//   time until the server's local front end has the new name.
// Local to remote: the local front end renames a user; the time until the
//   engineer's front end has it.
// Relay: the round trip of a text echoed by the relay (one pass through it,
//   in and out), measured by a client of its own in the same run.
// Goal: p99 of each direction within two poll intervals (2 x 100 ms) plus
//   the relay's p99.
//
// The programs default to ../server/ov5server and ../tethera/common/tethera
// relative to this one; the relay needs python3 with python3-websockets, and
// openssl makes its certificate.
#include "../tests/support/FrontEndMessage.h"
#include "../tests/support/ProgramPorts.h"
#include "../tests/support/ServerProcess.h"
#include "../tests/support/TestCertificates.h"
#include "../tests/support/WebTestClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using testports::kRelayPort;
using testports::kTetheraPort;
using testports::kWebPort;

constexpr double kPollMs = 100.0;
constexpr int kMaxEdits = 1000;
const char kKey[] = "bench-key-9";

using webtest::Msg;

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    return values[at];
}

bool ReadUntil(webtest::WebsocketClient& client, const std::string& part, std::chrono::milliseconds timeout = 5s) {
    std::string text;
    return client.ReadUntil(part, text, timeout);
}

bool LogIn(webtest::WebsocketClient& client, int port) {
    int challenge = -1;
    std::string text;
    return client.Connect(port) && client.ReadChallenge(challenge) &&
           client.Send(webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(challenge) + kKey), 1)) &&
           client.ReadUntil("[CONFIG] complete", text);
}

bool MakeCertificates(const fs::path& dir) {
    return testfiles::MakeTestCertificates(dir, {"ca"}, {{"relay", "ca", "localhost"}});
}

// A client of the relay's own that has it echo `count` texts one at a time
// and prints each round trip in milliseconds.
const char kEchoClient[] = R"(
import asyncio, ssl, sys, time, websockets
async def main():
    context = ssl.create_default_context(cafile=sys.argv[2])
    async with websockets.connect("wss://localhost:%s" % sys.argv[1], ssl=context) as link:
        for i in range(int(sys.argv[3])):
            start = time.monotonic()
            await link.send("echo %d" % i)
            await link.recv()
            print("%.3f" % ((time.monotonic() - start) * 1000.0))
asyncio.run(main())
)";

void Report(const char* name, const std::vector<double>& values) {
    std::printf("%-16s n=%3zu  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", name, values.size(),
                Percentile(values, 0.5), Percentile(values, 0.99),
                values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const int edits = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, kMaxEdits) : 50;
    if (!CanUseNetworkNamespaces()) {
        std::fprintf(stderr, "remote_bench needs root (it runs the programs in a network namespace)\n");
        return 77;
    }
    const fs::path here = fs::canonical(fs::path("/proc/self/exe")).parent_path();
    const fs::path server = here / ".." / "server" / "ov5server";
    const fs::path tethera = here / ".." / "tethera" / "common" / "tethera";
    const fs::path dir = fs::temp_directory_path() / ("ov5-remote-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "frontend");
    if (!MakeCertificates(dir)) {
        std::fprintf(stderr, "openssl could not make the relay's certificate\n");
        return 1;
    }
    fs::create_symlink(server, dir / "ov5server");
    fs::create_symlink(tethera, dir / "tethera");
    setenv("OV5_CHALLENGE_KEY", kKey, 1);
    setenv("OV5_CLOUD_HOST", ("localhost:" + std::to_string(kRelayPort)).c_str(), 1);
    setenv("OV5_CLOUD_CA_FILE", (dir / "ca.pem").c_str(), 1);

    int status = 1;
    {
        ServerProcess ov5;
        ServerProcess relay;
        ServerProcess engineerSide;
        if (!ov5.Start((dir / "ov5server").string(), {}, dir.string()) || !ov5.WaitForOutput("WEB DONE\n")) {
            std::fprintf(stderr, "ov5server did not start: %s\n", ov5.Error().c_str());
            fs::remove_all(dir);
            return 1;
        }
        const std::string ns = ov5.NetworkNamespacePath();
        relay.JoinNetworkNamespace(ns);
        relay.Start("/usr/bin/python3",
                    {OV5_TEST_RELAY, "--port", std::to_string(kRelayPort), "--cert", (dir / "relay.pem").string(),
                     "--key", (dir / "relay.key").string()},
                    dir.string());
        engineerSide.JoinNetworkNamespace(ns);
        engineerSide.Start((dir / "tethera").string(), {}, dir.string());
        if (!relay.WaitForOutput("READY") || !engineerSide.WaitForOutput("WEB DONE\n")) {
            std::fprintf(stderr, "the relay or tethera did not start: %s%s\n", relay.Error().c_str(),
                         engineerSide.Error().c_str());
        } else {
            std::vector<double> remoteToLocal, localToRemote, relayEcho;
            bool ok = webtest::RunInNetworkNamespace(ns, [&] {
                webtest::WebsocketClient local, engineer;
                if (!LogIn(local, kWebPort) ||
                    !local.Send(Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"start\"}}}")) ||
                    !local.Send(Msg("[CONFIG] request", "{\"RemoteConnection\":{\"Enable\":1}}")))
                    return;
                std::smatch shown;
                std::string text;
                if (!local.ReadMatch("\"status\":2,\"connectionId\":\"([^\"]+)\",\"connectionPassword\":\"([^\"]+)\"",
                                     shown, text, 10s))
                    return;
                const std::string join = "{\"CloudConnection\":{\"connectionId\":\"" + shown[1].str() +
                                         "\",\"connectionPassword\":\"" + shown[2].str() + "\"}}";
                if (!LogIn(engineer, kTetheraPort) || !engineer.Send(Msg("[SUPPORT] join", join)) ||
                    !ReadUntil(engineer, "\"start\""))
                    return;
                // Renames sent by `from`, each timed until `to` shows it (and `from` has its echo).
                const auto timeEdits = [&](webtest::WebsocketClient& from, webtest::WebsocketClient& to,
                                           const std::string& prefix, std::vector<double>& times) {
                    for (int i = 0; i < edits; ++i) {
                        const std::string name = prefix + std::to_string(i);
                        const auto start = Clock::now();
                        from.Send(Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"" + name + "\"}}}"));
                        if (!ReadUntil(to, "\"" + name + "\"")) return false;
                        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                        ReadUntil(from, "\"" + name + "\"");
                    }
                    return true;
                };
                if (timeEdits(engineer, local, "remote ", remoteToLocal))
                    timeEdits(local, engineer, "local ", localToRemote);
            });
            ServerProcess echo;
            echo.JoinNetworkNamespace(ns);
            echo.Start(
                "/usr/bin/python3",
                {"-c", kEchoClient, std::to_string(kRelayPort), (dir / "ca.pem").string(), std::to_string(edits)},
                dir.string());
            if (echo.WaitForExit(60s) == 0) {
                std::istringstream lines(echo.Output());
                for (double ms; lines >> ms;) relayEcho.push_back(ms);
            }
            ok = ok && static_cast<int>(remoteToLocal.size()) == edits &&
                 static_cast<int>(localToRemote.size()) == edits && !relayEcho.empty();
            Report("remote to local", remoteToLocal);
            Report("local to remote", localToRemote);
            Report("relay echo", relayEcho);
            const double goal = 2 * kPollMs + Percentile(relayEcho, 0.99);
            const bool met = Percentile(remoteToLocal, 0.99) <= goal && Percentile(localToRemote, 0.99) <= goal;
            std::printf("goal: p99 <= 2 x %.0f ms + relay p99 = %.1f ms: %s\n", kPollMs, goal,
                        !ok   ? "incomplete run"
                        : met ? "met"
                              : "missed");
            status = ok ? 0 : 1;
        }
        engineerSide.Write("q\n");
        engineerSide.WaitForExit();
        ov5.Write("q\n");
        ov5.WaitForExit();
    }
    fs::remove_all(dir);
    return status;
}
