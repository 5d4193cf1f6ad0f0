#pragma once
// The answers to the devices' requests for a root of the tests' own: a fixed
// configuration information block, no lists, no scripts, and the profile
// script reloads recorded.
#include <vector>

#include "OV5deviceQueries.h"

class FakeDeviceQueries : public OV5deviceQueries {
public:
    int GetListCount(unsigned) override { return 0; }
    int GetTextAtIndex(unsigned, unsigned char*, unsigned) override { return 0; }
    int GetTextAtId(unsigned, unsigned char*, unsigned) override { return 0; }
    int GetScriptCount() override { return 0; }
    int GetScriptTextAtIndex(unsigned, unsigned char*, unsigned) override { return 0; }
    int GetScriptTextAtId(unsigned, unsigned char*, unsigned) override { return 0; }
    int GetScriptData(unsigned, OVtlv*, unsigned char*, unsigned) override { return 0; }
    bool GetConfigInformation(std::vector<unsigned char>& tlv) override {
        tlv = information;
        return !information.empty();
    }
    void ReloadProfileScript(jsObject*, int scriptId) override { reloads.push_back(scriptId); }

    // An ended TLV with a name record, as the settings write theirs.
    std::vector<unsigned char> information = {0x11, 0x04, 'T', 'e', 's', 't', 0x00};
    std::vector<int> reloads;
};
