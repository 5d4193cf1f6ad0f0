"""Wire codec of the device side of the ov5server device network.

Written from docs/device-peer.md alone, so that a misreading of the document
shared with the server cannot pass unnoticed: nothing here comes from the
server's sources. Standard library only; the key file needs the
`cryptography` package (Debian's python3-cryptography) and is the one place
that imports it, lazily.
"""
import hashlib
import struct

MAGIC = b"Q5"
HEADER = 12
PORT = 5810
DISCOVERY_PORT = 9221

SCRAMBLED = 0x80
SUB_REQUEST, SUB_ANSWER, SUB_REFUSAL, SUB_ALIVE = 0, 1, 2, 3

KIND_HANDSHAKE, KIND_DATA, KIND_INTERVAL = 0, 2, 3
END_ID = 0xFFFFFFFF
END_RECORD = b"\xff\xff\xff\xff\x00\x00\x00\x00"

MASK32 = 0xFFFFFFFF


def rotl(value, count):
    value &= MASK32
    return ((value << count) | (value >> (32 - count))) & MASK32


# --- scrambler (section 8) ---------------------------------------------------

def _scramble_blocks(payload, seed, unscramble):
    """XORs the keystream over whole 16-byte blocks; returns (bytes, plaintext sum)."""
    out = bytearray(payload)
    state = seed & MASK32
    total = 0
    for start in range(0, len(out) - len(out) % 16, 16):
        keys = (rotl(state, 5), rotl(state, 13), rotl(state, 22), rotl(state, 29))
        words = struct.unpack_from("<4I", out, start)
        mixed = [w ^ k for w, k in zip(words, keys)]
        plain = mixed if unscramble else words
        struct.pack_into("<4I", out, start, *mixed)
        total = (total + sum(plain)) & MASK32
        state = (rotl(state, 9) + total) & MASK32
    return bytes(out), total


def encode_packet(ptype, sub, payload=b"", seed=0x5EED1234, scramble=True):
    """One packet (header and payload) without the magic. Scrambled packets are
    padded to a multiple of 16 with zero bytes."""
    if isinstance(ptype, str):
        ptype = ord(ptype)
    payload = bytes(payload)
    if not scramble:
        return struct.pack(">BBH", ptype, sub & 0x7F, HEADER + len(payload)) + b"\0" * 8 + payload
    if len(payload) % 16:
        payload += b"\0" * (16 - len(payload) % 16)
    body, total = _scramble_blocks(payload, seed, unscramble=False)
    check = (-total) & MASK32
    return struct.pack(">BBH", ptype, SCRAMBLED | (sub & 0x7F), HEADER + len(payload)) + \
        struct.pack("<II", seed & MASK32, check) + body


def frame(packet):
    return MAGIC + packet


class Packet:
    def __init__(self, ptype, sub, scrambled, payload, seed=0, check=0):
        self.type = ptype
        self.sub = sub
        self.scrambled = scrambled
        self.payload = payload
        self.seed = seed
        self.check = check

    @property
    def letter(self):
        return chr(self.type)

    def __repr__(self):
        return f"Packet({self.letter!r}, sub={self.sub}, {len(self.payload)} bytes)"


def decode_packet(packet):
    """Parses and unscrambles one packet (without magic); None when it is
    shorter than its header or its length field, or fails the check."""
    if len(packet) < HEADER:
        return None
    ptype, flags, length = struct.unpack_from(">BBH", packet, 0)
    if len(packet) < length:
        return None
    seed, check = struct.unpack_from("<II", packet, 4)
    payload = bytes(packet[HEADER:])
    if not flags & SCRAMBLED:
        return Packet(ptype, flags & 0x7F, False, payload, seed, check)
    body, total = _scramble_blocks(payload, seed, unscramble=True)
    if (total + check) & MASK32:
        return None
    return Packet(ptype, flags & 0x7F, True, body, seed, check)


def decode_datagram(datagram):
    if len(datagram) < 2 + HEADER or datagram[:2] != MAGIC:
        return None
    return decode_packet(datagram[2:])


def status_packet(config_id, device_id, level=None, ptype=0x60, ask_id_verify=False):
    """A device status packet (16 bytes, never scrambled). `level` in dB makes
    it a level report; without one the level byte is 0."""
    level_byte = 0 if level is None else 0x80 | (max(0, min(127, level + 84)))
    return struct.pack("<BBBBQI", ptype, 1 if ask_id_verify else 0, 0, level_byte, config_id, device_id)


# --- configuration identifiers ----------------------------------------------

def config_id_to_network(value):
    w3, w2, w1, w0 = (value >> 48) & 0xFFFF, (value >> 32) & 0xFFFF, (value >> 16) & 0xFFFF, value & 0xFFFF
    return (w0 << 48) | (w1 << 32) | (w3 << 16) | w2


def config_id_from_network(value):
    a, b, c, d = (value >> 48) & 0xFFFF, (value >> 32) & 0xFFFF, (value >> 16) & 0xFFFF, value & 0xFFFF
    # a = w0, b = w1, c = w3, d = w2
    return (c << 48) | (d << 32) | (b << 16) | a


def config_id_text(value):
    return f"{value >> 32:08x}-{value & MASK32:08x}"


# --- TLV (section 6) ----------------------------------------------------------

def _code_and_extension(number):
    if number <= 11:
        return number, b""
    for size in range(1, 5):
        if number < 1 << (8 * size):
            return 11 + size, number.to_bytes(size, "big")
    raise ValueError("TLV number too large")


def tlv_int(value):
    """Big-endian two's complement in the fewest bytes that keep the sign."""
    size = 1
    while not -(1 << (8 * size - 1)) <= value < (1 << (8 * size - 1)):
        size += 1
    return value.to_bytes(size, "big", signed=True)


def encode_tlv(records, terminate=True):
    """records: (tag, bytes | int | str) in any order; tags that do not rise
    are preceded by a reset byte."""
    out = bytearray()
    previous = 0
    for tag, data in records:
        if isinstance(data, int):
            data = tlv_int(data)
        elif isinstance(data, str):
            data = data.encode()
        if tag <= previous:
            out.append(0x10)
            previous = 0
        tag_code, tag_ext = _code_and_extension(tag - previous)
        len_code, len_ext = _code_and_extension(len(data))
        out.append((len_code << 4) | tag_code)
        out += tag_ext + len_ext + data
        previous = tag
    if terminate:
        out.append(0)
    return bytes(out)


def decode_tlv(data):
    """List of (tag, bytes); stops at the end byte or where a record would run
    past the data."""
    records = []
    position = 0
    tag = 0
    while position < len(data):
        header = data[position]
        position += 1
        if header == 0x00:
            break
        if header == 0x10:
            tag = 0
            continue
        tag_code, len_code = header & 0x0F, header >> 4
        values = []
        for code in (tag_code, len_code):
            if code <= 11:
                values.append(code)
            else:
                size = code - 11
                if position + size > len(data):
                    return records
                values.append(int.from_bytes(data[position:position + size], "big"))
                position += size
        tag += values[0]
        length = values[1]
        if position + length > len(data):
            break
        records.append((tag, bytes(data[position:position + length])))
        position += length
    return records


def tlv_dict(data):
    return {tag: value for tag, value in decode_tlv(data)}


def int_from_tlv(value, signed=True):
    return int.from_bytes(value, "big", signed=signed) if value else 0


# --- parts of the link (section 2) -------------------------------------------

def encode_part(device_id, kind, sequence, acknowledge, data=b""):
    data = bytes(data)
    if len(data) > 255:
        raise ValueError("part data too long")
    body = struct.pack("<IBBBB", device_id, kind, len(data), sequence & 0xFF, acknowledge & 0xFF) + data
    return body + b"\0" * (-len(body) % 4)


def encode_parts(parts):
    return b"".join(encode_part(*part) for part in parts) + END_RECORD


class Part:
    __slots__ = ("device_id", "kind", "sequence", "acknowledge", "data")

    def __init__(self, device_id, kind, sequence, acknowledge, data):
        self.device_id, self.kind, self.sequence, self.acknowledge, self.data = \
            device_id, kind, sequence, acknowledge, data

    def __repr__(self):
        return f"Part(id={self.device_id:#x}, kind={self.kind}, seq={self.sequence}, ack={self.acknowledge}, " \
               f"data={self.data.hex()})"


def decode_parts(payload):
    parts = []
    position = 0
    while position + 8 <= len(payload):
        device_id, kind, length, sequence, acknowledge = struct.unpack_from("<IBBBB", payload, position)
        if device_id == END_ID:
            break
        if position + 8 + length > len(payload):
            break
        parts.append(Part(device_id, kind, sequence, acknowledge, bytes(payload[position + 8:position + 8 + length])))
        position += (8 + length + 3) & ~3
    return parts


# --- property-stream records (section 4) -------------------------------------

def decode_records(data):
    """List of ("property", address, value-or-bytes) and ("command", number, bytes)."""
    records = []
    current = 0
    position = 0
    n = len(data)
    while position < n:
        byte = data[position]
        position += 1
        if byte <= 0x7F:
            value = (byte >> 4) & 7
            if value >= 4:
                value -= 8
            current += byte & 0x0F
            records.append(("property", current, value))
        elif byte <= 0x8F:
            if position >= n:
                break
            size = data[position]
            if position + 1 + size > n:
                break
            current += byte & 0x0F
            records.append(("property", current, bytes(data[position + 1:position + 1 + size])))
            position += 1 + size
        elif byte <= 0xBF:
            size = {0x90: 1, 0xA0: 2, 0xB0: 4}[byte & 0xF0]
            if position + size > n:
                break
            current += byte & 0x0F
            signed = size != 4
            value = int.from_bytes(data[position:position + size], "little", signed=signed)
            records.append(("property", current, value))
            position += size
        elif byte <= 0xCF:
            current = (byte & 0x0F) * 16
        elif byte <= 0xDF:
            if position + 1 > n:
                break
            current = data[position] * 256 + (byte & 0x0F) * 16
            position += 1
        elif byte <= 0xEF:
            if position + 3 > n:
                break
            b1, b2, b3 = data[position:position + 3]
            current = (b3 << 24) + (b2 << 16) + b1 * 256 + (byte & 0x0F) * 16
            position += 3
        elif byte == 0xF0:
            if position + 1 > n:
                break
            length = data[position]
            if length < 2 or position + 1 + length > n:
                break
            command = int.from_bytes(data[position + 1:position + 3], "big")
            records.append(("command", command, bytes(data[position + 3:position + 1 + length])))
            position += 1 + length
        elif byte == 0xF1:
            if position + 2 > n:
                break
            length = int.from_bytes(data[position:position + 2], "big")
            if length < 2 or position + 2 + length > n:
                break
            command = int.from_bytes(data[position + 2:position + 4], "big")
            records.append(("command", command, bytes(data[position + 4:position + 2 + length])))
            position += 2 + length
        elif byte <= 0xF7:
            length = byte & 7
            if position + length > n:
                break
            command = int.from_bytes(data[position:position + 2], "big")
            records.append(("command", command, bytes(data[position + 2:position + length])))
            position += length
        else:
            break
    return records


def encode_command(command, data=b""):
    data = bytes(data)
    if len(data) <= 4:
        return bytes([0xF2 + len(data)]) + command.to_bytes(2, "big") + data
    if len(data) <= 253:
        return bytes([0xF0, len(data) + 2]) + command.to_bytes(2, "big") + data
    return b"\xF1" + (len(data) + 2).to_bytes(2, "big") + command.to_bytes(2, "big") + data


def encode_property(address, value):
    """A property record (bytes value: the 8x form; int: the shortest form)
    preceded by the record that sets the current address to its 16-block."""
    block = address & ~0xF
    if block < 0x100:
        prefix = bytes([0xC0 | (block >> 4)])
    elif block < 0x10000:
        prefix = bytes([0xD0 | ((block >> 4) & 0xF), block >> 8])
    else:
        prefix = bytes([0xE0 | ((block >> 4) & 0xF), (block >> 8) & 0xFF, (block >> 16) & 0xFF, block >> 24])
    nibble = address & 0xF
    if isinstance(value, (bytes, bytearray)):
        return prefix + bytes([0x80 | nibble, len(value)]) + bytes(value)
    if -4 <= value <= 3:
        return prefix + bytes([((value & 7) << 4) | nibble])
    if -128 <= value <= 127:
        return prefix + bytes([0x90 | nibble]) + value.to_bytes(1, "little", signed=True)
    if -32768 <= value <= 32767:
        return prefix + bytes([0xA0 | nibble]) + value.to_bytes(2, "little", signed=True)
    return prefix + bytes([0xB0 | nibble]) + (value & MASK32).to_bytes(4, "little")


KEEP_ALIVE = b"\x00"


# --- fixed payloads (section 7) ----------------------------------------------

def verify_token(payload):
    """The answer token of a 'k' request: the wrapping sum of its three random values."""
    a, b, c = struct.unpack_from(">III", payload, 4)
    return (a + b + c) & MASK32


def data_request(request_id, offset, config_id, digest):
    return struct.pack("<I", request_id) + struct.pack(">I", offset) + struct.pack("<Q", config_id) + \
        bytes(digest).ljust(16, b"\0")[:16]


class Adopt:
    def __init__(self, payload):
        self.digest = bytes(payload[0:16])
        self.network_id = struct.unpack_from("<Q", payload, 16)[0]
        self.config_id = config_id_from_network(self.network_id)


# --- configuration image ------------------------------------------------------

def image_length(image):
    """The image's length from its header: the first section's, or the total when a script section follows."""
    if len(image) < 12:
        return len(image)
    return max(int.from_bytes(image[4:8], "big"), int.from_bytes(image[8:12], "big"))


def image_digest_ok(image):
    """Checks the MD5 digest in the image's header over its first section."""
    if len(image) < 32 or image[:4] != b"ORV5":
        return False
    first = int.from_bytes(image[4:8], "big")
    if first < 32 or first > len(image):
        return False
    return hashlib.md5(image[32:first]).digest() == image[16:32]


# --- key file (section 9) -----------------------------------------------------

KEY_TEXTS = (
    b"e1f31f6d-7ab1-4b9e-8f7d-fc2b04a21104",
    b"c4442974-a0e1-453c-bfa4-402a4d82f380",
    b"16aaba3c-b4de-4488-b0ca-94cff71dc24a",
    b"b3726f4a-b580-4f2f-8c70-71f9f22fa57b",
    b"6b236d8c-d535-4f52-bfe3-e1dca2ecc98c",
)


def key_material(random64, date, time, name):
    material = bytearray(112)
    material[0:64] = bytes(random64)
    material[64:75] = date.encode().ljust(11, b"\0")[:11]
    material[75:84] = time.encode().ljust(9, b"\0")[:9]
    field = name.encode()[:14] + b"\0"
    material[84:99] = field + b"\xff" * (15 - len(field))
    return bytes(material)


def _key_cipher(password):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    p = password.encode()
    t1, t2, t3, t4, _ = KEY_TEXTS
    key = hashlib.md5(t1 + p + t2).digest() + hashlib.md5(t3 + p).digest()
    iv = hashlib.md5(t4 + p).digest()
    return Cipher(algorithms.AES(key), modes.CBC(iv))


def encrypt_key(material, password):
    encryptor = _key_cipher(password).encryptor()
    body = encryptor.update(bytes(material)) + encryptor.finalize()
    return body + hashlib.md5(body + KEY_TEXTS[4] + password.encode()).digest()


def decrypt_key(keyfile, password):
    keyfile = bytes(keyfile)
    if len(keyfile) != 128 or hashlib.md5(keyfile[:112] + KEY_TEXTS[4] + password.encode()).digest() != keyfile[112:]:
        return None
    decryptor = _key_cipher(password).decryptor()
    return decryptor.update(keyfile[:112]) + decryptor.finalize()


# --- firmware update port (section 17) ---------------------------------------

UPDATE_PORT = 6464
UPDATE_MAGIC = b"Q-Q\x00"
(UPDATE_SCAN, UPDATE_SCAN_ANSWER, UPDATE_CONNECT, UPDATE_CONNECT_ANSWER, UPDATE_DISCONNECT,
 UPDATE_DISCONNECT_ANSWER, UPDATE_ERASE, UPDATE_ERASE_DONE, UPDATE_RESTART, UPDATE_WRITE, UPDATE_WRITE_ACK,
 UPDATE_DEFAULT_CONFIG, UPDATE_ADDRESS) = (0x0010, 0x0011, 0x0020, 0x0021, 0x0030, 0x0031, 0x0140, 0x0141,
                                           0x0142, 0x0250, 0x0251, 0x0310, 0x0088)
UPDATE_BLOCK = 256
UPDATE_FIRST_BLOCK = 2


def update_datagram(code, data=b""):
    """The 8-byte header (magic, zero, code big-endian, two zeros) and the data."""
    return UPDATE_MAGIC + struct.pack(">H", code) + b"\0\0" + bytes(data)


def update_code(datagram):
    """The code of an update datagram, or None when it has no whole header."""
    if len(datagram) < 8 or datagram[:3] != UPDATE_MAGIC[:3]:
        return None
    return struct.unpack_from(">H", datagram, 4)[0]


def scan_answer(name, mac, serial, platform, firmware=None, marked=False):
    """A device's answer to a scan: 58 bytes or more; firmware None: none (0xFF)."""
    body = bytearray(50)  # bytes 8 to 57
    text = name.encode()[:17]
    body[0:len(text)] = text
    body[18:24] = mac
    struct.pack_into(">H", body, 24, serial)
    struct.pack_into(">H", body, 40, platform)
    if firmware is None:
        body[48] = 0xFF
        return update_datagram(UPDATE_SCAN_ANSWER, body)
    if marked:
        body[48:50] = b"\x55\xaa"
        return update_datagram(UPDATE_SCAN_ANSWER, bytes(body) + firmware.encode() + b"\0")
    return update_datagram(UPDATE_SCAN_ANSWER, bytes(body[:48]) + firmware.encode() + b"\0")


class UpdateWrite:
    """A write: its block number (from 2), its byte offset and its 256 data bytes."""

    def __init__(self, datagram):
        self.block = struct.unpack_from("<I", datagram, 8)[0]
        self.offset = (self.block - UPDATE_FIRST_BLOCK) * UPDATE_BLOCK
        self.data = bytes(datagram[14:14 + UPDATE_BLOCK])


def update_address(datagram):
    """What an addressed datagram (connect, disconnect) names, as text; the erase size for an erase."""
    return struct.unpack_from(">I", datagram, 8)[0]


class NetworkAddress:
    """The network address packet: serial and platform big-endian, the addresses little-endian (0: dynamic)."""

    def __init__(self, datagram):
        self.serial, self.platform = struct.unpack_from(">HH", datagram, 8)
        self.address, self.netmask, self.gateway = struct.unpack_from("<III", datagram, 14)
        self.dynamic = self.address == 0


class DefaultConfig:
    def __init__(self, datagram):
        self.mac = bytes(datagram[8:14])
        self.serial = struct.unpack_from(">H", datagram, 14)[0]
        self.config_id = bytes(datagram[16:32])


# The firmware image (docs/usb-peer.md, section 9): its header and the scrambler.
FIRMWARE_SCRAMBLER_SEED = 0x4F56354B
FIRMWARE_SCRAMBLER_STEPS = (("*", 0x0019660D), ("-", 0x3C6EF35F), ("+", 0x9E3779B9), ("/", 3), (">>", 7),
                            ("*", 0x41C64E6D), ("-", 0x00003039), ("+", 0x7F4A7C15), ("/", 5),
                            ("+", 0x6C078965), ("*", 0x2545F491))


def firmware_scramble(image):
    """Scrambles or descrambles (the same operation) a firmware image."""
    state = (FIRMWARE_SCRAMBLER_SEED + len(image)) & MASK32
    out = bytearray(image)
    for i in range(len(out)):
        op, operand = FIRMWARE_SCRAMBLER_STEPS[i % len(FIRMWARE_SCRAMBLER_STEPS)]
        if op == "*":
            state = (state * operand) & MASK32
        elif op == "-":
            state = (state - operand) & MASK32
        elif op == "+":
            state = (state + operand) & MASK32
        elif op == "/":
            state //= operand
        else:
            state >>= operand
        out[i] ^= state & 0xFF
    return bytes(out)


def firmware_image(size, platform, family="WSPK01", erase_size=0x40000, fill=None):
    """A firmware image of `size` bytes (at least 40): mark, family, platform, erase size, then data."""
    image = bytearray(fill if fill is not None else bytes((i * 31 + 7) & 0xFF for i in range(size)))
    image[0:2] = b"\x55\xaa"
    image[2:8] = family.encode()[:6].ljust(6, b"\0")
    image[8:30] = bytes(22)
    struct.pack_into(">H", image, 30, platform)
    image[32:36] = bytes(4)
    struct.pack_into(">I", image, 36, erase_size)
    return bytes(image)
