#pragma once
// What a device needs of the network item that carries its link: a node to
// hold a reference on (the device goes when its carrier goes) and a way to
// bring the next packet forward when the device has something to send.
class jsObject;
class OV5device;

class OV5deviceCarrier {
public:
    virtual ~OV5deviceCarrier() = default;
    // The carrier's node in the tree.
    virtual jsObject* CarrierNode() = 0;
    // The device has something to send: assemble a packet soon.
    virtual void KickDeviceServerSend() = 0;
    // The device's "Name" changed; `byDevice` when the device renamed itself.
    virtual void OnDeviceRenamed(OV5device* /*device*/, bool /*byDevice*/) {}
};
