// Entry point of ov5server.
#include <csignal>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#if defined(__GLIBC__)
#endif

#include "ConfigurationServer.h"
#include "OV5buildInfo.h"
#include "OV5console.h"
#include "OV5consoleAddresses.h"
#include "OV5constants.h"
#include "OV5fileLimit.h"
#include "OV5monitoring.h"
#include "OV5webSettings.h"

namespace {

constexpr int kWebPort = 2001;
// Descriptors the server needs besides its web connections: standard
// streams, the device sockets, the event loop's own, files being saved.
constexpr std::uint64_t kReservedFiles = 64;

void PrintBanner() {
    std::cout << "Orvane 5 server\n"
              << "Version: 5.0.0\n"
              << "Git: " << OV5_BUILD_BRANCH << ":" << OV5_BUILD_HASH << "\n"
              << "Pipeline: " << OV5_BUILD_NUMBER << "\n"
              << __DATE__ << " / " << __TIME__ << std::endl;
}

// Loads the file named by "l <file>"; without one, resumes what the server
// held when it last ran with this user data directory.
void StartupLoad(ConfigurationServer& server, const std::vector<std::string>& arguments, const std::string& userData) {
    if (arguments.size() <= 1 || arguments[1].empty() || arguments[1][0] != 'l') {
        const std::string resumed = server.Resume(userData);
        if (!resumed.empty()) {
            std::cout << "Resumed from: " << resumed << std::endl;
        } else if (arguments.size() <= 1) {
            std::cout << "starting with empty configuration" << std::endl;
        }
        return;
    }
    // "l" without a file name is reported like a missing file.
    const std::string path = arguments.size() > 2 ? arguments[2] : std::string();
    if (!server.LoadFromFile(path)) {
        std::cerr << "Not loaded, file does not exist, path: " << path << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ConfigurationServer::ConfigureMemory();
    InstallTerminationSignal();
    std::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the server
    std::cout << std::unitbuf;
    PrintBanner();

    // A key given in the environment that cannot be read stops the server
    // before anything is created with the wrong key.
    std::string keyError;
    if (!ov5constants::CheckKeyOverrides(keyError)) {
        std::cerr << keyError << std::endl;
        return 1;
    }
    OV5webSettings webSettings;
    std::string settingsError;
    if (!ReadWebSettings(webSettings, settingsError)) {
        std::cerr << settingsError << std::endl;
        return 1;
    }
    const std::string fileWarning =
        OpenFileLimitWarning(RaiseOpenFileLimit(), webSettings.loop.maxConnections + kReservedFiles,
                             "that OV5_MAX_CONNECTIONS needs; new connections may fail before that bound");
    if (!fileWarning.empty()) std::cout << fileWarning << std::endl;
    if (webSettings.tls) {
        const std::string certificate =
            ov5monitoring::CertificateWarning(webSettings.certificate.notBefore, webSettings.certificate.notAfter,
                                              static_cast<long long>(std::time(nullptr)));
        if (!certificate.empty()) std::cout << "Warning: " << certificate << std::endl;
    }
    // Lives until main returns, after the console has stopped it.
    auto server = std::make_unique<ConfigurationServer>();
    server->SetWebSettings(webSettings);

    const std::vector<std::string> arguments(argv, argv + argc);
    const std::string argv0 = arguments.empty() ? std::string() : arguments[0];
    const std::string userData = UserDataDirectory(arguments);
    const std::string webRoot = FrontendPath(argv0);

    OV5historySettings historySettings;
    if (!ReadHistorySettings(historySettings, settingsError)) {
        std::cerr << settingsError << std::endl;
        return 1;
    }
    server->SetHistorySettings(historySettings);
    server->OpenHistory(userData);
    {
        // A configuration loaded at start came from a file.
        OV5history::ActorScope actor(server->History(), OV5actor::Kind::kFile);
        StartupLoad(*server, arguments, userData);
    }
    std::cout << "webRoot = " << webRoot << std::endl;

    if (server->Start(webRoot, ExePath(argv0), userData, WatermarkPath(argv0), kWebPort) != 0) {
        std::cerr << "Server could not be started, probably an instance is running already." << std::endl;
        return -1;
    }
    OV5webPortSchemes schemes;
    schemes.https = webSettings.tls;
    schemes.http = !webSettings.serverTls.only;
    for (const std::string& line : ConsoleAddressLines(LocalListeningAddresses(), kWebPort, schemes)) {
        std::cout << line << std::endl;
    }

    ConsoleInput console(STDIN_FILENO, TerminationSignalFd());
    return RunConsole(*server, console);
}
