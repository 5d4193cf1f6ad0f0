"""The beltpack's side of docs/usb-peer.md: reports, fragments, packets, TLVs,
flashing, the firmware scrambler and the simulated HID service's frames.
Written from that document alone."""
import struct

VENDOR = 0x6B3D
PRODUCT_BOOT = 0x3001
PRODUCT_NORMAL = 0x3010
REPORT_SIZE = 62
FRAGMENT_DATA = 60
MAX_PACKET = 1500

INFORMATION, PROGRAMMING, ERASE, WRITE = 1, 2, 16, 17
BOOT_ERASE_REPORT, BOOT_WRITE_REPORT = 2, 3


def _text(field):
    return field.split(b"\0", 1)[0].decode("latin-1")


def _pad(data, size):
    return bytes(data[:size]).ljust(size, b"\0")


# --- section 3: information report -----------------------------------------

def info_report(name, device_type, platform, serial, device_id, firmware=None):
    report = bytearray(REPORT_SIZE)
    report[2:17] = _pad(name.encode("latin-1"), 15)
    struct.pack_into("<HHH", report, 20, device_type, platform, serial)
    struct.pack_into("<I", report, 28, device_id)
    if firmware is None:
        report[32] = 0xFF
    else:
        report[32:56] = _pad(firmware.encode("latin-1"), 24)
    return bytes(report)


def boot_info_report(name, platform, serial, firmware=None):
    report = bytearray(REPORT_SIZE)
    report[1:18] = _pad(name.encode("latin-1"), 17)
    struct.pack_into("<HH", report, 18, platform, serial)
    if firmware is None:
        report[26] = 0xFF
    else:
        report[26:50] = _pad(firmware.encode("latin-1"), 24)
    return bytes(report)


# --- section 4: fragments --------------------------------------------------

def fragments(packet):
    reports = []
    for offset in range(0, len(packet), FRAGMENT_DATA):
        chunk = packet[offset:offset + FRAGMENT_DATA]
        flags = len(chunk) | (0x40 if offset == 0 else 0) | (0x80 if offset + len(chunk) == len(packet) else 0)
        reports.append(bytes([0, flags]) + _pad(chunk, REPORT_SIZE - 2))
    return reports


class Reassembly:
    """Collects fragments from the server; returns a packet when one is whole."""

    def __init__(self):
        self.buffer = None

    def add(self, report):
        if len(report) != REPORT_SIZE or report[0] != 0 or report[1] == 0:
            return None
        count = report[1] & 0x3F
        if count > FRAGMENT_DATA:
            return None
        if report[1] & 0x40:
            self.buffer = bytearray()
        elif self.buffer is None:
            return None
        self.buffer += report[2:2 + count]
        if len(self.buffer) > MAX_PACKET:
            self.buffer = None
            return None
        if not report[1] & 0x80:
            return None
        packet, self.buffer = bytes(self.buffer), None
        if len(packet) < 8 or len(packet) != 8 + struct.unpack_from("<H", packet, 6)[0]:
            return None
        return packet


# --- section 5: packets ----------------------------------------------------

def packet(ptype, payload=b""):
    return struct.pack("<IHH", 0, ptype, len(payload)) + payload


def tlv_packet(ptype, tlv=b""):
    return packet(ptype, struct.pack("<HH", 0, len(tlv)) + tlv)


def packet_type(data):
    return struct.unpack_from("<H", data, 4)[0]


def packet_payload(data):
    return data[8:]


def packet_tlv(data):
    """The TLV of a type 1 or 2 packet, None when its length passes the payload."""
    payload = packet_payload(data)
    if len(payload) < 4:
        return None
    length = struct.unpack_from("<H", payload, 2)[0]
    if length > len(payload) - 4:
        return None
    return payload[4:4 + length]


def write_block(data):
    """A type-17 block from the server: (offset, bytes); None when malformed."""
    payload = packet_payload(data)
    if len(payload) < 4:
        return None
    return struct.unpack_from("<I", payload)[0], payload[4:]


def write_ack(offset):
    return packet(WRITE, struct.pack("<I", offset))


def boot_write(report):
    """A boot-mode write report: (offset, bytes)."""
    offset, length = struct.unpack_from("<II", report, 4)
    return offset, report[12:12 + min(length, 32)]


# --- TLV (section 6 of device-peer.md) -------------------------------------

def _field(value):
    if value < 12:
        return value, b""
    for size, code in ((1, 12), (2, 13), (3, 14), (4, 15)):
        if value < 1 << (8 * size):
            return code, value.to_bytes(size, "big")
    raise ValueError(value)


def tlv_int(value):
    for size in (1, 2, 3, 4):
        if -(1 << (8 * size - 1)) <= value < 1 << (8 * size - 1):
            return (value & ((1 << (8 * size)) - 1)).to_bytes(size, "big")
    raise ValueError(value)


def encode_tlv(records, end=True):
    """records: (tag, bytes | int | list of records) in order."""
    out = bytearray()
    last = 0
    for tag, value in records:
        if isinstance(value, int):
            value = tlv_int(value)
        elif isinstance(value, list):
            value = encode_tlv(value, end=False)
        if tag <= last:
            out.append(0x10)
            last = 0
        tag_code, tag_ext = _field(tag - last)
        len_code, len_ext = _field(len(value))
        out += bytes([len_code << 4 | tag_code]) + tag_ext + len_ext + value
        last = tag
    if end:
        out.append(0)
    return bytes(out)


def decode_tlv(data):
    """[(tag, bytes)] up to the end mark or the first malformed record."""
    records, pos, tag = [], 0, 0
    while pos < len(data):
        header = data[pos]
        pos += 1
        if header == 0x10:
            tag = 0
            continue
        if header & 0x0F == 0:
            break
        values = []
        for code in (header & 0x0F, header >> 4):
            if code < 12:
                values.append(code)
            else:
                size = code - 11
                if pos + size > len(data):
                    return records
                values.append(int.from_bytes(data[pos:pos + size], "big"))
                pos += size
        if pos + values[1] > len(data):
            break
        tag += values[0]
        records.append((tag, data[pos:pos + values[1]]))
        pos += values[1]
    return records


def tlv_dict(data):
    return {tag: value for tag, value in decode_tlv(data)}


def information_tlv(name, device_type, device_id, serial, platform, firmware, timestamp=None, key_id=None,
                    extras=()):
    identity = [(1, name.encode("latin-1")), (2, device_type), (3, device_id - (1 << 32) if device_id >= 1 << 31
                                                                else device_id),
                (4, serial), (5, platform), (6, (firmware or "").encode("latin-1"))]
    records = [(1, identity)]
    if timestamp is not None:
        records.append((9, timestamp.encode("latin-1")))
    if key_id is not None:
        records.append((10, key_id))
    records.extend(extras)
    return encode_tlv(records)


def programming(tlv):
    """What a programming TLV asks: name (or None), key (None: not given; b"": remove), other records."""
    records = tlv_dict(tlv)
    name = None
    if 1 in records:
        inner = tlv_dict(records[1] + b"\0")
        if 1 in inner:
            name = _text(inner[1])
    others = {tag: value for tag, value in records.items() if tag not in (1, 10)}
    return name, records.get(10), others


# --- section 9: firmware image ---------------------------------------------

SCRAMBLER_SEED = 0x4F56354B
SCRAMBLER_STEPS = [("*", 0x0019660D), ("-", 0x3C6EF35F), ("+", 0x9E3779B9), ("/", 3), (">>", 7),
                   ("*", 0x41C64E6D), ("-", 0x00003039), ("+", 0x7F4A7C15), ("/", 5), ("+", 0x6C078965),
                   ("*", 0x2545F491)]


def scramble(image):
    state = (SCRAMBLER_SEED + len(image)) & 0xFFFFFFFF
    out = bytearray(image)
    for i in range(len(out)):
        op, value = SCRAMBLER_STEPS[i % len(SCRAMBLER_STEPS)]
        if op == "*":
            state = state * value
        elif op == "-":
            state = state - value
        elif op == "+":
            state = state + value
        elif op == "/":
            state = state // value
        else:
            state = state >> value
        state &= 0xFFFFFFFF
        out[i] ^= state & 0xFF
    return bytes(out)


def firmware_image(family, platform, erase_size, body):
    header = bytearray(40)
    header[0:2] = b"\x55\xAA"
    header[2:8] = _pad(family.encode("latin-1"), 6)
    struct.pack_into(">H", header, 30, platform)
    struct.pack_into(">I", header, 36, erase_size)
    return bytes(header) + body


# --- section 10: the simulated HID service ----------------------------------

ATTACHED, DETACHED, INPUT_REPORT, REPLY = 0x01, 0x02, 0x03, 0x04
OPEN, CLOSE, PROPERTY, GET_FEATURE, SET_FEATURE = 0x11, 0x12, 0x13, 0x14, 0x15
MAX_FRAME = 1024


def frame(mtype, body=b""):
    return struct.pack(">HB", 1 + len(body), mtype) + body


def attached(handle, vendor, product):
    return frame(ATTACHED, struct.pack(">IHH", handle, vendor, product))


def detached(handle):
    return frame(DETACHED, struct.pack(">I", handle))


_REPLY_HEAD = struct.Struct(">HBIB")  # a frame's length and type, then the request and its status


def reply(request, ok=True, data=b""):
    return _REPLY_HEAD.pack(6 + len(data), REPLY, request, 0 if ok else 1) + data


class BrokenStream(Exception):
    pass


def take_frames(buffer):
    """Splits whole frames off a bytearray: [(type, body)]; BrokenStream on a bad length."""
    frames = []
    start = 0
    try:
        while len(buffer) - start >= 2:
            length = struct.unpack_from(">H", buffer, start)[0]
            if length == 0 or length > MAX_FRAME:
                raise BrokenStream(length)
            if len(buffer) - start < 2 + length:
                break
            frames.append((buffer[start + 2], buffer[start + 3:start + 2 + length]))
            start += 2 + length
    finally:
        # Cut once: a read of many frames would otherwise move the rest for each.
        del buffer[:start]
    return frames


_REQUEST_SIZES = {OPEN: 8, PROPERTY: 8, GET_FEATURE: 9, SET_FEATURE: 9, CLOSE: 4}
_REQUEST_HEAD = struct.Struct(">II")  # request number, handle


_SET_FEATURE_HEAD = struct.Struct(">IIB")  # request number, handle, report number


def set_feature(body):
    """A set-feature request, the most frequent by far: (request, handle, report id, report) or None."""
    if len(body) != 9 + REPORT_SIZE:
        return None
    return _SET_FEATURE_HEAD.unpack_from(body) + (body[9:],)


def request(mtype, body):
    """Fields of a server request: dict with request, handle, and report id / name / report."""
    fixed = _REQUEST_SIZES.get(mtype)
    if fixed is None or len(body) < fixed:
        return None
    if mtype == CLOSE:
        return {"handle": struct.unpack_from(">I", body)[0]} if len(body) == 4 else None
    number, handle = _REQUEST_HEAD.unpack_from(body)
    fields = {"request": number, "handle": handle}
    if mtype == PROPERTY:
        fields["name"] = body[8:].decode("latin-1")
    elif mtype == GET_FEATURE:
        fields["report_id"] = body[8]
    elif mtype == SET_FEATURE:
        decoded = set_feature(body)
        if decoded is None:
            return None
        fields["report_id"], fields["report"] = decoded[2:]
    elif len(body) != fixed:
        return None
    return fields
