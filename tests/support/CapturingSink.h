#pragma once
// Keeps the texts a configuration root sends to its clients, for tests that
// look at what the front ends would be told.
#include <string>
#include <vector>

#include "OV5config.h"

class CapturingSink : public OV5messageSink {
public:
    void SendText(OV5connection* /*connection*/, const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};
