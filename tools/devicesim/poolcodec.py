"""Wireless pool data as an antenna keeps it, and the commands that read (3E0A)
and program (3F0A) it: section 18 of docs/device-peer.md."""
import struct

from ov5codec import decode_tlv, encode_tlv, int_from_tlv, tlv_int

POOL_READ = 0x3E0A
POOL_PROGRAM = 0x3F0A
POOL_READ_REQUEST_OFFSET = 0xFFFE


def _pool_name(name, size=15):
    return name.encode()[:size].ljust(size, b"\0")


def encode_pool_data(name, pari, stamp, access_points=(), clients=()):
    """An access point's pool data: name, PARI (5 bytes big-endian), time stamp,
    access point records (name, rpn, type, id) and client records (name, ipui,
    type, id), ended."""
    signed_stamp = stamp - (1 << 32) if stamp >= 1 << 31 else stamp  # a 32-bit TLV integer
    records = [(1, name.encode()), (2, pari.to_bytes(5, "big")), (3, tlv_int(signed_stamp))]
    if access_points:
        records.append((11, b"".join(_pool_name(n) + bytes([rpn]) + struct.pack("<HHI", t, 0, i)
                                     for n, rpn, t, i in access_points)))
    if clients:
        records.append((21, b"".join(_pool_name(n) + ipui.to_bytes(5, "big") + struct.pack("<HHI", t, 0, i)
                                     for n, ipui, t, i in clients)))
    return encode_tlv(records)


def decode_pool_data(data):
    """(name, pari, stamp, access points, clients) of pool data; whole records only."""
    name, pari, stamp, aps, clients = "", 0, 0, [], []
    for tag, value in decode_tlv(data):
        if tag == 1:
            name = value.split(b"\0")[0][:63].decode(errors="replace")
        elif tag == 2 and len(value) >= 5:
            pari = int.from_bytes(value[:5], "big")
        elif tag == 3:
            stamp = int_from_tlv(value) & 0xFFFFFFFF
        elif tag == 11:
            for at in range(0, len(value) - 23, 24):
                r = value[at:at + 24]
                aps.append((r[:15].split(b"\0")[0].decode(errors="replace"), r[15],
                            struct.unpack_from("<H", r, 16)[0], struct.unpack_from("<I", r, 20)[0]))
        elif tag == 21:
            for at in range(0, len(value) - 27, 28):
                r = value[at:at + 28]
                clients.append((r[:15].split(b"\0")[0].decode(errors="replace"), int.from_bytes(r[15:20], "big"),
                                struct.unpack_from("<H", r, 20)[0], struct.unpack_from("<I", r, 24)[0]))
    return name, pari, stamp, aps, clients
