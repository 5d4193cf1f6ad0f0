// The whole configuration's text written a slice at a time, as the recovery
// file takes it, against the text written under the mutex in one piece.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OV5config.h"
#include "OV5hostedConfig.h"
#include "OV5slicedText.h"
#include "jsJson.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Made by bench/config_generate: every kind of element a configuration has.
const fs::path kFullConfig = fs::path(OV5_TEST_DATA_DIR).parent_path() / "Config" / "data" / "full_config.json";

std::string WholeText(OV5config& config) {
    jsStringBuffer buffer(1024);
    config.ConfigString(buffer, false, false, 0xFFFFFFFFu, nullptr);
    return buffer.ToString();
}

std::string SlicedText(OV5config& config, std::chrono::microseconds slice) {
    jsStringBuffer buffer(1024);
    ConfigTextInSlices(config, buffer, slice);
    return buffer.ToString();
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void Apply(OV5config& config, const std::string& json) {
    jsonHandler document;
    ASSERT_EQ(document.Parse(json.c_str()), 0) << json;
    config.Update(document, false);
}

void Delete(OV5config& config, const std::string& json) {
    jsonHandler document;
    ASSERT_EQ(document.Parse(json.c_str()), 0) << json;
    config.Delete(document);
}

TEST(SlicedText, IsTheWholeTextByteForByteWhateverTheSlice) {
    OV5hostedConfig config;
    ASSERT_TRUE(config.LoadWholeFile(kFullConfig.c_str())) << kFullConfig;
    // Unassigned and deleted members are written as the whole text writes them.
    Apply(config, R"({"Users":{"40":{"Name":"Gone soon"},"41":{"Name":"Stays"}},"Settings":{"Name":null}})");
    Delete(config, R"({"Users":["40"]})");
    const std::string whole = WholeText(config);
    for (const std::chrono::microseconds slice : {0us, 50us, 10000000us}) {
        SCOPED_TRACE(testing::Message() << "slice " << slice.count() << " us");
        EXPECT_TRUE(SlicedText(config, slice) == whole) << "the texts differ";
    }
    OV5hostedConfig cleared;
    EXPECT_EQ(SlicedText(cleared, 0us), WholeText(cleared));

    // A text given up at a pause is no text: the caller hears so.
    int pauses = 0;
    jsStringBuffer buffer(1024);
    EXPECT_FALSE(ConfigTextInSlices(config, buffer, 0us, [&] { return ++pauses == 3; }));
    EXPECT_EQ(pauses, 3);
    EXPECT_TRUE(ConfigTextInSlices(config, buffer, 0us, [] { return false; }));
    EXPECT_TRUE(buffer.ToString() == whole);
}

// A copy of the full configuration whose name is also in the names of its
// first and its last user, so that a text mixed from two of them shows.
fs::path NamedCopy(const std::string& name) {
    rapidjson::Document document;
    const std::string text = ReadText(kFullConfig);
    document.Parse(text.c_str());
    auto& allocator = document.GetAllocator();
    document["Settings"]["Name"].SetString(name.c_str(), allocator);
    document["Users"]["1"]["Name"].SetString(name.c_str(), allocator);
    const std::string last = name + " last";  // names of users are unique
    document["Users"]["3000"]["Name"].SetString(last.c_str(), allocator);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    const fs::path path = fs::temp_directory_path() / ("ov5-sliced-" + std::to_string(getpid()) + "-" + name + ".json");
    WriteText(path, buffer.GetString());
    return path;
}

TEST(SlicedText, EditsAndLoadsBetweenTheSlicesLeaveATextOfOneConfigurationThatLoads) {
    const fs::path files[] = {NamedCopy("Alpha"), NamedCopy("Bravo")};
    OV5hostedConfig config;
    ASSERT_TRUE(config.LoadWholeFile(files[0].c_str()));
    // Users come and go and are renamed, and whole configurations are
    // loaded, while the text is written a member at a time.
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int round = 0; !done; ++round) {
            const std::string user = std::to_string(30 + round % 20);
            Apply(config, R"({"Users":{")" + user + R"(":{"Name":"Round )" + std::to_string(round) + R"("}}})");
            if (round % 3 == 0) Delete(config, R"({"Users":[")" + std::to_string(30 + (round + 7) % 20) + R"("]})");
            if (round % 10 == 0) config.LoadWholeFile(files[(round / 10) % 2].c_str());
            std::this_thread::sleep_for(20us);
        }
    });
    for (int text = 0; text < 20; ++text) {
        SCOPED_TRACE(testing::Message() << "text " << text);
        const std::string sliced = SlicedText(config, 0us);
        rapidjson::Document document;
        document.Parse(sliced.c_str());
        ASSERT_TRUE(document.IsObject()) << "no JSON object";
        ASSERT_TRUE(document.HasMember("Footer")) << "ends early";
        const std::string name = document["Settings"]["Name"].GetString();
        EXPECT_STREQ(document["Users"]["1"]["Name"].GetString(), name.c_str());
        EXPECT_EQ(document["Users"]["3000"]["Name"].GetString(), name + " last");
    }
    done = true;
    editor.join();

    // Once nothing changes, the text is the whole text again, and it loads.
    const std::string sliced = SlicedText(config, 0us);
    EXPECT_TRUE(sliced == WholeText(config));
    const fs::path file = fs::temp_directory_path() / ("ov5-sliced-" + std::to_string(getpid()) + ".json");
    WriteText(file, sliced);
    OV5hostedConfig loaded;
    EXPECT_TRUE(loaded.LoadWholeFile(file.c_str()));
    for (const fs::path& path : {file, files[0], files[1]}) fs::remove(path);
}

}  // namespace
