#include "ConfigurationServer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "OV5originCheck.h"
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

// Set to 1, the server makes its test devices at start.
constexpr const char* kDemoDevicesVariable = "OV5_DEMO_DEVICES";

// Image files, of the configuration or of a script, are read up to this size.
constexpr size_t kMaxImageFileBytes = 1048576;

namespace {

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

// Reads an image file, up to kMaxImageFileBytes of it; false when the path
// is empty or the file cannot be opened.
bool ReadImageFile(const std::string& path, std::vector<unsigned char>& data) {
    FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    // Cut to what was read, the buffer stays: its data() is never null.
    data.resize(kMaxImageFileBytes);
    data.resize(std::fread(data.data(), 1, data.size(), file));
    std::fclose(file);
    return true;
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

void ConfigurationServer::UsbCommandHooks::UpdateFirmware(const rapidjson::Value& payload) {
    if (m_Server.m_UsbManager) m_Server.m_UsbManager->UpdateFirmware(payload);
}

// The recovery file lies in the configuration's base directory.
void ConfigurationServer::UsbCommandHooks::LoadRecoveryFirmware(const rapidjson::Value& payload) {
    if (m_Server.m_UsbManager)
        m_Server.m_UsbManager->LoadRecoveryFirmware(payload, DirectoryOf(m_Server.m_Config.DefaultConfigPath()));
}

void ConfigurationServer::UsbCommandHooks::RemoveOffline() {
    std::lock_guard<std::mutex> lock(m_Server.m_Config.ConfigMutex());
    if (OV5usbDevices* devices = m_Server.m_Config.UsbDevices()) devices->RemoveOffline();
}

ConfigurationServer::ConfigurationServer() = default;

// Stop has ended the threads, the sockets and the web server; their objects go
// in the reverse order of the members, the sockets before the root, whose
// registry must no longer send with them.
ConfigurationServer::~ConfigurationServer() {
    m_Config.SetNetworkSocket(nullptr);
    m_Config.Hooks().Install<OV5changeHooks>(nullptr);
    m_FileThread.SetTickWork({});
}

bool ConfigurationServer::OpenHistory(const std::string& userDataDir) {
    if (m_History) return m_History->IsOpen();
    m_History =
        std::make_unique<OV5history>(m_Config, m_HistorySettings, [this] { m_FileThread.RequestRemoveMarker(); });
    if (!m_History->Open(userDataDir)) return false;
    m_Config.Hooks().Install<OV5changeHooks>(m_History.get());
    m_FileThread.SetTickWork(
        [this](unsigned deltaMs, const std::function<bool()>& giveUp) { m_History->OnFileTick(deltaMs, giveUp); });
    return true;
}

int ConfigurationServer::Start(const std::string& webRoot, const std::string& /*exePath*/,
                               const std::string& userDataDir, const std::string& watermarkPath, int port) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    m_Config.SetDefaultConfigPath(userDataDir + "/default.ov5");
    m_FileThread.SetBaseDirectory(userDataDir);
    // A server killed while it wrote (a crash loop, a power cut) must not
    // fill its disk with the files it never finished.
    m_FileThread.RemoveUnfinishedWrites();
    m_Config.CreateIfEmpty();
    {
        // A configuration created just now is announced at the first tick already.
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        int& countdown = m_Config.NetworkRuntime().configInfoCountdownMs;
        countdown = std::min(countdown, m_WebSettings.firstAnnouncementMs);
    }
    // Made before the web service runs: its commands reach the manager.
    if (!m_UsbManager) {
        m_UsbHidService = OV5createHidService();
        m_UsbModel =
            std::make_unique<OV5usbModel>(m_Config, m_Config.ConfigMutex(), [this] { return m_Config.IsBusy(); });
        m_UsbManager = std::make_unique<OV5usbManager>(*m_UsbHidService);
        m_UsbModel->SetHardware(m_UsbManager.get());
        m_UsbModel->SetWirelessClients(&m_WirelessUsbClients);
        m_UsbManager->SetModel(m_UsbModel.get());
    }
    m_Protocol.Hooks().Install<OV5fileHooks>(&m_FileHooks);
    if (OpenHistory(userDataDir)) m_Protocol.Hooks().Install<OV5historyHooks>(m_History.get());
    // The encryption and device network commands of the front ends are the device network's.
    m_Protocol.Hooks().Install<OV5encryptionHooks>(&m_Config.NetworkAttachment().Keys());
    m_Protocol.Hooks().Install<OV5networkCommandHooks>(&m_Config.NetworkAttachment().Commands());
    m_Protocol.Hooks().Install<OV5usbCommandHooks>(&m_UsbHooks);
    m_WebServer.SetCommandProtocol(&m_Protocol);
    // Servers of one configuration serve it on the same port: a slave finds its master there.
    m_Links.Master().SetMasterPort(port);
    m_Links.Install(m_Protocol);
    m_WebServer.SetAllowedOrigins(m_WebSettings.allowedOrigins);
    m_WebServer.SetOwnHostNames(OV5ownHostNames());
    m_WebServer.SetLoginLimits(m_WebSettings.login);
    m_WebServer.SetUnprovedBounds(m_WebSettings.unproved);
    m_WebServer.SetCloudService(m_WebSettings.cloud.host, m_WebSettings.cloud.port);
    m_WebServer.SetMetricsEnabled(m_WebSettings.metrics);
    if (m_WebSettings.tls)
        m_WebServer.SetCertificateValidity(m_WebSettings.certificate.notBefore, m_WebSettings.certificate.notAfter);
    m_WebServer.SetMonitoredThreads({{"network", [this] { return m_NetworkThread.LastTick(); }},
                                     {"file", [this] { return m_FileThread.LastTick(); }}});
    m_Protocol.Hooks().Install<OV5supportHooks>(&m_WebServer.RemoteLink());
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
    // The servers of a configuration link over TLS only: without a
    // certificate of its own the port takes TLS with one made now, which
    // the links prove over (browsers are warned of it; plain HTTP stays).
    if (!m_WebSettings.tls && !loop->UseOwnServerTls())
        std::cerr << "No certificate could be made for the links to other servers" << std::endl;
    if (m_WebServer.Initialize(m_Config, std::move(loop), webRoot, port) != 0) return -1;

    // The registry hears the device packets and sends with the network socket.
    m_Config.SetNetworkSocket(&m_NetworkSocket);
    m_NetworkSocket.SetHandler(&m_Config.NetworkPackets(), &m_Config.ConfigMutex());
    m_DiscoverySocket.SetHandler(&m_Config.DiscoveryClients());
    m_UpdateSocket.SetHandler(&m_Config.NetworkAttachment().FirmwarePackets(), &m_Config.ConfigMutex());
    {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        m_Config.NetworkRuntime().updateSocket = &m_UpdateSocket;
    }
    // A device port that cannot be opened leaves the server without that part
    // of the device network; the web service still runs.
    for (OV5receiveSocket* socket : DeviceSockets()) {
        if (!socket->Initialize()) std::fprintf(stderr, "UDP port %u could not be opened\n", unsigned{socket->Port()});
    }

    if (m_NetworkThread.Start(OV5networkThread::kPeriodMs) != 0) return -1;
    if (m_UsbManager->Start(OV5usbManager::kPeriodMs) != 0) return -1;
    if (m_FileThread.Start(OV5fileIOThread::kPeriodMs) != 0) return -1;

    ApplyWaterMark(watermarkPath);
    if (const char* demo = std::getenv(kDemoDevicesVariable); demo != nullptr && std::string(demo) == "1")
        CreateDummyDevices();
    return 0;
}

void ConfigurationServer::CreateDummyDevices() {
    int count;
    {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        count = m_Config.Devices()->CreateDummyDevices();
        if (OV5usbDevices* usb = m_Config.UsbDevices()) usb->CreateDummyDevices();
    }
    std::printf("Test devices created: %d\n", count);
    std::fflush(stdout);
}

void ConfigurationServer::Stop() {
    m_FileThread.Stop();
    // The manager stays until the server goes: the web thread may still hand it a command.
    if (m_UsbManager) m_UsbManager->Stop();
    m_NetworkThread.Stop();
    for (OV5receiveSocket* socket : DeviceSockets()) socket->Stop();
    m_NetworkSocket.SetHandler(nullptr, nullptr);
    m_DiscoverySocket.SetHandler(nullptr);
    m_UpdateSocket.SetHandler(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        m_Config.NetworkRuntime().updateSocket = nullptr;
    }
    m_WebServer.Stop();
    m_Links.Uninstall(m_Protocol);
    m_WebServer.SetCommandProtocol(nullptr);
    m_Protocol.Hooks().Install<OV5fileHooks>(nullptr);
    m_Protocol.Hooks().Install<OV5encryptionHooks>(nullptr);
    m_Protocol.Hooks().Install<OV5networkCommandHooks>(nullptr);
    m_Protocol.Hooks().Install<OV5usbCommandHooks>(nullptr);
    m_Protocol.Hooks().Install<OV5historyHooks>(nullptr);
    // Last, when nothing can change the configuration any more.
    m_FileThread.WriteRecoveryFile();
    if (OV5history* history = History()) history->FlushAll();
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
    if (!m_Config.LoadWholeFile(path.c_str())) return false;
    m_Config.RefreshConfigName();
#if defined(__GLIBC__)
    // What the load freed on the way (the pieces of the file, the nodes of
    // the configuration it replaced) goes back to the system, in a few
    // milliseconds.
    malloc_trim(0);
#endif
    return true;
}

std::string ConfigurationServer::Resume(const std::string& userDataDir) {
    m_FileThread.SetBaseDirectory(userDataDir);
    struct Candidate {
        std::string path;
        bool recovery;
        timespec modified;
    };
    std::vector<Candidate> candidates;
    for (const auto& [path, recovery] :
         {std::pair{m_FileThread.RecoveryFilePath(), true}, std::pair{m_FileThread.SaveFilePath(), false}}) {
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
        if (candidate.recovery && stat(m_FileThread.MarkerPath().c_str(), &marker) == 0) m_Config.SetFileChanged(true);
        return candidate.path;
    }
    return std::string();
}

// Written like the save file: a save that stops half-way must not leave the
// named file, perhaps the only copy of a configuration, cut short.
bool ConfigurationServer::SaveToFile(const std::string& path) {
    if (!m_FileThread.SaveTo(path)) return false;
    if (OV5history* history = History()) history->KeepVersion("save", path);
    return true;
}

unsigned ConfigurationServer::LoadBinaryScript(const std::string& path) {
    // An empty path names no file: nothing is read, nothing is added.
    std::vector<unsigned char> data;
    if (!ReadImageFile(path, data)) return 0;
    const auto count = static_cast<unsigned>(data.size());
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    if (OV5scripts* scripts = m_Config.Scripts()) scripts->createFromBinary(data.data(), count, path.c_str());
    return count;
}

void ConfigurationServer::CreateNew(const std::string& name, unsigned sampleRate, const std::string& configPassword,
                                    const std::string& adminPassword) {
    m_Config.CreateNew(name, sampleRate, configPassword, adminPassword);
    m_Config.RefreshConfigName();
}

void ConfigurationServer::ApplyWaterMark(const std::string& path) {
    std::vector<char> data;
    if (!ReadWholeFile(path, data)) return;
    data.push_back('\0');
    m_Watermark = data.data();  // the text ends at its first zero byte
    m_Config.SetWatermark(m_Watermark);
}

bool ConfigurationServer::SetObject(const char* key, const char* json) { return m_Config.SetObject(key, json); }

bool ConfigurationServer::UrlCommand(const char* url, jsStringBuffer& /*buffer*/) { return m_Config.UrlCommand(url); }

void ConfigurationServer::GetConfigString(jsStringBuffer& buffer, unsigned mask, const char* key) {
    m_Config.ConfigString(buffer, false, false, mask, key);
}

void ConfigurationServer::NetworkAdopt(const std::string& id) { m_Config.NetworkAdopt(id); }

bool ConfigurationServer::UpdateFirmware(const std::string& path, std::string& failure) {
    std::vector<char> data;
    errno = 0;
    if (!ReadWholeFile(path, data)) {
        failure = path + " cannot be read" + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    std::vector<unsigned char> image(data.begin(), data.end());
    if (const OV5firmwareFault fault = OV5firmwareCheck(image); fault != OV5firmwareFault::None) {
        failure = path + " is not a firmware image: " + OV5firmwareFaultText(fault, image.size());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    OV5network* network = m_Config.Network();
    if (network == nullptr) {
        failure = "No device network";
        return false;
    }
    return network->UpdateFirmware(std::move(image), failure);
}

void ConfigurationServer::ScanNetwork() { m_Config.NetworkAttachment().Commands().ScanNetwork(); }

unsigned ConfigurationServer::CreateBinary(const std::string& path) {
    std::vector<unsigned char> image(kMaxImageFileBytes);
    unsigned size;
    {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        size = m_Config.CreateBinary(image.data(), static_cast<unsigned>(image.size()));
    }
    if (path.empty()) return size;
    image.resize(size);
    return m_FileThread.WriteFile(OV5fileKind::kImage, path, reinterpret_cast<const char*>(image.data()), image.size())
               ? size
               : 0;
}

unsigned ConfigurationServer::LoadBinary(const std::string& path) {
    std::vector<unsigned char> data;
    if (!ReadImageFile(path, data)) return 0;
    const auto count = static_cast<unsigned>(data.size());
    // The root takes the configuration mutex itself.
    m_Config.LoadBinary(data.data(), count);
    m_Config.RefreshConfigName();
    return count;
}

void ConfigurationServer::SetAllAdminAccess(bool on) { m_WebServer.SetAllAdminAccess(on); }

void ConfigurationServer::SetAllConfigAccess(bool on) { m_WebServer.SetAllConfigAccess(on); }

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

void ConfigurationServer::CreateDummyUsers(int count) { CreateNumbered(m_Config, m_Config.Users(), count); }

void ConfigurationServer::CreateDummyGroups(int count) { CreateNumbered(m_Config, m_Config.Groups(), count); }

void ConfigurationServer::CreateDummyTemplates() {
    std::string json = "{\"Templates\":{";
    int next;
    {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        next = m_Config.Templates()->GetNextId();
    }
    for (int name = 1; name <= 10; ++name) {
        if (name > 1) json += ",";
        json += "\"" + std::to_string(next + name - 1) + "\":{\"Name\":\"" + std::to_string(name) + "\"}";
    }
    json += "}}";
    jsonHandler update;
    if (update.Parse(json.c_str()) == 0) m_Config.Update(update, false);
}

void ConfigurationServer::PrintScriptIdentifierList() {
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    if (OV5scripts* scripts = m_Config.Scripts()) scripts->PrintIdentifierList();
    std::fflush(stdout);
}
