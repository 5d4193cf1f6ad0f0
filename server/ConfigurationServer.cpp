#include "ConfigurationServer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "OV5commandHooks.h"
#include "OV5config.h"
#include "OV5configSettings.h"
#include "OV5configWebsocket.h"
#include "OV5devices.h"
#include "OV5groups.h"
#include "OV5fileIOThread.h"
#include "OV5firmwareImage.h"
#include "OV5networkSockets.h"
#include "OV5network.h"
#include "OV5networkThread.h"
#include "OV5net.h"
#include "OV5scripts.h"
#include "OV5serverLinks.h"
#include "OV5templates.h"
#include "OV5usbDevices.h"
#include "OV5usbManager.h"
#include "OV5usbModel.h"
#include "OV5users.h"
#include "OV5wireless.h"
#include "OV5webserver.h"
#include "OV5wholeFile.h"
#include "jsJson.h"

ConfigurationServer g_ConfigurationServer;
OV5configWebsocket g_ConfigWebsocket(g_Config);
// Defined here, where the components of the process are wired to its configuration.
OV5fileIOThread g_OV5fileIOThread(g_Config);
OV5networkThread g_OV5networkThread(g_Config);
OV5networkSocket g_OV5networkSocket;
OV5discoverySocket g_OV5discoverySocket;
OV5updateSocket g_OV5updateSocket;

// Set to 1, the server makes its test devices at start.
constexpr const char* kDemoDevicesVariable = "OV5_DEMO_DEVICES";

// Image files, of the configuration or of a script, are read up to this size.
constexpr size_t kMaxImageFileBytes = 1048576;

namespace {

// The save commands of the front ends reach the file thread through this.
class FileThreadHooks : public OV5fileHooks {
public:
    void Save(OV5connection* connection, bool beforeQuit) override { g_OV5fileIOThread.Save(connection, beforeQuit); }
    void RequestRemoveMarker() override { g_OV5fileIOThread.RequestRemoveMarker(); }
};

FileThreadHooks g_FileThreadHooks;

// The encryption commands of the front ends are the configuration root's.
class EncryptionCommandHooks : public OV5encryptionHooks {
public:
    void ProgramEncryptionKey(const rapidjson::Value& request, int action, int target) override {
        g_Config.ProgramEncryptionKey(request, action, target);
    }
};

EncryptionCommandHooks g_EncryptionCommandHooks;

// The commands of the front ends on the device network are the registry's.
class NetworkCommandHooks : public OV5networkCommandHooks {
public:
    void Adopt(const std::string& itemId) override { g_Config.NetworkAdopt(itemId); }
    void RemoveOffline() override {
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        if (OV5network* network = g_Config.Network()) network->RemoveOffline();
    }
    void ScanNetwork() override { g_ConfigurationServer.ScanNetwork(); }
    void Join(const rapidjson::Value& payload) override { g_Config.Join(payload); }
    void UpdateFirmware(const rapidjson::Value& request) override {
        // The files are decoded and checked before the mutex is taken; the
        // images are handed to the items under it.
        std::vector<std::vector<unsigned char>> images;
        std::vector<std::string> keys;
        if (!OV5network::PrepareFirmwareImages(request, images, keys)) return;
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        if (OV5network* network = g_Config.Network()) network->UpdateFirmware(images, keys);
    }
    void UpdateDefaultConfig(const rapidjson::Value& /*payload*/) override {
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        if (OV5network* network = g_Config.Network()) network->UpdateDefaultConfig();
    }
};

NetworkCommandHooks g_NetworkCommandHooks;

// The USB devices: the HID service chosen at start (OV5_HID_SIMULATOR), the
// manager thread on it and the model "UsbDevices" it reports to.
std::unique_ptr<OV5hidService> g_UsbHidService;
std::unique_ptr<OV5usbModel> g_UsbModel;
std::unique_ptr<OV5usbManager> g_UsbManager;
// The USB DECT beltpacks find their wireless clients through it.
OV5wirelessUsbClients g_WirelessUsbClients(g_Config);

std::string DirectoryOf(const std::string& path);

// The USB devices' commands: offline devices go from the model; firmware is
// queued for the manager thread, which alone touches the devices.
class UsbCommandHooks : public OV5usbCommandHooks {
public:
    void UpdateFirmware(const rapidjson::Value& payload) override {
        if (g_UsbManager) g_UsbManager->UpdateFirmware(payload);
    }
    // The recovery file lies in the configuration's base directory.
    void LoadRecoveryFirmware(const rapidjson::Value& payload) override {
        if (g_UsbManager) g_UsbManager->LoadRecoveryFirmware(payload, DirectoryOf(g_Config.DefaultConfigPath()));
    }
    void RemoveOffline() override {
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        if (OV5usbDevices* devices = g_Config.UsbDevices()) devices->RemoveOffline();
    }
};

UsbCommandHooks g_UsbCommandHooks;

// The firmware update port's datagrams go to whichever registry the root holds.
class FirmwarePackets : public OV5firmwarePacketHandler {
public:
    void HandleFirmwarePacket(std::span<const unsigned char> datagram, uint32_t sender) override {
        if (OV5network* network = g_Config.Network()) network->HandleFirmwarePacket(datagram, sender);
    }
};

FirmwarePackets g_FirmwarePackets;

// Made on first use: it refers to the web server and the root, globals of other files.
OV5serverLinks& ServerLinks() {
    static OV5serverLinks links(g_WebServer, g_Config);
    return links;
}

// The device sockets in the order they are opened and stopped.
std::array<OV5receiveSocket*, 3> DeviceSockets() {
    return {&g_OV5networkSocket, &g_OV5discoverySocket, &g_OV5updateSocket};
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(0, slash);
}

// Reads a whole file; false when it cannot be opened or is shorter than its size.
bool ReadWholeFile(const std::string& path, std::vector<char>& data) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(file) : -1;
    ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        data.resize(static_cast<size_t>(size));
        ok = std::fread(data.data(), 1, data.size(), file) == data.size();
    }
    std::fclose(file);
    return ok;
}

}  // namespace

std::string ExecutableDirectory(const std::string& argv0, const std::string& runningExecutable) {
    if (argv0.find_first_of("/\\") != std::string::npos) return DirectoryOf(argv0);
    if (runningExecutable.find('/') != std::string::npos) return DirectoryOf(runningExecutable);
    return ".";
}

std::string FindOnSearchPath(const std::string& name, const std::string& searchPath) {
    if (name.empty()) return std::string();
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(searchPath.find(':', start), searchPath.size());
        const std::string directory = end > start ? searchPath.substr(start, end - start) : std::string(".");
        const std::string candidate = directory + "/" + name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == searchPath.size()) return std::string();
        start = end + 1;
    }
}

std::string ExePath(const std::string& argv0) {
    std::string running;
    if (argv0.find_first_of("/\\") == std::string::npos) {
        std::error_code error;
        running = std::filesystem::read_symlink("/proc/self/exe", error).string();
        if (error) {
            const char* searchPath = std::getenv("PATH");
            running = FindOnSearchPath(argv0, searchPath != nullptr ? searchPath : "");
        }
    }
    return ExecutableDirectory(argv0, running);
}

std::string ProgramDataDirectory(const std::string& exeDirectory, const std::string& installedData) {
    std::error_code error;
    if (std::filesystem::is_directory(exeDirectory + "/frontend", error)) return exeDirectory;
    if (installedData.empty()) return exeDirectory;
    const std::string installed = installedData[0] == '/' ? installedData : exeDirectory + "/" + installedData;
    if (std::filesystem::is_directory(installed + "/frontend", error)) return installed;
    return exeDirectory;
}

namespace {

std::string DataDirectory(const std::string& argv0) {
    return ProgramDataDirectory(ExePath(argv0), OV5_INSTALLED_DATA_DIRECTORY);
}

}  // namespace

std::string FrontendPath(const std::string& argv0) { return DataDirectory(argv0) + "/frontend"; }
std::string WatermarkPath(const std::string& argv0) { return DataDirectory(argv0) + "/.ov5wm"; }

std::string UserDataDirectory(const std::vector<std::string>& arguments) {
    std::string directory = ".";
    for (const std::string& argument : arguments) {
        if (argument.rfind("user_data", 0) != 0) continue;
        const size_t blank = argument.find(' ');
        directory = blank == std::string::npos ? argument : argument.substr(blank + 1);
    }
    return directory;
}

int ConfigurationServer::Start(const std::string& webRoot, const std::string& /*exePath*/,
                               const std::string& userDataDir, const std::string& watermarkPath, int port) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    g_Config.SetDefaultConfigPath(userDataDir + "/default.ov5");
    g_OV5fileIOThread.SetBaseDirectory(userDataDir);
    g_Config.CreateIfEmpty();
    {
        // A configuration created just now is announced at the first tick already.
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        int& countdown = g_Config.NetworkRuntime().configInfoCountdownMs;
        countdown = std::min(countdown, m_WebSettings.firstAnnouncementMs);
    }
    // Made before the web service runs: its commands reach the manager.
    if (!g_UsbManager) {
        g_UsbHidService = OV5createHidService();
        g_UsbModel = std::make_unique<OV5usbModel>(g_Config, g_Config.ConfigMutex(), [] { return g_Config.IsBusy(); });
        g_UsbManager = std::make_unique<OV5usbManager>(*g_UsbHidService);
        g_UsbModel->SetHardware(g_UsbManager.get());
        g_UsbModel->SetWirelessClients(&g_WirelessUsbClients);
        g_UsbManager->SetModel(g_UsbModel.get());
    }
    g_ConfigWebsocket.Hooks().Install<OV5fileHooks>(&g_FileThreadHooks);
    g_ConfigWebsocket.Hooks().Install<OV5encryptionHooks>(&g_EncryptionCommandHooks);
    g_ConfigWebsocket.Hooks().Install<OV5networkCommandHooks>(&g_NetworkCommandHooks);
    g_ConfigWebsocket.Hooks().Install<OV5usbCommandHooks>(&g_UsbCommandHooks);
    g_WebServer.SetCommandProtocol(&g_ConfigWebsocket);
    // Servers of one configuration serve it on the same port: a slave finds its master there.
    ServerLinks().Master().SetMasterPort(port);
    ServerLinks().Install(g_ConfigWebsocket);
    g_WebServer.SetAllowedOrigins(m_WebSettings.allowedOrigins);
    g_WebServer.SetCloudService(m_WebSettings.cloud.host, m_WebSettings.cloud.port);
    g_WebServer.SetMetricsEnabled(m_WebSettings.metrics);
    g_WebServer.SetMonitoredThreads({{"network", [] { return g_OV5networkThread.LastTick(); }},
                                     {"file", [] { return g_OV5fileIOThread.LastTick(); }}});
    g_ConfigWebsocket.Hooks().Install<OV5supportHooks>(&g_WebServer.RemoteLink());
    auto loop = std::make_unique<ov5net::EventLoop>(m_WebSettings.loop);
    // A file that was readable but holds no certificate only costs the links
    // to a private service; the server itself is not held up for it.
    if (!m_WebSettings.cloudCaFile.empty() && !loop->AddTrustedCaFile(m_WebSettings.cloudCaFile))
        std::cerr << "No certificate could be read from " << m_WebSettings.cloudCaFile << std::endl;
    // The settings were checked at start; files changed since stop it here.
    if (m_WebSettings.tls && loop->UseServerTls(m_WebSettings.serverTls) != ov5net::ServerTlsError::kNone) {
        std::cerr << "The web port's certificate or key can no longer be read" << std::endl;
        return -1;
    }
    if (g_WebServer.Initialize(g_Config, std::move(loop), webRoot, port) != 0) return -1;

    // The registry hears the device packets and sends with the network socket.
    g_Config.SetNetworkSocket(&g_OV5networkSocket);
    g_OV5networkSocket.SetHandler(&g_Config.NetworkPackets(), &g_Config.ConfigMutex());
    g_OV5discoverySocket.SetHandler(&g_Config.DiscoveryClients());
    g_OV5updateSocket.SetHandler(&g_FirmwarePackets, &g_Config.ConfigMutex());
    {
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        g_Config.NetworkRuntime().updateSocket = &g_OV5updateSocket;
    }
    // A device port that cannot be opened leaves the server without that part
    // of the device network; the web service still runs.
    for (OV5receiveSocket* socket : DeviceSockets()) {
        if (!socket->Initialize()) std::fprintf(stderr, "UDP port %u could not be opened\n", unsigned{socket->Port()});
    }

    if (g_OV5networkThread.Start(OV5networkThread::kPeriodMs) != 0) return -1;
    if (g_UsbManager->Start(OV5usbManager::kPeriodMs) != 0) return -1;
    if (g_OV5fileIOThread.Start(OV5fileIOThread::kPeriodMs) != 0) return -1;

    ApplyWaterMark(watermarkPath);
    if (const char* demo = std::getenv(kDemoDevicesVariable); demo != nullptr && std::string(demo) == "1")
        CreateDummyDevices();
    return 0;
}

void ConfigurationServer::CreateDummyDevices() {
    int count;
    {
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        count = g_Config.Devices()->CreateDummyDevices();
        if (OV5usbDevices* usb = g_Config.UsbDevices()) usb->CreateDummyDevices();
    }
    std::printf("Test devices created: %d\n", count);
    std::fflush(stdout);
}

void ConfigurationServer::Stop() {
    g_OV5fileIOThread.Stop();
    // Kept until the process ends: the web thread may still hand it a command.
    if (g_UsbManager) g_UsbManager->Stop();
    g_OV5networkThread.Stop();
    for (OV5receiveSocket* socket : DeviceSockets()) socket->Stop();
    g_OV5networkSocket.SetHandler(nullptr, nullptr);
    g_OV5discoverySocket.SetHandler(nullptr);
    g_OV5updateSocket.SetHandler(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        g_Config.NetworkRuntime().updateSocket = nullptr;
    }
    g_WebServer.Stop();
    ServerLinks().Uninstall(g_ConfigWebsocket);
    g_WebServer.SetCommandProtocol(nullptr);
    g_ConfigWebsocket.Hooks().Install<OV5fileHooks>(nullptr);
    g_ConfigWebsocket.Hooks().Install<OV5encryptionHooks>(nullptr);
    g_ConfigWebsocket.Hooks().Install<OV5networkCommandHooks>(nullptr);
    g_ConfigWebsocket.Hooks().Install<OV5usbCommandHooks>(nullptr);
    // Last, when nothing can change the configuration any more.
    g_OV5fileIOThread.WriteRecoveryFile();
}

void ConfigurationServer::ConfigureMemory() {
#if defined(__GLIBC__)
    // Whole-tree texts of tens of MB are written into buffers that grow and
    // are freed again on every login, full push and save. Kept in the heap
    // (where the allocator's moving threshold puts buffers after the first
    // few were freed), their pages stay with the process and a growing one
    // is copied; mapped on their own they grow by remapping and go back to
    // the system when freed.
    constexpr int kOwnMappingBytes = 1 << 20;
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
#endif
}

bool ConfigurationServer::LoadFromFile(const std::string& path) {
    if (!g_Config.LoadWholeFile(path.c_str())) return false;
    g_Config.RefreshConfigName();
#if defined(__GLIBC__)
    // What the load freed on the way (the pieces of the file, the nodes of
    // the configuration it replaced) goes back to the system, in a few
    // milliseconds.
    malloc_trim(0);
#endif
    return true;
}

std::string ConfigurationServer::Resume(const std::string& userDataDir) {
    g_OV5fileIOThread.SetBaseDirectory(userDataDir);
    struct Candidate {
        std::string path;
        bool recovery;
        timespec modified;
    };
    std::vector<Candidate> candidates;
    for (const auto& [path, recovery] :
         {std::pair{g_OV5fileIOThread.RecoveryFilePath(), true}, std::pair{g_OV5fileIOThread.SaveFilePath(), false}}) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            candidates.push_back({path, recovery, info.st_mtim});
    }
    // A save after the last recovery write (the server stopped before that
    // write came) is the newer text.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
        return a.modified.tv_nsec > b.modified.tv_nsec;
    });
    for (const Candidate& candidate : candidates) {
        if (!LoadFromFile(candidate.path)) {
            std::cerr << "Not resumed, file cannot be loaded: " << candidate.path << std::endl;
            continue;
        }
        struct stat marker;
        if (candidate.recovery && stat(g_OV5fileIOThread.MarkerPath().c_str(), &marker) == 0)
            g_Config.SetFileChanged(true);
        return candidate.path;
    }
    return std::string();
}

// Written like the save file: a save that stops half-way must not leave the
// named file, perhaps the only copy of a configuration, cut short.
bool ConfigurationServer::SaveToFile(const std::string& path) { return g_OV5fileIOThread.SaveTo(path); }

unsigned ConfigurationServer::LoadBinaryScript(const std::string& path) {
    // An empty path names no file: nothing is read, nothing is added.
    FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) return 0;
    std::vector<unsigned char> data(kMaxImageFileBytes);
    const size_t count = std::fread(data.data(), 1, data.size(), file);
    std::fclose(file);
    std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
    g_Config.Scripts()->createFromBinary(data.data(), static_cast<unsigned>(count), path.c_str());
    return static_cast<unsigned>(count);
}

void ConfigurationServer::CreateNew(const std::string& name, unsigned sampleRate, const std::string& configPassword,
                                    const std::string& adminPassword) {
    g_Config.CreateNew(name, sampleRate, configPassword, adminPassword);
    g_Config.RefreshConfigName();
}

void ConfigurationServer::ApplyWaterMark(const std::string& path) {
    std::vector<char> data;
    if (!ReadWholeFile(path, data)) return;
    data.push_back('\0');
    m_Watermark = data.data();  // the text ends at its first zero byte
    g_Config.SetWatermark(m_Watermark);
}

bool ConfigurationServer::SetObject(const char* key, const char* json) { return g_Config.SetObject(key, json); }

bool ConfigurationServer::UrlCommand(const char* url, jsStringBuffer& /*buffer*/) { return g_Config.UrlCommand(url); }

void ConfigurationServer::GetConfigString(jsStringBuffer& buffer, unsigned mask, const char* key) {
    g_Config.ConfigString(buffer, false, false, mask, key);
}

void ConfigurationServer::NetworkAdopt(const std::string& id) { g_Config.NetworkAdopt(id); }

bool ConfigurationServer::UpdateFirmware(const std::string& path) {
    std::vector<char> data;
    if (!ReadWholeFile(path, data)) return false;
    std::vector<unsigned char> image(data.begin(), data.end());
    if (!OV5firmwarePrepare(image)) return false;
    std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
    OV5network* network = g_Config.Network();
    return network != nullptr && network->UpdateFirmware(std::move(image));
}

void ConfigurationServer::ScanNetwork() {
    std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
    if (OV5network* network = g_Config.Network()) network->ScanNetwork();
}

unsigned ConfigurationServer::CreateBinary(const std::string& path) {
    std::vector<unsigned char> image(kMaxImageFileBytes);
    unsigned size;
    {
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        size = g_Config.CreateBinary(image.data(), static_cast<unsigned>(image.size()));
    }
    if (path.empty()) return size;
    image.resize(size);
    return WriteWholeFile(path, reinterpret_cast<const char*>(image.data()), image.size()) ? size : 0;
}

unsigned ConfigurationServer::LoadBinary(const std::string& path) {
    FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) return 0;
    std::vector<unsigned char> data(kMaxImageFileBytes);
    const size_t count = std::fread(data.data(), 1, data.size(), file);
    std::fclose(file);
    // The root takes the configuration mutex itself.
    g_Config.LoadBinary(data.data(), static_cast<unsigned>(count));
    g_Config.RefreshConfigName();
    return static_cast<unsigned>(count);
}

void ConfigurationServer::SetAllAdminAccess(bool on) { g_WebServer.SetAllAdminAccess(on); }

void ConfigurationServer::SetAllConfigAccess(bool on) { g_WebServer.SetAllConfigAccess(on); }

namespace {

// Members count + 1 to count + n of a numbered collection, made with the
// busy flag set so that nothing is pushed half way.
void CreateNumbered(OV5config& config, OV5numberedCollection* collection, int n) {
    if (collection == nullptr) return;
    std::lock_guard<std::mutex> lock(config.ConfigMutex());
    config.SetBusy(true);
    for (int i = 0; i < n; ++i) {
        const int count = collection->GetListCount();
        if (static_cast<unsigned>(count) >= collection->Limit()) break;
        collection->FindById(static_cast<unsigned>(count) + 1, true);
    }
    config.SetBusy(false);
}

}  // namespace

void ConfigurationServer::CreateDummyUsers(int count) { CreateNumbered(g_Config, g_Config.Users(), count); }

void ConfigurationServer::CreateDummyGroups(int count) { CreateNumbered(g_Config, g_Config.Groups(), count); }

void ConfigurationServer::CreateDummyTemplates() {
    std::string json = "{\"Templates\":{";
    int next;
    {
        std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
        next = g_Config.Templates()->GetNextId();
    }
    for (int name = 1; name <= 10; ++name) {
        if (name > 1) json += ",";
        json += "\"" + std::to_string(next + name - 1) + "\":{\"Name\":\"" + std::to_string(name) + "\"}";
    }
    json += "}}";
    jsonHandler update;
    if (update.Parse(json.c_str()) == 0) g_Config.Update(update, false);
}

void ConfigurationServer::PrintScriptIdentifierList() {
    std::lock_guard<std::mutex> lock(g_Config.ConfigMutex());
    if (OV5scripts* scripts = g_Config.Scripts()) scripts->PrintIdentifierList();
    std::fflush(stdout);
}
