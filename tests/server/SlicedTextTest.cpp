// The whole configuration's text written a slice at a time, as the recovery
// file takes it, against the text written under the mutex in one piece.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include <rapidjson/document.h>

#include "OV5config.h"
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
    OV5config config;
    ASSERT_TRUE(config.LoadWholeFile(kFullConfig.c_str())) << kFullConfig;
    // Unassigned and deleted members are written as the whole text writes them.
    Apply(config, R"({"Users":{"40":{"Name":"Gone soon"},"41":{"Name":"Stays"}},"Settings":{"Name":null}})");
    Delete(config, R"({"Users":["40"]})");
    const std::string whole = WholeText(config);
    for (const std::chrono::microseconds slice : {0us, 50us, 10000000us}) {
        SCOPED_TRACE(testing::Message() << "slice " << slice.count() << " us");
        EXPECT_TRUE(SlicedText(config, slice) == whole) << "the texts differ";
    }
    OV5config cleared;
    EXPECT_EQ(SlicedText(cleared, 0us), WholeText(cleared));
}

TEST(SlicedText, EditsMadeBetweenTheSlicesLeaveATextThatLoads) {
    OV5config config;
    ASSERT_TRUE(config.LoadWholeFile(kFullConfig.c_str())) << kFullConfig;
    // Users come and go and are renamed while the text is written a member at a time.
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int round = 0; !done; ++round) {
            const std::string user = std::to_string(30 + round % 20);
            Apply(config, R"({"Users":{")" + user + R"(":{"Name":"Round )" + std::to_string(round) + R"("}}})");
            if (round % 3 == 0) Delete(config, R"({"Users":[")" + std::to_string(30 + (round + 7) % 20) + R"("]})");
            std::this_thread::sleep_for(20us);
        }
    });
    for (int text = 0; text < 20; ++text) {
        const std::string sliced = SlicedText(config, 0us);
        rapidjson::Document document;
        document.Parse(sliced.c_str());
        ASSERT_TRUE(document.IsObject()) << "text " << text << " is no JSON object";
        EXPECT_TRUE(document.HasMember("Footer")) << "text " << text << " ends early";
    }
    done = true;
    editor.join();

    // Once nothing changes, the text is the whole text again, and it loads.
    const std::string sliced = SlicedText(config, 0us);
    EXPECT_TRUE(sliced == WholeText(config));
    const fs::path file = fs::temp_directory_path() / ("ov5-sliced-" + std::to_string(getpid()) + ".json");
    {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(sliced.data(), 1, sliced.size(), out);
        std::fclose(out);
    }
    OV5config loaded;
    EXPECT_TRUE(loaded.LoadWholeFile(file.c_str()));
    fs::remove(file);
}

}  // namespace
