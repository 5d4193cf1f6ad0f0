#pragma once
// The device network's side of a configuration root. The root knows no
// network: this makes its "Network" node (and the wireless lists) when the
// root makes its top-level nodes, keeps what the registry keeps beyond one
// such node (OV5networkRuntime) and the socket it sends with, and installs
// what the root, the command protocol and the sockets ask of the network in
// their hook slots. Whoever builds the server owns one beside the root it
// serves and attaches it once the root is made.
#include <string>

#include "OV5configHooks.h"
#include "OV5networkHostParts.h"
#include "OV5networkRuntime.h"

class OV5config;
class OV5network;
class OV5networkSocket;
class jsObject;

// The status bar's counts of the root's "WirelessClients".
class OV5wirelessCounts : public OV5wirelessHooks {
public:
    void GetCount(OV5config& config, int& total, int& lost) override;
};

class OV5networkAttachment : public OV5networkHooks {
public:
    OV5networkAttachment();
    ~OV5networkAttachment() override;
    OV5networkAttachment(const OV5networkAttachment&) = delete;
    OV5networkAttachment& operator=(const OV5networkAttachment&) = delete;

    // The new, empty node of one of the device network's top-level members
    // ("Network", "WirelessPools", "WirelessAccessPoints",
    // "WirelessClients"); null for any other key.
    jsObject* Make(const char* key);

    // Installs the network's hooks in the root's slots. The root must have
    // been made with this attachment's nodes; it outlives the attachment's
    // use, and Detach comes before the root goes when the attachment lives on.
    void Attach(OV5config& config);
    void Detach();

    // The registry the root holds now; null when none.
    OV5network* Registry();
    OV5networkRuntime& Runtime() { return m_Runtime; }
    // The socket every registry made from now on sends with; the current one too.
    void SetSocket(OV5networkSocket* socket);
    // Stays valid while the attachment lives and hands device packets to
    // whichever registry the root holds at that moment: the one to install on
    // the socket.
    OV5networkPacketHandler& Packets() { return m_Packets; }
    // The same for the firmware update port's datagrams.
    OV5firmwarePacketHandler& FirmwarePackets() { return m_Packets; }
    // The same for the client programs on the discovery socket.
    OV5discoveryHandler& DiscoveryClients() { return m_ClientsHost; }
    // What the command protocol hands to the device network.
    OV5networkCommands& Commands() { return m_Commands; }
    OV5networkKeys& Keys() { return m_Keys; }

    // ---- what the root asks of the network ----
    bool IdentityChangeAllowed(OV5config& config) override;
    bool FollowsMaster(OV5config& config) override;
    void GetCount(OV5config& config, int& total, int& lost, int& notAdopted) override;
    void SendTextUpdate(OV5config& config, unsigned objectId, const unsigned char* text, unsigned length) override;
    void ImageStamped(OV5config& config, uint32_t stamp) override;
    void AnnounceAtNextTick(OV5config& config) override;
    void CheckEncryption(OV5config& config) override;

private:
    OV5config* m_Config = nullptr;
    OV5networkRuntime m_Runtime;
    OV5networkSocket* m_Socket = nullptr;
    OV5networkPacketForwarder m_Packets;
    OV5networkClientsHost m_ClientsHost{m_Runtime};
    OV5networkKeys m_Keys;
    OV5networkCommands m_Commands{m_Runtime};
    OV5wirelessCounts m_WirelessCounts;
};
