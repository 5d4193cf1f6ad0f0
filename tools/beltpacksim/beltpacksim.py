#!/usr/bin/env python3
"""Simulated wireless beltpacks behind the simulated HID service of
docs/usb-peer.md: listens on a Unix socket for ov5server (OV5_HID_SIMULATOR)
and plays each beltpack in normal operation or in boot mode.

    beltpacksim.py --socket PATH [--firmware-dir DIR] --beltpack SPEC [--beltpack SPEC ...]

SPEC is comma-separated key=value: serial, type, id, name, platform, firmware
(- for none),
boot (1: starts in boot mode), mode (normal; noack: never acknowledges erase
or blocks; noblockack: confirms the erase but never acknowledges a block;
unplug: goes away after the first block; noendack: restarts at once on the
end mark instead of acknowledging it first), zero (number of
information reports that still show device id 0), ackdelay (milliseconds
before a block is acknowledged). Numbers may be hexadecimal (0x...).

Commands on standard input: plug <i>, unplug <i>, mode <i> <mode>, quit.
Lines on standard output tell what happened ("listening", "connected",
"erased <serial>", "flashed <serial> <bytes>", "programmed <serial> ...");
"unexpected <serial> <what>" marks what the server does not do by the
document: asking for information while it flashes.
With --firmware-dir every written image is kept as <serial>.bin there.
"""
import argparse
import hashlib
import os
import select
import socket
import sys
import time

import usbcodec as u


# While the server flashes it sends a block (or repeats one) at least every
# 500 ms and the erase request every few milliseconds; a packet this soon
# after one of those comes during the flash.
FLASHING_WINDOW = 0.45


def number(text):
    return int(text, 0)


class Beltpack:
    def __init__(self, spec, index):
        values = dict(item.split("=", 1) for item in spec.split(",") if item)
        self.index = index
        self.serial = number(values.get("serial", str(index + 1)))
        self.type = number(values.get("type", "321"))
        self.device_id = number(values.get("id", hex(0x10000000 + self.serial)))
        self.name = values.get("name", "BP-%d" % self.serial)
        self.platform = number(values.get("platform", "8204"))
        self.firmware = values.get("firmware", "WBPZ 1.0")
        if self.firmware == "-":
            self.firmware = None  # no firmware
        self.boot = values.get("boot", "0") == "1"
        self.mode = values.get("mode", "normal")
        self.zero_reports = number(values.get("zero", "0"))
        self.ack_delay = number(values.get("ackdelay", "0")) / 1000.0
        self.plugged = True
        self.handle = 0
        self.key = None
        self.timestamp = None
        self.extras = {}
        self.flash = bytearray()
        self.erased = False
        self.last_flash_packet = 0.0  # when the server last sent an erase request or a block
        self.reassembly = u.Reassembly()
        self.outgoing = []  # reports waiting for the server's reads
        self.delayed = []  # (due time, packet)
        self.restart_at = None  # after the end mark: when it restarts at the latest

    @property
    def product(self):
        return u.PRODUCT_BOOT if self.boot else u.PRODUCT_NORMAL

    def key_identifier(self):
        # The beltpack's own choice: the first 16 bytes of the key's SHA-256.
        return hashlib.sha256(self.key).digest()[:16] if self.key else None

    def information(self):
        if self.boot:
            return u.boot_info_report(self.name, self.platform, self.serial, self.firmware)
        device_id = 0 if self.zero_reports > 0 else self.device_id
        self.zero_reports = max(0, self.zero_reports - 1)
        return u.info_report(self.name, self.type, self.platform, self.serial, device_id, self.firmware)

    def send(self, packet):
        self.outgoing.extend(u.fragments(packet))

    def read(self):
        now = time.monotonic()
        for item in [d for d in self.delayed if d[0] <= now]:
            self.delayed.remove(item)
            self.send(item[1])
        return self.outgoing.pop(0) if self.outgoing else self.information()


class Simulator:
    def __init__(self, path, beltpacks, firmware_dir):
        self.path = path
        self.beltpacks = beltpacks
        self.firmware_dir = firmware_dir
        self.next_handle = 1
        self.handles = {}  # handle: the beltpack attached under it
        self.connection = None
        self.received = bytearray()
        self.unsent = bytearray()  # answers of one read from the socket, sent together
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        say("listening", path)

    def write(self, data):
        if self.connection is not None:
            self.unsent += data

    def flush(self):
        if self.connection is not None and self.unsent:
            try:
                self.connection.sendall(self.unsent)
            except OSError:
                self.drop()
        self.unsent.clear()

    def drop(self):
        if self.connection is not None:
            self.connection.close()
        self.connection = None
        self.received.clear()
        self.unsent.clear()

    def attach(self, beltpack):
        beltpack.handle = self.next_handle
        self.next_handle += 1
        self.handles[beltpack.handle] = beltpack
        beltpack.reassembly = u.Reassembly()
        beltpack.outgoing.clear()
        self.write(u.attached(beltpack.handle, u.VENDOR, beltpack.product))

    def detach(self, beltpack):
        if beltpack.handle:
            self.write(u.detached(beltpack.handle))
            self.handles.pop(beltpack.handle, None)
        beltpack.handle = 0

    def restart(self, beltpack, boot):
        """The beltpack leaves USB and comes back (in the given mode)."""
        self.detach(beltpack)
        beltpack.boot = boot
        beltpack.delayed.clear()
        beltpack.restart_at = None
        if beltpack.plugged:
            self.attach(beltpack)

    def by_handle(self, handle):
        beltpack = self.handles.get(handle)
        return beltpack if beltpack is not None and beltpack.plugged else None

    def keep_firmware(self, beltpack):
        say("flashed", beltpack.serial, len(beltpack.flash))
        if self.firmware_dir:
            with open(os.path.join(self.firmware_dir, "%d.bin" % beltpack.serial), "wb") as out:
                out.write(beltpack.flash)

    # --- the beltpack's answers ---

    def on_packet(self, beltpack, data):
        ptype = u.packet_type(data)
        now = time.monotonic()
        if ptype == u.INFORMATION and beltpack.erased and now - beltpack.last_flash_packet < FLASHING_WINDOW:
            # Answered all the same, as a beltpack may.
            say("unexpected", beltpack.serial, "information request while flashing")
        if ptype in (u.ERASE, u.WRITE):
            beltpack.last_flash_packet = now
        if ptype == u.INFORMATION:
            extras = [(tag, value) for tag, value in sorted(beltpack.extras.items())]
            beltpack.send(u.tlv_packet(u.INFORMATION, u.information_tlv(
                beltpack.name, beltpack.type, beltpack.device_id, beltpack.serial, beltpack.platform,
                beltpack.firmware, beltpack.timestamp, beltpack.key_identifier(), extras)))
        elif ptype == u.PROGRAMMING:
            tlv = u.packet_tlv(data)
            if tlv is None:
                return
            name, key, others = u.programming(tlv)
            if name is not None:
                beltpack.name = name
            if key is not None:
                beltpack.key = key or None
                beltpack.timestamp = time.strftime("%Y-%m-%d %H:%M:%S") if key else None
            beltpack.extras.update(others)
            say("programmed", beltpack.serial, "name=%s" % beltpack.name, "key=%s" % (key.hex() if key else "-"))
            beltpack.send(u.tlv_packet(u.PROGRAMMING))
        elif ptype == u.ERASE:
            # The server repeats the request until it reads the answer: one
            # erase, each request answered.
            if not beltpack.erased or beltpack.flash:
                beltpack.flash = bytearray()
                beltpack.erased = True
                say("erased", beltpack.serial)
            if beltpack.mode != "noack":
                beltpack.send(u.packet(u.ERASE))
        elif ptype == u.WRITE:
            block = u.write_block(data)
            if block is None or not beltpack.erased:
                return
            offset, data = block
            if offset == 0 and not data:
                beltpack.erased = False
                self.keep_firmware(beltpack)
                if beltpack.mode == "noendack":
                    # The server's wait for the end mark's acknowledgement runs out.
                    self.restart(beltpack, False)
                    return
                # Acknowledged like a block; the beltpack restarts once the
                # server has read that, or a second later if it never does.
                due = time.monotonic() + beltpack.ack_delay
                beltpack.delayed.append((due, u.write_ack(0)))
                beltpack.restart_at = due + 1.0
                return
            self.store(beltpack, offset, data)
            if beltpack.mode == "unplug":
                say("unplugged", beltpack.serial)
                beltpack.plugged = False
                self.detach(beltpack)
            elif beltpack.mode not in ("noack", "noblockack"):
                beltpack.delayed.append((time.monotonic() + beltpack.ack_delay, u.write_ack(offset)))

    @staticmethod
    def store(beltpack, offset, data):
        if len(beltpack.flash) < offset + len(data):
            beltpack.flash.extend(bytes(offset + len(data) - len(beltpack.flash)))
        beltpack.flash[offset:offset + len(data)] = data

    def on_boot_report(self, beltpack, report_id, report):
        if report_id == u.BOOT_ERASE_REPORT and report[0] == u.BOOT_ERASE_REPORT:
            beltpack.flash = bytearray()
            beltpack.erased = True
            say("erased", beltpack.serial)
            return True
        if report_id == u.BOOT_WRITE_REPORT and report[0] == u.BOOT_WRITE_REPORT and beltpack.erased:
            offset, data = u.boot_write(report)
            if offset == 0 and not data:
                beltpack.erased = False
                self.keep_firmware(beltpack)
                self.restart(beltpack, False)
                return True
            self.store(beltpack, offset, data)
            if beltpack.mode == "unplug":
                beltpack.plugged = False
                self.detach(beltpack)
            return True
        return False

    def on_set_feature(self, body):
        fields = u.set_feature(body)
        if fields is None:
            return
        request, handle, report_id, report = fields
        beltpack = self.by_handle(handle)
        if beltpack is None:
            self.write(u.reply(request, False))
        elif beltpack.boot:
            self.write(u.reply(request, self.on_boot_report(beltpack, report_id, report)))
        else:
            self.write(u.reply(request, report_id == 0))
            if report_id == 0:
                data = beltpack.reassembly.add(report)
                if data is not None:
                    self.on_packet(beltpack, data)

    def on_request(self, mtype, body):
        if mtype == u.SET_FEATURE:
            self.on_set_feature(body)
            return
        fields = u.request(mtype, body)
        if fields is None:
            return
        beltpack = self.by_handle(fields["handle"])
        if mtype == u.CLOSE:
            return
        request = fields["request"]
        if beltpack is None:
            self.write(u.reply(request, False))
        elif mtype == u.OPEN:
            self.write(u.reply(request))
        elif mtype == u.PROPERTY:
            properties = {"VendorID": str(u.VENDOR), "ProductID": str(beltpack.product),
                          "SerialNumber": str(beltpack.serial), "Product": "Wireless beltpack",
                          "Manufacturer": "Orvane"}
            value = properties.get(fields["name"])
            self.write(u.reply(request, value is not None, (value or "").encode()))
        elif mtype == u.GET_FEATURE:
            if fields["report_id"] != 0:
                self.write(u.reply(request, False))
            else:
                self.write(u.reply(request, True, beltpack.read()))
                if beltpack.restart_at is not None and not beltpack.outgoing and not beltpack.delayed:
                    self.restart(beltpack, False)

    # --- the loop ---

    def command(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "quit":
            return False
        try:
            beltpack = self.beltpacks[int(words[1])]
        except (IndexError, ValueError):
            say("error", line.strip())
            return True
        if words[0] == "plug" and not beltpack.plugged:
            beltpack.plugged = True
            self.attach(beltpack)
        elif words[0] == "unplug" and beltpack.plugged:
            beltpack.plugged = False
            self.detach(beltpack)
        elif words[0] == "mode" and len(words) > 2:
            beltpack.mode = words[2]
        say("ok", line.strip())
        return True

    def run(self):
        while True:
            sources = [self.listener, sys.stdin] + ([self.connection] if self.connection else [])
            ready, _, _ = select.select(sources, [], [], 0.05)
            now = time.monotonic()
            for beltpack in self.beltpacks:
                if beltpack.restart_at is not None and now >= beltpack.restart_at:
                    self.restart(beltpack, False)
            if sys.stdin in ready:
                line = sys.stdin.readline()
                if not line or not self.command(line):
                    return
            if self.listener in ready:
                connection, _ = self.listener.accept()
                self.drop()
                self.connection = connection
                say("connected")
                for beltpack in self.beltpacks:
                    if beltpack.plugged:
                        self.attach(beltpack)
            if self.connection is not None and self.connection in ready:
                data = self.connection.recv(65536)
                if not data:
                    say("disconnected")
                    self.drop()
                    continue
                self.received += data
                try:
                    for mtype, body in u.take_frames(self.received):
                        self.on_request(mtype, body)
                except u.BrokenStream:
                    self.drop()
            self.flush()


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--firmware-dir")
    parser.add_argument("--beltpack", action="append", default=[])
    args = parser.parse_args()
    beltpacks = [Beltpack(spec, i) for i, spec in enumerate(args.beltpack or ["serial=5,type=321"])]
    simulator = Simulator(args.socket, beltpacks, args.firmware_dir)
    try:
        simulator.run()
    finally:
        simulator.drop()
        os.unlink(args.socket)


if __name__ == "__main__":
    main()
