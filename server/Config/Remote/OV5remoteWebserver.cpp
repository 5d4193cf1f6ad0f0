#include "OV5remoteWebserver.h"

#include "jsValues.h"

const char* const _jsTYPE_OV5remoteWebserver = "OV5remoteWebserver";
const char* const _jsTYPE_OV5remoteConnections = "OV5remoteConnections";

OV5remoteWebserver::OV5remoteWebserver() : jsObject("RemoteConnection", nullptr, _jsTYPE_OV5remoteWebserver) {
    AddChild(new jsString("hostname", this));
    AddChild(new jsValue("Enable", this, nullptr, 0, 2147483647));
    AddChild(new jsValue("status", this, nullptr, -100, 2147483647));
    AddChild(new jsString("connectionId", this));
    AddChild(new jsString("connectionPassword", this));
    AddChild(new jsObject("RemoteClients", this, _jsTYPE_OV5remoteConnections));
}
