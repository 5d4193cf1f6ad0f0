"""The firmware update port (UDP 6464) of the simulated devices: scan answers
and the boot loader's side of flashing (connect, erase, write acknowledgements,
disconnect, restart). A device keeps what was written to it. Written from
docs/device-peer.md (section 17) with the simulator's own codec."""
import os
import socket
import time

import ov5codec as c


class UpdatePort:
    """One device's update socket, bound to its address; broadcasts reach it
    through the simulator's wildcard socket."""

    def __init__(self, device, args):
        self.device = device
        self.platform = args.platform
        self.firmware = args.firmware
        self.write_delay = args.write_delay
        self.connected = False
        self.erase_size = None
        self.written = bytearray()
        self.blocks = []
        self.pending = []  # (due, datagram, address): acknowledgements held back by --write-delay
        self.peer = None  # the server that talked to this port last
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((device.address, c.UPDATE_PORT))
        self.sock.setblocking(False)

    @property
    def serial(self):
        return 1000 + self.device.device_id % 1000

    def emit(self, event, **fields):
        self.device.sim.events.emit(self.device.index, event, **fields)

    def answer(self, code, address, delay=0.0):
        if self.device.mode == "silent":
            return
        datagram = c.update_datagram(code)
        if delay > 0:
            self.pending.append((time.monotonic() + delay, datagram, address))
            return
        self.sock.sendto(datagram, (address, c.UPDATE_PORT))

    def tick(self, moment):
        due = [p for p in self.pending if p[0] <= moment]
        self.pending = [p for p in self.pending if p[0] > moment]
        for _, datagram, address in due:
            self.sock.sendto(datagram, (address, c.UPDATE_PORT))

    def on_scan(self, sender):
        boot = self.device.boot
        self.emit("scan", sender=sender, answered=self.device.mode != "silent")
        if self.device.mode == "silent":
            return
        answer = c.scan_answer(self.device.name, self.device.mac, self.serial, self.platform, self.firmware,
                               marked=boot)
        self.sock.sendto(answer, (sender, c.UPDATE_PORT))

    def on_broadcast(self, datagram, sender):
        """A datagram to every device: a scan, or the network address packet of one of them."""
        code = c.update_code(datagram)
        if code == c.UPDATE_SCAN:
            self.on_scan(sender)
        elif code == c.UPDATE_ADDRESS and len(datagram) >= 26:
            packet = c.NetworkAddress(datagram)
            if (packet.serial, packet.platform) == (self.serial, self.platform):
                self.emit("update-address", dynamic=packet.dynamic, sender=sender, address=socket.inet_ntoa(
                    packet.address.to_bytes(4, "big")), netmask=socket.inet_ntoa(packet.netmask.to_bytes(4, "big")),
                    gateway=socket.inet_ntoa(packet.gateway.to_bytes(4, "big")), length=len(datagram))

    def on_datagram(self, datagram, sender):
        sender = sender[0]
        self.peer = sender
        code = c.update_code(datagram)
        answered = self.device.mode != "silent"
        if code == c.UPDATE_SCAN:
            self.on_scan(sender)
        elif code == c.UPDATE_CONNECT and len(datagram) >= 12:
            self.emit("update-connect", address=socket.inet_ntoa(datagram[8:12]), answered=answered)
            self.connected = True
            self.answer(c.UPDATE_CONNECT_ANSWER, sender)
        elif code == c.UPDATE_ERASE and len(datagram) >= 12 and self.connected:
            self.erase_size = c.update_address(datagram)
            self.written = bytearray()
            self.blocks = []
            self.emit("update-erase", size=self.erase_size, answered=answered)
            self.answer(c.UPDATE_ERASE_DONE, sender)
        elif code == c.UPDATE_WRITE and len(datagram) >= 14 + c.UPDATE_BLOCK and self.erase_size is not None:
            write = c.UpdateWrite(datagram)
            end = write.offset + c.UPDATE_BLOCK
            if len(self.written) < end:
                self.written.extend(bytes(end - len(self.written)))
            self.written[write.offset:end] = write.data
            self.blocks.append(write.block)
            self.emit("update-write", block=write.block, length=len(datagram), answered=answered)
            self.answer(c.UPDATE_WRITE_ACK, sender, self.write_delay)
        elif code == c.UPDATE_DISCONNECT and len(datagram) >= 12:
            self.emit("update-disconnect", answered=answered, blocks=self.blocks,
                      file=self.store(), size=len(self.written))
            self.answer(c.UPDATE_DISCONNECT_ANSWER, sender)
            if self.connected and self.erase_size is not None:
                self.device.leave_boot_loader()
            self.connected = False
            self.erase_size = None
        elif code == c.UPDATE_DEFAULT_CONFIG and len(datagram) >= 32:
            packet = c.DefaultConfig(datagram)
            self.emit("default-config", mac=packet.mac.hex(), serial=packet.serial, configId=packet.config_id.hex())
        else:
            self.emit("update-unhandled", code=code, length=len(datagram))

    def restart(self):
        """The boot loader restarted: it tells the server, which starts over."""
        self.connected = False
        self.erase_size = None
        self.emit("update-restart")
        self.sock.sendto(c.update_datagram(c.UPDATE_RESTART), (self.peer or self.device.server, c.UPDATE_PORT))

    def store(self):
        directory = self.device.sim.args.image_dir
        if not directory:
            return None
        path = os.path.join(directory, f"firmware-{self.device.index}.bin")
        with open(path, "wb") as out:
            out.write(self.written)
        return path


class UpdateBroadcasts:
    """The wildcard socket on the update port: scans and address packets go to every device."""

    def __init__(self, devices):
        self.devices = devices
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", c.UPDATE_PORT))
        self.sock.setblocking(False)

    def on_datagram(self, datagram, sender):
        for device in self.devices:
            device.update.on_broadcast(datagram, sender[0])
