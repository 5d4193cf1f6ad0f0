"""A simulated device playing an antenna: it holds pool data and answers the
server's pool read (3E0A) and program (3F0A) commands on its own part,
reporting "pool-read", "pool-chunk" and "pool-programmed" events. Written from
section 18 of docs/device-peer.md with a codec of its own (poolcodec.py)."""
import struct

import ov5codec as c
import poolcodec as pc

COMMANDS = (pc.POOL_READ, pc.POOL_PROGRAM)
READ_PIECE = 96  # bytes of pool data in one read answer


def add_arguments(parser):
    parser.add_argument("--pool-pari", type=lambda t: int(t, 16), default=None,
                        help="play an antenna holding pool data of this PARI (hex)")
    parser.add_argument("--pool-name", default="Pool")
    parser.add_argument("--pool-stamp", type=lambda t: int(t, 0), default=0x04C41000)
    parser.add_argument("--pool-rpn", help="radio part numbers of the devices in order, comma-separated")
    parser.add_argument("--pool-members", nargs="*",
                        help="further access point records of the pool data: name:rpn:type:id")


class Antenna:
    """The pool data of one simulated device; none without --pool-pari."""

    def __init__(self, device, args):
        self.device = device
        self.data = None
        self.written = bytearray()
        self.result = 1  # what program answers carry for an accepted chunk
        if args.pool_pari is None:
            return
        rpns = [int(r) for r in args.pool_rpn.split(",")] if args.pool_rpn else [0]
        rpn = rpns[device.index] if device.index < len(rpns) else rpns[-1]
        members = [(device.name, rpn, device.device_type, device.device_id)]
        for text in args.pool_members or []:
            name, member_rpn, member_type, member_id = text.split(":")
            members.append((name, int(member_rpn), int(member_type), int(member_id, 0)))
        self.data = pc.encode_pool_data(args.pool_name, args.pool_pari, args.pool_stamp, members)

    def handles(self, number, part_id):
        return self.data is not None and number in COMMANDS and part_id == self.device.device_id

    def on_command(self, number, data):
        device = self.device
        if len(data) < 2:
            return
        offset = struct.unpack_from("<H", data, 0)[0]
        if number == pc.POOL_READ:
            piece = self.data[offset:offset + READ_PIECE]
            device.sim.events.emit(device.index, "pool-read", offset=offset, length=len(piece))
            device.queue_records(device.device_id, c.encode_command(pc.POOL_READ, data[:2] + piece))
            return
        chunk = data[2:]
        device.sim.events.emit(device.index, "pool-chunk", offset=offset, length=len(chunk))
        if offset == 0:
            self.written = bytearray()
        if offset != len(self.written):
            return  # not the piece it waits for: the server repeats it
        if chunk:
            self.written += chunk
            result = self.result
        else:
            result = 0
            self.data = bytes(self.written)
            name, pari, stamp, aps, clients = pc.decode_pool_data(self.data)
            device.sim.events.emit(device.index, "pool-programmed", data=self.data.hex(), length=len(self.data),
                                   name=name, pari=f"{pari:010X}", stamp=stamp,
                                   accessPoints=[list(a) for a in aps], clients=[list(k) for k in clients])
        device.queue_records(device.device_id,
                             c.encode_command(pc.POOL_PROGRAM, data[:2] + struct.pack("<H", result)))
