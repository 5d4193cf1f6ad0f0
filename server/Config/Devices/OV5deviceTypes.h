#pragma once
// The device types the registry creates: for each numeric type the class and
// its family, the type name the front end shows, the channel count and the
// program-source flag a device user is built with, and how it is created.
#include <cstdint>
#include <span>

class OV5device;
class OVtlv;

// The direct base of a device class: each family gets a constructor of its own.
enum class OV5deviceFamily : uint8_t {
    Device,            // OV5device itself (the antenna)
    User,              // OV5deviceUser
    WirelessBeltpack,  // OV5deviceWBPZbase
    PolystationDesk,   // OV5devicePSD
    PolystationZ,      // OV5devicePSZ
    Multi,             // OV5deviceMulti
    MultiTFT,          // OV5deviceMultiTFT
    InterfaceZ,        // OV5deviceInterfaceZ
    BridgeZ,           // OV5deviceBridgeZ
    MultiMi,           // OV5deviceMultiMi
};

// How the registry builds a device.
enum class OV5deviceCreation : uint8_t {
    Plain,        // constructed with its name data
    Multi,        // then given its port devices and named again, so that the ports get the name
    PlainNoName,  // remote ports: constructed without name data, keeping the default name
};

struct OV5deviceTypeRow {
    unsigned type;        // the number the device reports
    unsigned deviceType;  // what its "deviceType" reads
    const char* className;
    const char* typeName;
    OV5deviceFamily family;
    unsigned channels;  // 0: no device user
    bool programSource;
    OV5deviceCreation creation;
};

// The whole table, in type order.
std::span<const OV5deviceTypeRow> OV5deviceTypeTable();
// The row of `type`, null when the registry creates nothing for it.
const OV5deviceTypeRow* FindDeviceType(unsigned type);

// Constructs (does not attach) the device of a row, by its family.
OV5device* ConstructDevice(const OV5deviceTypeRow& row, unsigned id, OVtlv* nameData);
