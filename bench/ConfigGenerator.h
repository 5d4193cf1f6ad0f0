#pragma once
// Configuration files in the server's own format, built the way the front end
// builds a configuration: a new configuration, JSON updates applied to the
// root, the image compiled, the file saved by the server's own writer.
//
// Used by config_generate (files on demand) and config_bench (the maximum
// configuration it measures).
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ConfigurationServer.h"
#include "OV5config.h"
#include "OV5errorCodes.h"
#include "jsJson.h"

namespace configgen {

// The largest configuration the server accepts.
constexpr int kUsers = 3000;
constexpr int kGroups = 400;
constexpr int kRooms = 100;
constexpr int kChannels = 32;

// Group of channel `channel` (1..32) of user `user` (1..3000): 32 different
// groups per user, and every group about equally busy (240 member records).
inline int GroupOf(int user, int channel) { return ((user - 1) * kChannels + channel - 1) % kGroups + 1; }

// One update holding every group and room and every user with all its
// channels assigned; everything else keeps its default.
inline std::string MaximumConfigurationUpdate() {
    std::string text;
    text.reserve(16u << 20);
    text += "{\"Groups\":{";
    for (int g = 1; g <= kGroups; ++g) text += (g > 1 ? ",\"" : "\"") + std::to_string(g) + "\":{}";
    text += "},\"Rooms\":{";
    for (int r = 1; r <= kRooms; ++r) text += (r > 1 ? ",\"" : "\"") + std::to_string(r) + "\":{}";
    text += "},\"Users\":{";
    for (int u = 1; u <= kUsers; ++u) {
        text += (u > 1 ? ",\"" : "\"") + std::to_string(u) + "\":{\"Channels\":{";
        for (int c = 1; c <= kChannels; ++c)
            text +=
                (c > 1 ? ",\"" : "\"") + std::to_string(c) + "\":{\"Assign\":" + std::to_string(GroupOf(u, c)) + "}";
        text += "}}";
    }
    text += "}}";
    return text;
}

// Errors the root reports while the file is built; any but an expected one
// is a failure.
class ErrorCounter : public OV5messageSink {
public:
    explicit ErrorCounter(int expectedCode) : m_Expected("\"errorCode\":" + std::to_string(expectedCode) + ",") {}
    void SendText(OV5connection* /*connection*/, const std::string& text) override {
        if (text.find(m_Expected) != std::string::npos) return;
        std::fprintf(stderr, "%s\n", text.c_str());
        ++errors;
    }
    int errors = 0;

private:
    std::string m_Expected;
};

struct NewConfiguration {
    std::string name;
    unsigned sampleRate = 0;
    std::string configPassword;
    std::string adminPassword;
};

// Replaces the server's configuration by a new one, applies `updates` in order,
// compiles the image and saves the file. False when an update is refused (an
// error other than `expectedError`) or the file cannot be written.
inline bool BuildAndSave(ConfigurationServer& server, const NewConfiguration& fresh,
                         const std::vector<const rapidjson::Value*>& updates, const std::string& path,
                         int expectedError = 0) {
    ErrorCounter counter(expectedError);
    server.Config().SetMessageSink(&counter);
    server.CreateNew(fresh.name, fresh.sampleRate, fresh.configPassword, fresh.adminPassword);
    for (const rapidjson::Value* update : updates) server.Config().Update(*update, false);
    {
        std::lock_guard<std::mutex> lock(server.Config().ConfigMutex());
        server.Config().UpdateBinary(nullptr, false);
    }
    const bool saved = server.SaveToFile(path);
    server.Config().SetMessageSink(nullptr);
    return saved && counter.errors == 0;
}

// The maximum configuration, saved to `path`. Its image is larger than the
// devices can fetch, which the server reports; that is no failure here.
inline bool WriteMaximumConfiguration(ConfigurationServer& server, const std::string& path) {
    jsonHandler update;
    if (update.Parse(MaximumConfigurationUpdate().c_str()) != 0) return false;
    return BuildAndSave(server, {"Maximum Config", 48000, "", ""}, {&update}, path,
                        static_cast<int>(OV5errorCode::kImageTooLarge));
}

}  // namespace configgen
