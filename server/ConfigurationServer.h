#pragma once
// Lifecycle of ov5server: the start and stop order of every component, and the
// file operations the console offers. The server owns its configuration root,
// web server, command protocol, threads and device sockets and hands each
// what it needs; nothing of it is global.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "OV5commandHooks.h"
#include "OV5configWebsocket.h"
#include "OV5fileIOThread.h"
#include "OV5hidService.h"
#include "OV5history.h"
#include "OV5hostedConfig.h"
#include "OV5networkSockets.h"
#include "OV5networkThread.h"
#include "OV5serverLinks.h"
#include "OV5usbManager.h"
#include "OV5usbModel.h"
#include "OV5webSettings.h"
#include "OV5webserver.h"
#include "OV5webserverOutput.h"
#include "OV5wireless.h"

class jsStringBuffer;

// Directory of the executable (see ExecutableDirectory), with the running
// executable read from /proc/self/exe, or else found on PATH.
std::string ExePath(const std::string& argv0);
// Directory of the executable. A program path with a slash or backslash names
// the program as started: its directory, even when it is a link to a program
// elsewhere (a link beside a front end serves that front end). A bare name was
// found on PATH: the directory of the running executable, `runningExecutable`;
// "." when that is unknown too.
std::string ExecutableDirectory(const std::string& argv0, const std::string& runningExecutable);
// The first executable file called `name` in the directories of `searchPath`
// (colon-separated, an empty entry is the current directory); empty when none.
std::string FindOnSearchPath(const std::string& name, const std::string& searchPath);
// Where the web root and the watermark lie: the executable directory when it
// holds a "frontend" folder (the build tree, a copied program), else the data
// directory of an installation, `installedData` (taken relative to the
// executable directory unless absolute), when that holds one; else the
// executable directory.
std::string ProgramDataDirectory(const std::string& exeDirectory, const std::string& installedData);
// Web root served to browsers: the program's data directory + "/frontend".
std::string FrontendPath(const std::string& argv0);
// Watermark file in the program's data directory.
std::string WatermarkPath(const std::string& argv0);
// User data directory from the arguments (program path included): the last
// argument beginning with "user_data" wins; its text after the first blank, or
// the whole argument when it has no blank. "." without such an argument.
std::string UserDataDirectory(const std::vector<std::string>& arguments);

class ConfigurationServer {
public:
    ConfigurationServer();
    ~ConfigurationServer();
    ConfigurationServer(const ConfigurationServer&) = delete;
    ConfigurationServer& operator=(const ConfigurationServer&) = delete;

    // Sets the process's memory allocator up for the server's large texts;
    // called once, before anything else runs.
    static void ConfigureMemory();

    // The web service's settings for the next Start (defaults until set).
    void SetWebSettings(const OV5webSettings& settings) { m_WebSettings = settings; }
    int Start(const std::string& webRoot, const std::string& exePath, const std::string& userDataDir,
              const std::string& watermarkPath, int port);
    void Stop();

    bool LoadFromFile(const std::string& path);
    // What the server held when it last ran with this user data directory:
    // the newer of the recovery file and the save file that loads (the
    // recovery file when both are as new). Resumed from the recovery file,
    // the configuration has unsaved changes while the marker file says so.
    // The path resumed from; empty when neither loads.
    std::string Resume(const std::string& userDataDir);
    bool SaveToFile(const std::string& path);
    // Adds a script made from a compiled script file, named by its path. The
    // bytes read (at most 1,048,576); 0 when the file cannot be opened.
    unsigned LoadBinaryScript(const std::string& path);
    void CreateNew(const std::string& name, unsigned sampleRate, const std::string& configPassword,
                   const std::string& adminPassword);

    void ApplyWaterMark(const std::string& path);
    // Test devices of most models (see OV5devices::CreateDummyDevices) and a
    // USB device of each (OV5usbDevices::CreateDummyDevices); with
    // OV5_DEMO_DEVICES=1 in its environment the server makes them at start.
    void CreateDummyDevices();
    const std::string& Watermark() const { return m_Watermark; }

    bool SetObject(const char* key, const char* json);
    bool UrlCommand(const char* url, jsStringBuffer& buffer);
    void GetConfigString(jsStringBuffer& buffer, unsigned mask, const char* key);
    // Adopts the network item with that key ("all": every one).
    void NetworkAdopt(const std::string& id);
    // Flashes the firmware image in the file (plain or scrambled) into the
    // first network item of its platform; false, with the reason in
    // `failure`, when the file cannot be read, is no image or no item takes it.
    bool UpdateFirmware(const std::string& path, std::string& failure);
    // Removes the offline network items and scans the network for devices,
    // also those in their boot loader.
    void ScanNetwork();

    // The image the devices get (compiled now); written to `path` unless it is
    // empty. Its size; 0 when the file cannot be written.
    unsigned CreateBinary(const std::string& path);
    // Replaces the configuration by the one an image file holds. The bytes
    // read (at most 1,048,576); 0 when the file cannot be opened.
    unsigned LoadBinary(const std::string& path);
    // Gives (or takes) admin, or configuration, access on every logged-in connection.
    void SetAllAdminAccess(bool on);
    void SetAllConfigAccess(bool on);
    // Users, groups and templates to try a front end with: `count` more users
    // or groups numbered on from the present ones; ten templates named 1 to 10.
    void CreateDummyUsers(int count);
    void CreateDummyGroups(int count);
    void CreateDummyTemplates();
    // The script language's built-in names, on standard output.
    void PrintScriptIdentifierList();

    // The history's bounds for the next OpenHistory (defaults until set).
    void SetHistorySettings(const OV5historySettings& settings) { m_HistorySettings = settings; }
    // Keeps the journal and versions in the user data directory from now on,
    // loads at start included; Start opens it when this was not called.
    // False when no history is kept.
    bool OpenHistory(const std::string& userDataDir);
    // Null until OpenHistory, and when no history is kept.
    OV5history* History() { return m_History && m_History->IsOpen() ? m_History.get() : nullptr; }

    OV5hostedConfig& Config() { return m_Config; }
    OV5fileIOThread& FileThread() { return m_FileThread; }

private:
    // The save commands of the front ends reach the file thread through this.
    class FileThreadHooks : public OV5fileHooks {
    public:
        explicit FileThreadHooks(OV5fileIOThread& thread) : m_Thread(thread) {}
        bool Save(OV5connection* connection, bool beforeQuit, OV5savedText* saved) override {
            return m_Thread.Save(connection, beforeQuit, saved);
        }
        void RequestRemoveMarker() override { m_Thread.RequestRemoveMarker(); }

    private:
        OV5fileIOThread& m_Thread;
    };

    // The USB devices' commands: offline devices go from the model; firmware
    // is queued for the manager thread, which alone touches the devices.
    class UsbCommandHooks : public OV5usbCommandHooks {
    public:
        explicit UsbCommandHooks(ConfigurationServer& server) : m_Server(server) {}
        void UpdateFirmware(const rapidjson::Value& payload) override;
        void LoadRecoveryFirmware(const rapidjson::Value& payload) override;
        void RemoveOffline() override;

    private:
        ConfigurationServer& m_Server;
    };

    // The device sockets in the order they are opened and stopped.
    std::array<OV5receiveSocket*, 3> DeviceSockets() { return {&m_NetworkSocket, &m_DiscoverySocket, &m_UpdateSocket}; }

    std::string m_Watermark;
    OV5webSettings m_WebSettings;

    // In the order they depend on each other: each is made after, and goes
    // before, what it is handed.
    OV5hostedConfig m_Config;
    OV5webserver m_WebServer;
    OV5webserverOutput m_WebOutput{m_WebServer};
    OV5configWebsocket m_Protocol{m_Config, &m_WebOutput};
    OV5serverLinks m_Links{m_WebServer, m_Config};
    OV5fileIOThread m_FileThread{m_Config};
    FileThreadHooks m_FileHooks{m_FileThread};
    OV5networkSocket m_NetworkSocket;
    OV5discoverySocket m_DiscoverySocket;
    OV5updateSocket m_UpdateSocket;
    OV5networkThread m_NetworkThread{m_Config};
    // The USB DECT beltpacks find their wireless clients through it.
    OV5wirelessUsbClients m_WirelessUsbClients{m_Config};
    // The USB devices: the HID service chosen at the first start
    // (OV5_HID_SIMULATOR), the manager thread on it and the model
    // "UsbDevices" it reports to.
    std::unique_ptr<OV5hidService> m_UsbHidService;
    std::unique_ptr<OV5usbModel> m_UsbModel;
    std::unique_ptr<OV5usbManager> m_UsbManager;
    UsbCommandHooks m_UsbHooks{*this};
    OV5historySettings m_HistorySettings;
    std::unique_ptr<OV5history> m_History;
};
