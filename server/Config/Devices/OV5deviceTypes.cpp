/*
 * Holds the static table of device types and builds device objects from its rows. FindDeviceType
 * looks up the number a device reports. ConstructDevice then picks a constructor by the row's
 * family and drops the name data for PlainNoName rows. The user-like families go through
 * ConstructUser, which finds a user-family row by class name and picks the wireless-beltpack,
 * polystation or generic user class. The multi families go through ConstructMulti, and Device
 * builds the antenna directly; a class name with no family row gives null.
 */
#include "OV5deviceTypes.h"

#include "OV5device.h"
#include "OV5deviceFamilies.h"

namespace {

using F = OV5deviceFamily;
using C = OV5deviceCreation;

// Type numbers ascend here, as OV5deviceTypeTable promises. Only the 4353 row has a deviceType
// that differs from its type, and only 8969 and 9092 set the program-source flag. Channel counts
// are 32, 248 for the Polystation Z rows, or 0 for the multi, bridge and antenna rows.
constexpr OV5deviceTypeRow kDeviceTypes[] = {
    {257, 257, "OV5deviceBPY", "Beltpack Y", F::User, 32, false, C::Plain},
    {258, 258, "OV5deviceBPZ", "Beltpack Z", F::User, 32, false, C::Plain},
    {259, 259, "OV5deviceBPZF", "Beltpack Z field", F::User, 32, false, C::Plain},
    {321, 321, "OV5deviceWBPZ", "Wireless beltpack Z", F::WirelessBeltpack, 32, false, C::Plain},
    {325, 325, "OV5deviceWBPNCBRS", "Wireless beltpack N CBRS", F::User, 32, false, C::Plain},
    {326, 326, "OV5deviceWBPNCBRSF", "Wireless beltpack N CBRS field", F::User, 32, false, C::Plain},
    {385, 385, "OV5deviceWPSPK", "Legacy wallpanel speaker", F::User, 32, false, C::Plain},
    {386, 386, "OV5deviceWP", "Legacy wallpanel headset", F::User, 32, false, C::Plain},
    {387, 387, "OV5deviceWPNA", "Legacy wallpanel no audio", F::User, 32, false, C::Plain},
    {388, 388, "OV5deviceWPZ", "Wallpanel Z", F::User, 32, false, C::Plain},
    {513, 513, "OV5devicePSD8", "Polystation desk-station 8", F::PolystationDesk, 32, false, C::Plain},
    {514, 514, "OV5devicePSR12", "Polystation rack-station 12", F::PolystationDesk, 32, false, C::Plain},
    {515, 515, "OV5devicePSD16", "Polystation desk-station 16", F::PolystationDesk, 32, false, C::Plain},
    {516, 516, "OV5devicePSD24", "Polystation desk-station 24", F::PolystationDesk, 32, false, C::Plain},
    {518, 518, "OV5devicePSZ", "Polystation Z", F::PolystationZ, 248, false, C::Plain},
    {520, 520, "OV5devicePSZD", "Polystation Z desk", F::PolystationZ, 248, false, C::Plain},
    {644, 644, "OV5deviceTWC", "Twin console", F::Multi, 0, false, C::Multi},
    {769, 769, "OV5device4WR", "Legacy 4 wire interface", F::MultiTFT, 0, false, C::Multi},
    {770, 770, "OV5device2WR", "Legacy 2 wire interface", F::MultiTFT, 0, false, C::Multi},
    {771, 771, "OV5deviceLegacyBridge", "Legacy bridge", F::MultiTFT, 0, false, C::Plain},
    {772, 772, "OV5deviceInterfaceZLCD", "Interface Z LCD", F::InterfaceZ, 0, false, C::Multi},
    {773, 773, "OV5deviceInterfaceZTFT", "Interface Z TFT", F::InterfaceZ, 0, false, C::Multi},
    {774, 774, "OV5deviceBridgeZLCD", "Bridge Z LCD", F::BridgeZ, 0, false, C::Plain},
    {775, 775, "OV5deviceBridgeZTFT", "Bridge Z TFT", F::BridgeZ, 0, false, C::Plain},
    {776, 776, "OV5deviceT4WR", "Tetra 4 wire interface", F::MultiTFT, 0, false, C::Multi},
    {777, 777, "OV5deviceDante", "Dante Interface", F::MultiTFT, 0, false, C::Multi},
    {897, 897, "OV5deviceMRK", "Marker", F::User, 32, false, C::Plain},
    {898, 898, "OV5deviceAntZ", "Antenna", F::Device, 0, false, C::Plain},
    {899, 899, "OV5deviceMiRDZ", "Micro radio interface", F::User, 32, false, C::Plain},
    {900, 900, "OV5deviceMi4WR", "Micro 4 wire interface", F::User, 32, false, C::Plain},
    {901, 901, "OV5deviceMi2WR", "Micro 2 wire interface", F::User, 32, false, C::Plain},
    {902, 902, "OV5deviceBridge8", "Micro Bridge 8 N", F::MultiMi, 0, false, C::Plain},
    // The second number of the twin console: the same device.
    {4353, 644, "OV5deviceTWC", "Twin console", F::Multi, 0, false, C::Multi},
    {8835, 8835, "OV5deviceRemoteTWC", "Remote Twin console", F::User, 32, false, C::PlainNoName},
    {8969, 8969, "OV5deviceRemoteDante", "Remote Dante port", F::User, 32, true, C::PlainNoName},
    {9092, 9092, "OV5deviceRemote4WR", "Remote 4-wire port", F::User, 32, true, C::PlainNoName},
    {9093, 9093, "OV5deviceRemote2WR", "Remote 2-wire port", F::User, 32, false, C::PlainNoName},
};

// Returns null when the class name has no user-family row. One family row serves all three class
// choices; only the class that is constructed differs.
OV5device* ConstructUser(const OV5deviceTypeRow& row, unsigned id, OVtlv* nameData) {
    const OV5userFamilyRow* family = FindUserFamily(row.className);
    if (family == nullptr) return nullptr;
    // User, the only family routed here without its own case, falls to the generic user-family
    // class.
    switch (row.family) {
        case OV5deviceFamily::WirelessBeltpack:
            return new OV5deviceWBPZbase(*family, id, row.deviceType, row.typeName, nameData);
        case OV5deviceFamily::PolystationDesk:
        case OV5deviceFamily::PolystationZ:
            return new OV5devicePolystation(*family, id, row.deviceType, row.typeName, nameData);
        default: return new OV5deviceUserFamily(*family, id, row.deviceType, row.typeName, nameData);
    }
}

// All five multi families share OV5deviceMulti; the class name alone selects the family row, and
// the result is null when none matches.
OV5device* ConstructMulti(const OV5deviceTypeRow& row, unsigned id, OVtlv* nameData) {
    const OV5multiFamilyRow* family = FindMultiFamily(row.className);
    if (family == nullptr) return nullptr;
    return new OV5deviceMulti(*family, id, row.deviceType, row.typeName, nameData);
}

}  // namespace

// The span views the static array, so it stays valid for the whole program run.
std::span<const OV5deviceTypeRow> OV5deviceTypeTable() { return kDeviceTypes; }

// A linear scan that returns the first match. 644 and 4353 are separate rows, so both numbers find
// the twin console, and each reads deviceType 644.
const OV5deviceTypeRow* FindDeviceType(unsigned type) {
    for (const OV5deviceTypeRow& row : kDeviceTypes)
        if (row.type == type) return &row;
    return nullptr;
}

OV5device* ConstructDevice(const OV5deviceTypeRow& row, unsigned id, OVtlv* nameData) {
    // Remote ports are built without name data even when the caller passes some, so they keep
    // their default name.
    if (row.creation == OV5deviceCreation::PlainNoName) nameData = nullptr;
    switch (row.family) {
        // The antenna takes only the id and the name data, nothing else from the row.
        case OV5deviceFamily::Device: return new OV5deviceAntZ(id, nameData);
        case OV5deviceFamily::User:
        case OV5deviceFamily::WirelessBeltpack:
        case OV5deviceFamily::PolystationDesk:
        case OV5deviceFamily::PolystationZ: return ConstructUser(row, id, nameData);
        case OV5deviceFamily::Multi:
        case OV5deviceFamily::MultiTFT:
        case OV5deviceFamily::InterfaceZ:
        case OV5deviceFamily::BridgeZ:
        case OV5deviceFamily::MultiMi: return ConstructMulti(row, id, nameData);
    }
    // Reached only for a family value outside the ten enumerators handled above.
    return nullptr;
}
