/*
 * Builds a version object whose four texts are fixed here and not updated from JSON, and joins two
 * of them into one short version text.
 */
#include "OV5versionInfo.h"

#include "jsValues.h"

const char* const _jsTYPE_OV5versionInfo = "OV5versionInfo";

OV5versionInfo::OV5versionInfo() : jsObject("VersionInfo", nullptr, _jsTYPE_OV5versionInfo) {
    SetNoUpdateFromJson(true);
    AddChild(new jsString("Version", this))->SetString("5.0.0");
    AddChild(new jsString("Branch", this))->SetString("HEAD");
    AddChild(new jsString("Commit", this))->SetString("58ee39b");
    AddChild(new jsString("BuildNr", this))->SetString("4432");
}

std::string OV5versionInfo::GetVersionInfoString() {
    // Both lookups rely on the constructor having added these children.
    return FindChildByKey("Version")->Value() + "-" + FindChildByKey("BuildNr")->Value();
}
