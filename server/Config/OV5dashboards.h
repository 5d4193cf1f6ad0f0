#pragma once
// Front-end dashboards: numbered documents with free-form content. When no
// default configuration file can be read, the built-in "Home" dashboard is made.
#include "OV5collection.h"

class jsString;

extern const char* const _jsTYPE_OV5dashboards;
extern const char* const _jsTYPE_OV5dashboard;

// One dashboard, keyed by its number: "myId", "Name", then the content.
class OV5dashboard : public OV5document {
public:
    explicit OV5dashboard(const char* key, jsObject* parent = nullptr);
    ~OV5dashboard() override;

    // An empty name becomes "Dashboard".
    void OnChanged(jsObject* origin) override;

protected:
    // Content objects are merged into what is there; null deletes one.
    void UpdateContent(const char* name, const rapidjson::Value& value, jsObject* existing) override;
};

class OV5dashboards : public OV5documentCollection {
public:
    explicit OV5dashboards(jsObject* parent = nullptr);
    ~OV5dashboards() override;

    jsObject* NewMember(const char* key) override { return new OV5dashboard(key); }

    // Builds dashboard "1", "Home", without marking the configuration file changed.
    void CreateDefaultDashboard();
};
