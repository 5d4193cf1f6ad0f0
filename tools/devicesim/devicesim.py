#!/usr/bin/env python3
"""Simulated intercom devices for ov5server's device network.

Each device has an address of its own (one UDP socket bound to it on port
5810), a hardware address, a device identifier and a type. It sends status
packets, answers verifications ('k'), identifier verifications ('l') and
network information requests ('n'), takes an adopt ('j'), fetches the
configuration image with data requests ('i') and checks its digest, then runs
the configuration the server named and keeps the link ('o') with sequence
numbers and acknowledges. Written from docs/device-peer.md with a codec of its
own (ov5codec.py).

Events go to standard output as JSON lines ({"t": seconds, "dev": index,
"event": ..., ...}, t on the machine's monotonic clock); commands come from standard input, one a line:

    mode <index|all> normal|noack|silent   noack: no acknowledges on the link;
                                           silent: nothing at all
    property <index|all> <address> <value> a property of the device's own part changes
    pool <index|all> <hex>                 an antenna's pool data (antenna.py, --pool-pari)
    pool-result <index|all> <n>            an antenna answers program chunks with result n (1: accepted)
    level <index|all> <dB>                 audio level of the status packets
    ask <index|all> <command hex> [data hex]  a request on the device's own part
    name <index|all> <text>                the unit renames itself (property 128 on the id-0 part); a
                                           name the server sends the same way is kept and reported in
                                           the identity (tag 3) from then on
    restart <index|all>                    the boot loader restarts (tells the server on the update port)
    quit

On the firmware update port (6464, updateport.py) every device answers scans
and takes firmware; with --boot the devices start in their boot loader,
silent on 5810 until a flash ends.

Usage: devicesim.py --server 10.77.0.1 --first 10.77.0.2 --count 3 [options]
"""
import argparse
import hashlib
import ipaddress
import json
import os
import random
import selectors
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import antenna  # noqa: E402
import ov5codec as c  # noqa: E402
import updateport  # noqa: E402

RETRY_S = 0.3  # a data request without an answer is asked again
RESEND_S = 0.3  # an unacknowledged transmission on the link is repeated


def now():
    return time.monotonic()


class Events:
    def __init__(self, stream, start):
        self.stream = stream
        self.start = start
        self.texts = {}

    def emit(self, index, event, **fields):
        fields.update(t=round(now(), 4), dev=index, event=event)
        self.stream.write(json.dumps(fields) + "\n")
        self.stream.flush()


class LinkEnd:
    """The device's end of one id's link: sequences and the unacknowledged transmission."""

    def __init__(self, device_id, start_sequence):
        self.device_id = device_id
        self.start_sequence = start_sequence
        self.send_sequence = start_sequence
        self.receive_sequence = 0
        self.up = False
        self.pending = None  # data part bytes awaiting acknowledge
        self.owe_ack = False
        self.owe_handshake = False
        self.outbox = []  # records waiting for the next transmission
        self.resend_at = 0.0


class Device:
    def __init__(self, sim, index, address, args):
        self.sim = sim
        self.index = index
        self.address = address
        number = args.first_index + index  # names this device apart from other simulators' devices
        self.device_id = args.device_id_base + number
        self.device_type = args.device_type
        # Logical devices behind the same address (the ports of a multi-port device).
        self.ports = [args.port_id_base + number * 16 + j for j in range(args.ports)]
        self.port_type = args.port_type
        self.mac = bytes([0x02, 0x5A, (number >> 16) & 0xFF, (number >> 8) & 0xFF, number & 0xFF, 0x01])
        self.name = f"{args.name}{number + 1}"
        # The name shown to users (identity tag 3): the unit's own until a server names it
        # (property 128 on the id-0 part), which it then keeps and reports.
        self.shown_name = self.name
        # What the server set: (id, property address) -> the last value, as a device keeps its settings.
        self.held = {}
        self.config_id = args.config_id
        self.config_name = args.config_name
        self.mode = "normal"
        self.level = args.level
        self.server = args.server
        self.next_status = now() + random.random() * args.status_interval
        self.fetch = None
        self.image = None
        # With --follow-stamp: the image stamp announced since the last fetch, and the adopt's digest.
        self.held_stamp = None
        self.fetch_digest = b""
        self.links = {}
        self.link_server = self.server
        self.key = None  # (material, identifier) of a programmed network key
        self.in_packet = False
        address_value = int.from_bytes(socket.inet_aton(address), "big")
        server_value = int.from_bytes(socket.inet_aton(self.server), "big")
        # Network settings as the 'n' answer's containers; addresses as 4-byte integers.
        self.network = {
            2: c.encode_tlv([(1, 1), (2, "sim.example"), (3, server_value.to_bytes(4, "big")),
                             (4, bytes(4))], terminate=False),
            3: b"",
            4: c.encode_tlv([(2, args.region)], terminate=False),
            5: c.encode_tlv([(1, c.encode_tlv([(1, 0), (2, address_value.to_bytes(4, "big")),
                                                (3, bytes([255, 255, 255, 0])),
                                                (4, server_value.to_bytes(4, "big"))], terminate=False))],
                            terminate=False),
        }
        self.ack_style = args.ack_style
        self.antenna = antenna.Antenna(self, args)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, c.PORT))
        self.sock.setblocking(False)
        self.boot = args.boot
        self.update = updateport.UpdatePort(self, args)

    def leave_boot_loader(self):
        """A flash ended: the device runs its firmware and is heard on 5810."""
        if self.boot:
            self.boot = False
            self.next_status = now()
            self.sim.events.emit(self.index, "boot-left")

    # --- sending ---

    def send(self, packet, address=None):
        if self.mode == "silent":
            return
        try:
            self.sock.sendto(c.frame(packet), (address or self.server, c.PORT))
        except OSError as error:
            self.sim.events.emit(self.index, "send-error", error=str(error))

    def send_status(self):
        self.send(c.status_packet(self.config_id, self.device_id, self.level))
        for port in self.ports:
            self.send(c.status_packet(self.config_id, port, self.level, ptype=0x61, ask_id_verify=True))

    def scrambled(self, letter, sub, payload):
        return c.encode_packet(letter, sub, payload, seed=random.getrandbits(32))

    # --- receiving ---

    def on_datagram(self, data, sender):
        if self.mode == "silent" or self.boot:
            return
        packet = c.decode_datagram(data)
        if packet is None:
            self.sim.events.emit(self.index, "dropped", size=len(data))
            return
        handler = getattr(self, "on_" + packet.letter, None)
        if handler is None:
            self.sim.events.emit(self.index, "unhandled", type=packet.letter, sub=packet.sub)
            return
        if packet.type >= ord("h") and not packet.scrambled:
            self.sim.events.emit(self.index, "unscrambled", type=packet.letter)
        handler(packet, sender[0])

    def identity_tlv(self):
        return c.encode_tlv([
            (1, self.device_type),
            (2, self.name),
            (3, self.shown_name),
            (5, self.mac),
            (6, 1000 + self.device_id % 1000),
            (7, "devicesim"),
            (8, self.update.platform),
            *([(9, self.key_stamp()), (10, self.key[1])] if self.key else []),
            (11, struct.pack("<Q", self.config_id)),
            (13, self.config_name),
            (20, self.device_id),
        ])

    def key_stamp(self):
        material = self.key[0]
        return (material[64:75].split(b"\0")[0] + b" " + material[75:84].split(b"\0")[0]).decode(errors="replace")

    def on_key(self, data):
        """Command 300B from the server: a new key (material and 16 zero bytes), or none."""
        if data:
            material = data[:112]
            self.key = (material, hashlib.md5(material).digest())
            report = c.encode_tlv([(1, self.key_stamp()), (2, self.key[1])], terminate=False)
        else:
            self.key = None
            report = b""
        self.sim.events.emit(self.index, "key", material=data[:112].hex(), length=len(data),
                             stamp=self.key_stamp() if self.key else "")
        self.queue_records(0, c.encode_command(0x300B, report))

    def on_k(self, packet, sender):
        if packet.sub != c.SUB_REQUEST or len(packet.payload) < 16:
            return
        asked = socket.inet_ntoa(packet.payload[0:4])
        token = c.verify_token(packet.payload)
        self.sim.events.emit(self.index, "verify", asked=asked, sender=sender)
        self.send(self.scrambled("k", c.SUB_ANSWER, struct.pack(">I", token) + self.identity_tlv()), sender)

    def on_l(self, packet, sender):
        if packet.sub != c.SUB_REQUEST or len(packet.payload) < 16:
            return
        asked = struct.unpack_from(">I", packet.payload, 0)[0]
        self.sim.events.emit(self.index, "id-verify", asked=asked)
        if asked == self.device_id:
            kind = self.device_type
        elif asked in self.ports:
            kind = self.port_type
        else:
            return
        self.send(self.scrambled("l", c.SUB_ANSWER, bytes(4) + c.encode_tlv([(1, asked), (2, kind)])), sender)

    def on_n(self, packet, sender):
        if packet.sub != c.SUB_REQUEST:
            return
        records = c.decode_tlv(packet.payload)
        if not records:
            self.sim.events.emit(self.index, "network-request")
            answer = c.encode_tlv(sorted(self.network.items()))
            self.send(self.scrambled("n", c.SUB_ANSWER, answer), sender)
            return
        settings = {}
        for tag, value in records:
            if tag == 1:
                identify = c.tlv_dict(value)
                self.sim.events.emit(self.index, "identify", ms=c.int_from_tlv(identify.get(1, b"")))
                continue
            settings[tag] = value
            if tag in (2, 3, 4, 5):
                self.network[tag] = value  # applied: the next answer reports it
        if settings:
            self.sim.events.emit(self.index, "network-settings",
                                 settings={str(t): v.hex() for t, v in settings.items()})

    def on_h(self, packet, sender):
        info = c.tlv_dict(packet.payload)
        if 1 in info:
            value = int.from_bytes(info[1][:8].ljust(8, b"\0"), "little")
            self.sim.server_config = (value, info.get(3, b"").hex())
            if self.sim.args.follow_stamp and self.image is not None and value == self.config_id and \
                    self.fetch is None:
                self.follow_stamp(info.get(3, b"").hex(), sender)

    def follow_stamp(self, stamp, server):
        """A device running the announced configuration fetches its image again
        once the announced time stamp is another than the one it fetched at."""
        if self.held_stamp is None:
            self.held_stamp = stamp
            return
        if stamp == self.held_stamp:
            return
        self.held_stamp = stamp
        self.fetch = {"config_id": self.config_id, "digest": self.fetch_digest, "server": server,
                      "request_id": random.getrandbits(31) | 1, "offset": 0, "image": bytearray(),
                      "pieces": 0, "deadline": 0.0, "started": now()}
        self.request_piece()

    def on_j(self, packet, sender):
        if packet.sub != c.SUB_REQUEST or len(packet.payload) < 32:
            return
        adopt = c.Adopt(packet.payload)
        self.sim.events.emit(self.index, "adopt", configId=c.config_id_text(adopt.config_id),
                             networkForm=f"{adopt.network_id:016x}", digest=adopt.digest.hex())
        self.send(self.scrambled("j", c.SUB_ANSWER, b""), sender)
        if self.fetch is None or self.fetch["config_id"] != adopt.config_id:
            digest = adopt.digest if self.sim.args.digest is None else self.sim.args.digest
            self.fetch_digest = digest
            self.held_stamp = None
            self.fetch = {"config_id": adopt.config_id, "digest": digest, "server": sender,
                          "request_id": random.getrandbits(31) | 1, "offset": 0, "image": bytearray(),
                          "pieces": 0, "deadline": 0.0, "started": now()}
            self.request_piece()

    def request_piece(self):
        fetch = self.fetch
        fetch["deadline"] = now() + RETRY_S
        payload = c.data_request(fetch["request_id"], fetch["offset"], fetch["config_id"], fetch["digest"])
        self.send(self.scrambled("i", c.SUB_REQUEST, payload), fetch["server"])

    def on_i(self, packet, sender):
        if packet.sub == c.SUB_REQUEST:
            self.serve_piece(packet, sender)
            return
        fetch = self.fetch
        if fetch is None or packet.sub not in (c.SUB_ANSWER, c.SUB_REFUSAL) or len(packet.payload) < 16:
            return
        request_id, offset = struct.unpack_from("<I", packet.payload, 0)[0], struct.unpack_from(">I", packet.payload, 4)[0]
        if request_id != fetch["request_id"] or offset != fetch["offset"]:
            return
        if packet.sub == c.SUB_REFUSAL:
            self.sim.events.emit(self.index, "image-refused")
            self.fetch = None
            return
        data = packet.payload[16:]
        if data:
            if len(data) != 1024:
                self.sim.events.emit(self.index, "image-piece-size", size=len(data))
            fetch["image"] += data
            fetch["offset"] += len(data)
            fetch["pieces"] += 1
            self.request_piece()
            return
        image = bytes(fetch["image"])
        digest_ok = c.image_digest_ok(image)
        self.sim.events.emit(self.index, "image", size=len(image), pieces=fetch["pieces"], digestOk=digest_ok,
                             configId=c.config_id_text(fetch["config_id"]), seconds=round(now() - fetch["started"], 4),
                             file=self.sim.store_image(self.index, image))
        self.fetch = None
        if digest_ok:
            self.image = image[:c.image_length(image)]
            self.config_id = fetch["config_id"]
            self.links.clear()
            self.send_status()

    def serve_piece(self, packet, sender):
        """A server joining this device's configuration asks for its image, piece by piece."""
        if len(packet.payload) < 32:
            return
        offset = struct.unpack_from(">I", packet.payload, 4)[0]
        config_id = struct.unpack_from("<Q", packet.payload, 8)[0]
        self.sim.events.emit(self.index, "piece-request", offset=offset, configId=c.config_id_text(config_id))
        echo = bytes(packet.payload[:16])
        if self.image is None or config_id != self.config_id:
            return
        piece = self.image[offset:offset + 1024]
        if piece:
            piece = piece.ljust(1024, b"\0")
        self.send(self.scrambled("i", c.SUB_ANSWER, echo + piece), sender)

    def on_o(self, packet, sender):
        self.link_server = sender
        self.in_packet = True
        try:
            self.handle_parts(packet, sender)
        finally:
            self.in_packet = False

    def handle_parts(self, packet, sender):
        parts = c.decode_parts(packet.payload)
        if self.sim.args.trace:
            self.sim.events.emit(self.index, "link-in", parts=[repr(p) for p in parts])
        answers = []
        for part in parts:
            link = self.links.get(part.device_id)
            if link is None:
                link = self.links[part.device_id] = LinkEnd(part.device_id, 0 if part.device_id == 0 else 0x40)
            if part.kind == c.KIND_HANDSHAKE:
                link.send_sequence = link.start_sequence
                link.receive_sequence = part.sequence
                link.pending = None
                link.up = True
                link.owe_handshake = True
                self.sim.events.emit(self.index, "handshake", id=part.device_id, seq=part.sequence)
                continue
            if part.kind != c.KIND_DATA:
                continue
            if link.pending is not None and part.acknowledge == link.send_sequence:
                link.pending = None
                if link.outbox:
                    link.owe_ack = True  # the next transmission leaves with the answer
            if not part.data:
                continue
            if self.mode == "noack":
                self.sim.events.emit(self.index, "unacknowledged", id=part.device_id, seq=part.sequence)
                continue
            link.owe_ack = True
            if part.sequence == (link.receive_sequence + 1) & 0xFF:
                link.receive_sequence = part.sequence
                self.apply(part)
            elif part.sequence != link.receive_sequence:
                self.sim.events.emit(self.index, "out-of-sequence", id=part.device_id, seq=part.sequence,
                                     expected=(link.receive_sequence + 1) & 0xFF)
        for link in self.links.values():
            if link.owe_handshake:
                answers.append((link.device_id, c.KIND_HANDSHAKE, link.send_sequence, link.receive_sequence, b""))
                link.owe_handshake = False
                link.owe_ack = False
            elif link.owe_ack or (link.outbox and link.pending is None):
                link.owe_ack = False
                if link.pending is None and link.outbox:
                    answers.append(self.next_transmission(link))
                elif link.pending is not None:
                    answers.append(link.pending[:3] + (link.receive_sequence,) + link.pending[4:])
                elif self.ack_style == "keepalive":
                    link.send_sequence = (link.send_sequence + 1) & 0xFF
                    link.pending = (link.device_id, c.KIND_DATA, link.send_sequence, 0, c.KEEP_ALIVE)
                    link.resend_at = now() + RESEND_S
                    answers.append(link.pending[:3] + (link.receive_sequence, c.KEEP_ALIVE))
                else:
                    answers.append((link.device_id, c.KIND_DATA, link.send_sequence, link.receive_sequence, b""))
        if answers and self.sim.args.trace:
            self.sim.events.emit(self.index, "link-out", parts=[repr(c.Part(*a)) for a in answers])
        if answers:
            self.send(self.scrambled("o", c.SUB_REQUEST, c.encode_parts(answers)), sender)

    def next_transmission(self, link):
        data = b""
        while link.outbox and len(data) + len(link.outbox[0]) <= 255:
            data += link.outbox.pop(0)
        link.send_sequence = (link.send_sequence + 1) & 0xFF
        link.pending = (link.device_id, c.KIND_DATA, link.send_sequence, 0, data)
        link.resend_at = now() + RESEND_S
        return link.pending[:3] + (link.receive_sequence, data)

    def ask(self, command, data):
        """Sends a request (a command record) on the device's own part."""
        self.queue_records(self.device_id, c.encode_command(command, data))

    def queue_records(self, link_id, records):
        link = self.links.get(link_id)
        if link is None or not link.up:
            self.sim.events.emit(self.index, "send-failed", id=link_id, reason="no link for that part")
            return
        link.outbox.append(records)
        if link.pending is None and not self.in_packet:
            part = self.next_transmission(link)
            self.send(self.scrambled("o", c.SUB_REQUEST, c.encode_parts([part])), self.link_server)

    def apply(self, part):
        for kind, number, value in c.decode_records(part.data):
            if kind == "command":
                if number == 0x300B and part.device_id == 0:
                    self.on_key(value)
                elif self.antenna.handles(number, part.device_id):
                    self.antenna.on_command(number, value)
                elif number <= 0x0FFF:
                    self.sim.events.emit(self.index, "text", id=part.device_id, object=number, data=value.hex(),
                                         text=value.decode(errors="replace"))
                else:
                    self.sim.events.emit(self.index, "command", id=part.device_id, command=f"{number:04X}",
                                         data=value.hex())
            elif number == 0 and value == 0:
                self.sim.events.emit(self.index, "keep-alive", id=part.device_id)
            else:
                self.held[(part.device_id, number)] = value
                if part.device_id == 0 and number == 128 and isinstance(value, bytes):
                    self.shown_name = value.split(b"\0")[0].decode(errors="replace")
                self.sim.events.emit(self.index, "property", id=part.device_id, address=number,
                                     value=value.hex() if isinstance(value, bytes) else value)

    def tick(self, moment, interval):
        self.update.tick(moment)
        if self.boot:
            return
        if moment >= self.next_status:
            self.next_status = moment + interval
            self.send_status()
        if self.fetch is not None and moment >= self.fetch["deadline"]:
            self.request_piece()
        for link in self.links.values():
            if link.pending is not None and link.pending[4] and moment >= link.resend_at and self.mode == "normal":
                link.resend_at = moment + RESEND_S
                part = link.pending[:3] + (link.receive_sequence, link.pending[4])
                self.send(self.scrambled("o", c.SUB_REQUEST, c.encode_parts([part])), self.link_server)


class Simulator:
    def __init__(self, args):
        self.args = args
        self.events = Events(sys.stdout, now())
        self.selector = selectors.DefaultSelector()
        self.server_config = None
        first = ipaddress.IPv4Address(args.first)
        self.devices = [Device(self, i, str(first + i), args) for i in range(args.count)]
        for device in self.devices:
            self.selector.register(device.sock, selectors.EVENT_READ, device)
        # A wildcard socket hears the server's broadcast configuration information.
        self.broadcast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.broadcast.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.broadcast.bind(("", c.PORT))
        self.broadcast.setblocking(False)
        self.selector.register(self.broadcast, selectors.EVENT_READ, None)
        for device in self.devices:
            self.selector.register(device.update.sock, selectors.EVENT_READ, device.update)
        self.update_broadcasts = updateport.UpdateBroadcasts(self.devices)
        self.selector.register(self.update_broadcasts.sock, selectors.EVENT_READ, self.update_broadcasts)
        os.set_blocking(sys.stdin.fileno(), False)
        self.selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
        self.stdin_buffer = ""
        self.running = True

    def store_image(self, index, image):
        if not self.args.image_dir:
            return None
        path = os.path.join(self.args.image_dir, f"image-{index}.bin")
        with open(path, "wb") as out:
            out.write(image)
        return path

    def targets(self, which):
        return self.devices if which == "all" else [self.devices[int(which)]]

    def command(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "quit":
            self.running = False
        elif words[0] == "mode" and len(words) == 3:
            for device in self.targets(words[1]):
                device.mode = words[2]
                self.events.emit(device.index, "mode", mode=words[2])
        elif words[0] == "property" and len(words) == 4:
            for device in self.targets(words[1]):
                device.queue_records(device.device_id, c.encode_property(int(words[2], 0), int(words[3], 0)))
        elif words[0] == "pool" and len(words) == 3:
            for device in self.targets(words[1]):
                device.antenna.data = bytes.fromhex(words[2])
        elif words[0] == "pool-result" and len(words) == 3:
            for device in self.targets(words[1]):
                device.antenna.result = int(words[2])
        elif words[0] == "ask" and len(words) in (3, 4):
            for device in self.targets(words[1]):
                device.ask(int(words[2], 16), bytes.fromhex(words[3]) if len(words) == 4 else b"")
        elif words[0] == "name" and len(words) >= 3:
            for device in self.targets(words[1]):
                device.shown_name = " ".join(words[2:]).encode()[:63].decode(errors="replace")
                device.queue_records(0, c.encode_property(128, device.shown_name.encode()))
        elif words[0] == "restart" and len(words) == 2:
            for device in self.targets(words[1]):
                device.update.restart()
        elif words[0] == "level" and len(words) == 3:
            for device in self.targets(words[1]):
                device.level = int(words[2])

    def run(self):
        self.events.emit(-1, "ready", count=len(self.devices))
        interval = self.args.status_interval
        while self.running:
            for key, _ in self.selector.select(0.02):
                if key.data == "stdin":
                    chunk = sys.stdin.read()
                    if not chunk:
                        self.running = False
                        break
                    self.stdin_buffer += chunk
                    while "\n" in self.stdin_buffer:
                        line, self.stdin_buffer = self.stdin_buffer.split("\n", 1)
                        self.command(line)
                    continue
                while True:
                    try:
                        data, sender = key.fileobj.recvfrom(2048)
                    except BlockingIOError:
                        break
                    if key.data is None:
                        self.on_broadcast(data, sender)
                    else:
                        key.data.on_datagram(data, sender)
            moment = now()
            for device in self.devices:
                device.tick(moment, interval)

    def on_broadcast(self, data, sender):
        packet = c.decode_datagram(data)
        if packet is not None and packet.letter == "h":
            before = self.server_config
            self.devices[0].on_h(packet, sender[0])
            if self.server_config != before and self.server_config is not None:
                self.events.emit(-1, "config-info", configId=c.config_id_text(self.server_config[0]),
                                 stamp=self.server_config[1])


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="address of ov5server")
    parser.add_argument("--first", required=True, help="address of the first device; the others follow")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--first-index", type=int, default=0,
                        help="number of the first device: hardware address, device id and name follow it")
    parser.add_argument("--config-id", type=lambda t: int(t.replace("-", ""), 16), default=0x0BADC0DE00000001,
                        help="configuration the devices run at start (hex; 0: none)")
    parser.add_argument("--config-name", default="Elsewhere")
    parser.add_argument("--device-id-base", type=lambda t: int(t, 0), default=0x00D50000)
    parser.add_argument("--device-type", type=int, default=258)
    parser.add_argument("--ports", type=int, default=0,
                        help="logical devices behind each address, announced in status packets that ask for an "
                             "identifier verification")
    parser.add_argument("--port-id-base", type=lambda t: int(t, 0), default=0x00E00000)
    parser.add_argument("--port-type", type=int, default=258)
    parser.add_argument("--region", type=int, default=3, help="radio region reported in the network settings")
    antenna.add_arguments(parser)
    parser.add_argument("--name", default="Sim")
    parser.add_argument("--level", type=int, default=-30)
    parser.add_argument("--status-interval", type=float, default=0.5, help="seconds between status packets")
    parser.add_argument("--ack-style", choices=("empty", "keepalive"), default="empty",
                        help="acknowledge received data with an empty data part or a keep-alive")
    parser.add_argument("--follow-stamp", action="store_true",
                        help="the first device fetches the image again whenever the server announces another "
                             "time stamp of the configuration it runs")
    parser.add_argument("--digest", type=bytes.fromhex, default=None,
                        help="password digest (hex) for the data requests instead of the adopt's")
    parser.add_argument("--trace", action="store_true", help="report every link packet in both directions")
    parser.add_argument("--image-dir", help="keep each fetched image (and each flashed firmware) in this folder")
    parser.add_argument("--boot", action="store_true", help="start in the boot loader: heard on the update port only")
    parser.add_argument("--platform", type=int, default=8207, help="firmware platform told in scan answers")
    parser.add_argument("--firmware", default="WSPK01 1.0", help="firmware name told in scan answers")
    parser.add_argument("--write-delay", type=float, default=0.0,
                        help="seconds a written block takes before its acknowledgement")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_arguments(argv)
    simulator = Simulator(args)
    try:
        simulator.run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
