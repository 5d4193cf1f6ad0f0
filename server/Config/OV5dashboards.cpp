/*
 * Provides the dashboards collection and its documents, together with the built-in "Home"
 * dashboard a new configuration starts with. An OV5dashboard merges incoming content objects into
 * the ones it already has and refills its name when the name becomes empty. CreateDefaultDashboard
 * parses the built-in JSON and fills dashboard "1" from it, with file tracking turned off for the
 * whole insert.
 */
#include "OV5dashboards.h"

#include <rapidjson/document.h>

#include <cstring>
#include <string>

#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5dashboards = "OV5dashboards";
const char* const _jsTYPE_OV5dashboard = "OV5dashboard";

namespace {

// The name given to a dashboard whose name has been emptied.
const char* const kDefaultDashboardName = "Dashboard";

// The dashboard every new configuration starts with when there is no default
// file. Its layout is the front end's: widget types, columns and filters are
// reproduced as they stand.
const char* const kDefaultDashboard = R"({
  "Name": "Home",
  "Layout": {
    "1": {
      "1": {"Type": 2, "Width": 1, "Height": 3,
            "Columns": {"Status": {"Enabled": 1}, "Id": {"Enabled": 1}, "Name": {"Enabled": 1},
                        "InputLevel": {"Enabled": 1}, "ActiveChannels": {"Enabled": 0, "Threshold": 7}},
            "Name": "Users", "Filters": "[*]", "Settings": {"Scale": 0}},
      "2": {"Type": 4, "Width": 1, "Height": 3, "Name": "Groups",
            "Columns": {"Status": {"Enabled": 1}, "Id": {"Enabled": 0}, "Name": {"Enabled": 1},
                        "InputLevel": {"Enabled": 1}, "ActiveMembers": {"Enabled": 0}},
            "Filters": "[*]"},
      "3": {"Type": 8, "Width": 1, "Height": 3, "Name": "Device Graphics", "Settings": {"IconSize": 1, "Scale": 0},
            "Columns": {"Status": {"Enabled": 1}, "Id": {"Enabled": 0}, "Name": {"Enabled": 1},
                        "InputLevel": {"Enabled": 1}, "ActiveMembers": {"Enabled": 1}},
            "Filters": "sort_by(sort_by(@, &deviceType), &Name)[*]"}
    },
    "2": {"1": {"Type": 1}, "2": {"Type": 1}, "3": {"Type": 1}},
    "3": {"1": {"Type": 1}, "2": {"Type": 1}, "3": {"Type": 1}}
  }
})";

}  // namespace

// ---------------------------------------------------------------------------
// OV5dashboard

OV5dashboard::OV5dashboard(const char* key, jsObject* /*parent*/) : OV5document(key, _jsTYPE_OV5dashboard) {}

OV5dashboard::~OV5dashboard() = default;

void OV5dashboard::OnChanged(jsObject* origin) {
    // A change to the whole dashboard, or to its name, refills an empty name, so a dashboard
    // created without a name also ends up as "Dashboard".
    if ((origin == this || origin == m_Name) && m_Name->Text().empty()) m_Name->SetString(kDefaultDashboardName);
}

void OV5dashboard::UpdateContent(const char* name, const rapidjson::Value& value, jsObject* existing) {
    // Only objects become content, and numbers, strings and arrays are ignored. A new name is
    // built from the JSON, while an existing member is merged with it. Null deletes an existing
    // member.
    if (value.IsObject()) {
        if (existing == nullptr)
            AddChild(new jsObject(name, this))->CreateFromJson(value);
        else
            existing->CreateOrUpdateFromJson(value);
    } else if (value.IsNull() && existing != nullptr) {
        existing->Delete();
    }
}

// ---------------------------------------------------------------------------
// OV5dashboards

OV5dashboards::OV5dashboards(jsObject* /*parent*/)
    : OV5documentCollection("Dashboards", _jsTYPE_OV5dashboards, _jsTYPE_OV5dashboard, false) {}

OV5dashboards::~OV5dashboards() = default;

void OV5dashboards::CreateDefaultDashboard() {
    jsonHandler document;
    // A parse failure or a non-object result leaves the collection empty.
    if (document.Parse(kDefaultDashboard) != 0 || !document.IsObject()) return;
    auto* dashboard = new OV5dashboard("1", this);
    // File relevance is off on both the new dashboard and the collection while the dashboard is
    // inserted and filled, so building the default does not mark the configuration file changed.
    // Both are turned back on afterwards so later edits count.
    dashboard->SetFileRelevant(false);
    SetFileRelevant(false);
    InsertChild(dashboard);
    dashboard->UpdateFromJson(document);
    dashboard->SetFileRelevant(true);
    SetFileRelevant(true);
}
