// Entry point of tethera, the support engineer's relay.
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "OV5constants.h"
#include "OV5net.h"
#include "OVRconfig.h"
#include "OVRwebserver.h"
#include "TetheraBuildInfo.h"

namespace {

constexpr int kWebPort = 2002;

extern "C" void OnTerminationSignal(int number) {
    // Only what is safe in a signal handler: the line, then the end.
    char line[32] = "signal: ";
    std::size_t length = std::strlen(line);
    char digits[12];
    int count = 0;
    unsigned value = static_cast<unsigned>(number);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 11);
    while (count > 0) line[length++] = digits[--count];
    line[length++] = '\n';
    (void)!write(STDOUT_FILENO, line, length);
    _exit(0);
}

void PrintBanner() {
    std::cout << "Orvane 5 Tethera\n"
              << "Version: 5.0.0\n"
              << "Git: " << TETHERA_BUILD_BRANCH << ":" << TETHERA_BUILD_HASH << "\n"
              << "Pipeline: " << TETHERA_BUILD_NUMBER << "\n"
              << __DATE__ << " / " << __TIME__ << std::endl;
}

// The directory of the program: from its path as started, or from the
// running executable when it was found on the search path.
std::string ProgramDirectory(const std::string& argv0) {
    if (argv0.find('/') != std::string::npos) return argv0.substr(0, argv0.find_last_of('/'));
    std::error_code error;
    const std::filesystem::path running = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : running.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, OnTerminationSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << std::unitbuf;
    PrintBanner();

    std::string error;
    ov5constants::CloudService cloud;
    if (!ov5constants::CheckKeyOverrides(error) ||
        !ov5constants::ReadCloudService(ov5constants::kCloudHostVariable, cloud, error)) {
        std::cerr << error << std::endl;
        return 1;
    }
    const std::string listenAddress = TetheraListenAddress();
    auto loop = std::make_unique<ov5net::EventLoop>();
    if (const char* caFile = std::getenv(ov5constants::kCloudCaFileVariable); caFile != nullptr && caFile[0] != '\0') {
        if (!loop->AddTrustedCaFile(caFile)) {
            std::cerr << ov5constants::kCloudCaFileVariable
                      << " names a file without a readable certificate: " << caFile << std::endl;
            return 1;
        }
    }

    const std::string webRoot = ProgramDirectory(argc > 0 ? argv[0] : "") + "/frontend";
    // Both live until main returns; the web server is stopped before that.
    auto config = std::make_unique<OVRconfig>();
    auto webServer = std::make_unique<OVRwebserver>(*config);
    if (webServer->Initialize(std::move(loop), webRoot, listenAddress, kWebPort, cloud.host, cloud.port) != 0) {
        std::cerr << "Server could not be started, probably an instance is running already." << std::endl;
        return 255;
    }

    std::string word;
    while (std::cin >> word) {
        if (word == "q") break;
    }
    // Without a console (input closed) the relay runs until it is told to end.
    if (word != "q") {
        for (;;) pause();
    }
    webServer->Stop();
    return 0;
}
