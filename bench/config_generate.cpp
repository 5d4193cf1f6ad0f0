// Writes configuration files in the server's own format.
//
//   config_generate max <file>
//       the maximum configuration: 3000 users with all 32 channels assigned
//       and default settings, 400 groups, 100 rooms (what config_bench measures)
//   config_generate updates <updates.json> <file>
//       a new configuration "Full Config" (48000 Hz, configuration password
//       "config", admin password "admin") with each payload of the JSON array
//       in <updates.json> applied in order, as the front end's requests would;
//       tests/server/Config/data/full_config.json is made this way from
//       full_config_updates.json next to it
//
// Built with the benchmarks (-DOV5_BENCH=ON). Exit status 0 when the file was
// written and no update was refused.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ConfigGenerator.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: config_generate max <file>\n"
                 "       config_generate updates <updates.json> <file>\n");
    return 2;
}

int WriteFromUpdates(const char* updatesPath, const char* path) {
    jsonHandler updates;
    if (updates.ParseFile(updatesPath) != 0 || !updates.IsArray()) {
        std::fprintf(stderr, "%s: not a JSON array of updates\n", updatesPath);
        return 1;
    }
    std::vector<const rapidjson::Value*> payloads;
    for (const rapidjson::Value& payload : updates.GetArray()) payloads.push_back(&payload);
    return configgen::BuildAndSave(*std::make_unique<ConfigurationServer>(), {"Full Config", 48000, "config", "admin"},
                                   payloads, path)
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "max") == 0)
        return configgen::WriteMaximumConfiguration(*std::make_unique<ConfigurationServer>(), argv[2]) ? 0 : 1;
    if (argc == 4 && std::strcmp(argv[1], "updates") == 0) return WriteFromUpdates(argv[2], argv[3]);
    return Usage();
}
