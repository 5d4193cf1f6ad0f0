#pragma once
// What the links between the servers of one configuration need of that
// configuration. The web service implements it over the configuration root,
// so these classes build on neither.
#include <rapidjson/fwd.h>

#include <mutex>
#include <string>

#include "OV5errorCodes.h"

class OV5federationConfig {
public:
    virtual ~OV5federationConfig() = default;

    // Held while a message of the master is applied, as while pushes are written.
    virtual std::mutex& PushMutex() = 0;
    // A payload of the master's, applied as the master's; `wholeTree` for a
    // complete configuration.
    virtual void UpdateFromMaster(const rapidjson::Value& payload, bool wholeTree) = 0;

    // The rest take the configuration mutex themselves.
    // Whether the configuration password is set (not the default one).
    virtual bool HasConfigPassword() = 0;
    // This server's version text, as slaves tell it to their master.
    virtual std::string VersionText() = 0;
    // "Clients": this server follows the master at that address, or no longer.
    virtual void StartedSlavingTo(unsigned masterIp) = 0;
    virtual void StoppedSlavingTo(unsigned masterIp) = 0;
    // "Clients": a slave at that address logged in (online, with its version
    // and this configuration's name), or is gone.
    virtual void SlaveOnline(unsigned ip, const std::string& userName, const std::string& version) = 0;
    virtual void ForgetClient(unsigned ip) = 0;

    // The network registry hears how the link to the master went.
    virtual void JoinSucceeded() = 0;
    virtual void JoinFailed(unsigned masterIp) = 0;
    virtual void MasterClosed() = 0;
    // The master's answer to the admin login `loginId` of a front end of
    // this server (OV5masterServer::ForwardAdminLogin): whether it takes the password.
    virtual void AdminLoginChecked(int loginId, bool admin) = 0;
    // An error the front ends see.
    virtual void ThrowError(OV5errorCode code, const std::string& path, const std::string& message) = 0;
};
