#pragma once
// Front-end dashboards.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5dashboards;
extern const char* const _jsTYPE_OV5dashboard;

class OV5dashboard : public jsObject {
public:
    explicit OV5dashboard(const char* key);
};

class OV5dashboards : public OV5collection {
public:
    OV5dashboards();
    jsObject* NewMember(const char* key) override { return new OV5dashboard(key); }
    void CreateDefaultDashboard();
};
