#pragma once
// Keeps the texts a configuration root sends to its clients, for tests that
// look at what the front ends would be told.
#include <string>
#include <vector>

#include "OV5config.h"

class CapturingSink : public OV5messageSink {
public:
    void SendText(OV5connection* connection, const std::string& text) override {
        texts.push_back(text);
        connections.push_back(connection);
    }
    std::vector<std::string> texts;
    // Whom each text went to: null for every connection.
    std::vector<OV5connection*> connections;
};
