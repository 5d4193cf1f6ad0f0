#pragma once
// What the web server tells of the servers that log in as slaves (client type 2).
#include <string>

class OV5connection;

// The default keeps no list.
class OV5slaveRegistry {
public:
    virtual ~OV5slaveRegistry() = default;
    // A slave passed the password check.
    virtual void RegisterSlave(OV5connection* /*connection*/, const std::string& /*userName*/,
                               const std::string& /*version*/) {}
    // The slave's connection is closing: forget its entry.
    virtual void ForgetSlave(OV5connection* /*connection*/) {}
};
