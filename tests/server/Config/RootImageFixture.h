#pragma once
// The image a configuration root of type `Root` compiles and loads, with the
// time stamps it tells the device network of.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ConfigFixture.h"
#include "FakeConfigHooks.h"
#include "OV5config.h"
#include "jsJson.h"

// The big-endian 32-bit number at `at`.
inline std::uint32_t BigEndianAt(const std::vector<unsigned char>& bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
}

template <class Root>
class RootImageOf : public ::testing::Test {
protected:
    RootImageOf() : config(std::make_unique<Root>()) {}

    std::vector<unsigned char> Image(OV5config& c) {
        const OV5binaryInfo& info = c.BinaryInfo();
        return info.buffer ? std::vector<unsigned char>(info.buffer.get(), info.buffer.get() + info.length)
                           : std::vector<unsigned char>();
    }
    void Merge(OV5config& c, const char* json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0) << json;
        c.Merge(handler);
    }

    std::unique_ptr<Root> config;
    FakeNetwork announced;  // the time stamps the root tells the device network of
    ScopedConfigHook<OV5networkHooks> recording{config->Hooks(), &announced};
};
