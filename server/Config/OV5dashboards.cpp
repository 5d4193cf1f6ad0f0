#include "OV5dashboards.h"

const char* const _jsTYPE_OV5dashboards = "OV5dashboards";
const char* const _jsTYPE_OV5dashboard = "OV5dashboard";

OV5dashboard::OV5dashboard(const char* key) : jsObject(key, nullptr, _jsTYPE_OV5dashboard) {}

OV5dashboards::OV5dashboards() : OV5collection("Dashboards", _jsTYPE_OV5dashboards, _jsTYPE_OV5dashboard, false) {}

void OV5dashboards::CreateDefaultDashboard() {}
