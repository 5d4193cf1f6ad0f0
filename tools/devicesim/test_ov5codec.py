"""The simulator's codec against the examples of docs/device-peer.md."""
import base64
import struct
import unittest

import ov5codec as c
import poolcodec as pc


def hexbytes(text):
    return bytes.fromhex(text.replace(" ", "").replace("\n", ""))


class ScramblerTest(unittest.TestCase):
    BUILT = hexbytes("6B 00 00 1C 00 00 00 00 00 00 00 00 C0 A8 0A 05 80 00 00 00 80 00 00 01 00 00 00 10")
    SCRAMBLED = hexbytes("6B 80 00 1C 67 45 23 01 40 56 F5 E9 20 04 62 21 A4 E0 AC 68 51 48 C0 58 AC 68 24 F0")

    def test_document_example_both_ways(self):
        payload = self.BUILT[12:]
        self.assertEqual(c.encode_packet("k", 0, payload, seed=0x01234567), self.SCRAMBLED)
        packet = c.decode_packet(self.SCRAMBLED)
        self.assertIsNotNone(packet)
        self.assertEqual((packet.letter, packet.sub, packet.payload), ("k", 0, payload))
        self.assertEqual(c.verify_token(packet.payload), (0x80000000 + 0x80000001 + 0x10) & 0xFFFFFFFF)

    def test_damage_is_refused(self):
        cases = {
            "a flipped payload bit": lambda p: p[:20] + bytes([p[20] ^ 1]) + p[21:],
            "a flipped check bit": lambda p: p[:8] + bytes([p[8] ^ 1]) + p[9:],
            "shorter than its length field": lambda p: p[:-1],
            "shorter than a header": lambda p: p[:11],
        }
        for name, damage in cases.items():
            with self.subTest(name):
                self.assertIsNone(c.decode_packet(damage(self.SCRAMBLED)))

    def test_padding_and_short_payloads(self):
        packet = c.encode_packet("o", 0, bytes(range(28)), seed=99)
        self.assertEqual(struct.unpack_from(">H", packet, 2)[0], 44)
        self.assertEqual(c.decode_packet(packet).payload, bytes(range(28)) + bytes(4))
        # No whole block: nothing is scrambled and only a check of 0 passes.
        short = bytes([ord("j"), 0x81, 0, 12]) + bytes(8)
        self.assertEqual(c.decode_packet(short).payload, b"")
        self.assertIsNone(c.decode_packet(short[:8] + b"\1\0\0\0"))


class TlvTest(unittest.TestCase):
    def test_document_examples(self):
        self.assertEqual(c.encode_tlv([(1, b"\xaa"), (3, b"\xbb\xcc"), (3, b"")]), hexbytes("11 AA 22 BB CC 10 03 00"))
        self.assertEqual(c.encode_tlv([(7, -1)], terminate=False), hexbytes("17 FF"))
        self.assertEqual(c.encode_tlv([(7, 128)], terminate=False), hexbytes("27 00 80"))
        self.assertEqual(c.decode_tlv(hexbytes("11 AA 22 BB CC 10 03 00")), [(1, b"\xaa"), (3, b"\xbb\xcc"), (3, b"")])

    def test_extended_codes_round_trip(self):
        records = [(5, b"x" * 12), (20, b"\x01\x02\x03\x04"), (300, b"y" * 300)]
        self.assertEqual(c.decode_tlv(c.encode_tlv(records)), records)

    def test_truncated_record_is_not_read(self):
        self.assertEqual(c.decode_tlv(hexbytes("11 AA 32 BB")), [(1, b"\xaa")])


class PartsTest(unittest.TestCase):
    def test_document_examples(self):
        self.assertEqual(c.encode_part(0x12345678, 0, 1, 2), hexbytes("78 56 34 12 00 00 01 02"))
        self.assertEqual(c.encode_part(0x10, 2, 0xFF, 0, b"\x25"), hexbytes("10 00 00 00 02 01 FF 00 25 00 00 00"))
        self.assertEqual(c.encode_part(1, 3, 3, 4, b"\x01\x02\x03\x04"), hexbytes("01 00 00 00 03 04 03 04 01 02 03 04"))
        self.assertEqual(c.END_RECORD, hexbytes("FF FF FF FF 00 00 00 00"))

    def test_walk_stops_at_end_record_and_overrun(self):
        payload = c.encode_part(0, 2, 1, 0, b"\x00") + c.END_RECORD + c.encode_part(5, 0, 0, 0)
        self.assertEqual([p.device_id for p in c.decode_parts(payload)], [0])
        overrun = c.encode_part(0, 0, 0, 0) + c.encode_part(7, 2, 1, 0, b"abcdef")[:12]
        self.assertEqual([p.device_id for p in c.decode_parts(overrun)], [0])


class RecordsTest(unittest.TestCase):
    def test_document_examples(self):
        self.assertEqual(c.decode_records(hexbytes("25 72")), [("property", 5, 2), ("property", 7, -1)])
        self.assertEqual(c.decode_records(hexbytes("D3 12 A4 E8 03")), [("property", 0x1234, 1000)])
        self.assertEqual(c.decode_records(hexbytes("F2 30 01")), [("command", 0x3001, b"")])
        self.assertEqual(c.decode_records(hexbytes("F0 82 30 0B") + bytes(128)), [("command", 0x300B, bytes(128))])
        self.assertEqual(c.decode_records(hexbytes("F4 10 00 00 03")), [("command", 0x1000, b"\x00\x03")])
        self.assertEqual(c.decode_records(hexbytes("F0 07 00 01 41 6C 70 68 61")), [("command", 1, b"Alpha")])

    def test_first_link_after_a_load_example(self):
        """Section 3.6: the item's name on id 0, then the device's user and its properties."""
        self.assertEqual(c.decode_records(hexbytes("C8 80 06 44 65 73 6B 20 31")), [("property", 128, b"Desk 1")])
        records = c.decode_records(hexbytes("F6 24 06 25 27 10 00 F2 30 01 D0 02 A0 06 04"))
        self.assertEqual(records, [("command", 0x2406, hexbytes("25 27 10 00")), ("command", 0x3001, b""),
                                   ("property", 0x200, 1030)])
        self.assertEqual(c.tlv_dict(records[0][2]), {5: hexbytes("27 10")})

    def test_answer_forms(self):
        self.assertEqual(c.encode_command(0x1000, b"\x00\x03"), hexbytes("F4 10 00 00 03"))
        self.assertEqual(c.encode_command(0x5000), hexbytes("F2 50 00"))
        self.assertEqual(c.encode_command(1, b"Alpha"), hexbytes("F0 07 00 01 41 6C 70 68 61"))
        self.assertEqual(c.encode_command(2, b"x" * 80)[:4], hexbytes("F0 52 00 02"))
        self.assertEqual(c.encode_command(3, b"x" * 300)[:5], hexbytes("F1 01 2E 00 03"))

    def test_properties_round_trip(self):
        for address, value in ((5, 2), (7, -1), (0x1234, 1000), (128, b"Desk"), (0x20F, -100), (0x123456, 70000)):
            with self.subTest(address=address):
                self.assertEqual(c.decode_records(c.encode_property(address, value)), [("property", address, value)])
        self.assertEqual(c.encode_property(0x1234, 1000), hexbytes("D3 12 A4 E8 03"))

    def test_short_record_ends_the_part(self):
        self.assertEqual(c.decode_records(hexbytes("25 A4 E8")), [("property", 5, 2)])
        self.assertEqual(c.decode_records(hexbytes("F0 09 10 03 00")), [])


class IdentifierTest(unittest.TestCase):
    def test_document_example_of_the_adopt(self):
        payload = bytes(16) + hexbytes("44 33 22 11 66 55 88 77") + bytes(8)
        self.assertEqual(c.Adopt(payload).config_id, 0x1122334455667788)

    def test_network_form_round_trip(self):
        value = 0x1111222233334444
        network = c.config_id_to_network(value)
        self.assertEqual(network, 0x4444333311112222)
        self.assertEqual(c.config_id_from_network(network), value)


class NetworkSettingsTest(unittest.TestCase):
    def test_document_examples(self):
        cloud = c.encode_tlv([(1, 1), (2, "ab"), (3, 0x0A000001), (4, 0)], terminate=False)
        radio = c.encode_tlv([(2, 3)], terminate=False)
        self.assertEqual(c.encode_tlv([(2, cloud), (3, b""), (4, radio), (5, b"")]),
                         hexbytes("C2 0C 11 01 21 61 62 41 0A 00 00 01 11 00 01 21 12 03 01 00"))
        identify = c.tlv_dict(c.tlv_dict(hexbytes("31 21 09 C4 00"))[1])
        self.assertEqual(c.int_from_tlv(identify[1]), 2500)

    def test_text_update_example(self):
        self.assertEqual(c.decode_records(hexbytes("F0 07 00 07 53 74 61 67 65")), [("command", 7, b"Stage")])


class ServerPacketsTest(unittest.TestCase):
    def test_configuration_information_example(self):
        payload = hexbytes("81 EF CD AB 89 67 45 23 01  41 EF 01 02 03  41 2A 3B 4C 5D  61 53 74 75 64 69 6F  14 01"
                           "10 35 6F 70 73  A1 35 2E 30 2E 30 2D 34 34 33 32  25 01 2C  00")
        records = [(1, bytes.fromhex("EFCDAB8967452301")), (2, bytes([239, 1, 2, 3])), (3, 0x2A3B4C5D),
                   (4, "Studio"), (8, 1), (5, "ops"), (6, "5.0.0-4432"), (11, 300)]
        self.assertEqual(c.encode_tlv(records), payload)
        info = c.tlv_dict(payload)
        self.assertEqual(int.from_bytes(info[1], "little"), 0x0123456789ABCDEF)
        self.assertEqual(c.int_from_tlv(info[11]), 300)

    def test_client_alive_and_join_request_examples(self):
        self.assertEqual(c.encode_tlv([(21, b"\x01")]), hexbytes("1C 15 01 00"))
        self.assertEqual(c.data_request(0, 0x400, 0x0123456789ABCDEF, bytes(16)),
                         hexbytes("00 00 00 00  00 00 04 00  EF CD AB 89 67 45 23 01") + bytes(16))


class KeyFileTest(unittest.TestCase):
    EXPECTED = ("UQguUHb1KfP8jWY9D+av6sE32YHloI+cO09s0qNOht+uLLvYWG6/tmpBYDytIAE0lsIj3OB0iLlKZA6I"
                "kdk+TwmmeyYOrp87Dt8rAmz5PtCcs5zxzcxdTUcnH9pN7UBK0t6cXFBKSmo76bIXIKqK24Tzky7ltxmm"
                "NPL888SndfE=")

    def setUp(self):
        try:
            import cryptography  # noqa: F401
        except ImportError:
            self.skipTest("python3-cryptography is missing")

    def test_document_example(self):
        material = c.key_material(range(64), "13-12-2026", "06:45:28", "Studio A")
        keyfile = c.encrypt_key(material, "orvane")
        self.assertEqual(base64.b64encode(keyfile).decode(), self.EXPECTED)
        self.assertEqual(c.decrypt_key(keyfile, "orvane"), material)
        self.assertIsNone(c.decrypt_key(keyfile, "Orvane"))


class PoolDataTest(unittest.TestCase):
    EXAMPLE = hexbytes("51 53 74 61 67 65 51 10 00 00 00 08 41 04 C4 10 00 C8 18 41 6E 74 65 6E 6E 61 20 31 00 00 00 00 00 "
                       "00 01 82 03 00 00 70 00 00 00 CA 1C 42 65 6C 74 70 61 63 6B 00 00 00 00 00 00 00 01 02 03 04 05 "
                       "41 01 00 00 11 12 00 00 00")

    def test_document_example_both_ways(self):
        aps = [("Antenna 1", 1, 898, 0x70)]
        clients = [("Beltpack", 0x0102030405, 321, 0x1211)]
        self.assertEqual(pc.encode_pool_data("Stage", 0x1000000008, 0x04C41000, aps, clients), self.EXAMPLE)
        self.assertEqual(pc.decode_pool_data(self.EXAMPLE), ("Stage", 0x1000000008, 0x04C41000, aps, clients))

    def test_stamps_are_32_bit_integers(self):
        data = pc.encode_pool_data("P", 1, 0x84C41000)
        self.assertEqual(pc.decode_pool_data(data)[2], 0x84C41000)
        self.assertIn(hexbytes("41 84 C4 10 00"), data)

    def test_read_and_program_commands(self):
        # Read request at offset 64; program chunk at offset 128 with two bytes; the end at 130; an answer.
        self.assertEqual(c.encode_command(pc.POOL_READ, hexbytes("40 00")), hexbytes("F4 3E 0A 40 00"))
        self.assertEqual(c.encode_command(pc.POOL_READ, hexbytes("40 00") + bytes(96)),
                         hexbytes("F0 64 3E 0A 40 00") + bytes(96))
        self.assertEqual(c.encode_command(pc.POOL_PROGRAM, hexbytes("80 00 41 00")), hexbytes("F6 3F 0A 80 00 41 00"))
        self.assertEqual(c.encode_command(pc.POOL_PROGRAM, hexbytes("82 00")), hexbytes("F4 3F 0A 82 00"))
        records = c.decode_records(hexbytes("F6 3F 0A 82 00 00 00"))
        self.assertEqual(records, [("command", pc.POOL_PROGRAM, hexbytes("82 00 00 00"))])


if __name__ == "__main__":
    unittest.main()


class LinkStartTest(unittest.TestCase):
    """The examples of the unit's own part, its status packets, its identity and the configuration information."""

    def test_unit_link_examples(self):
        parts = {
            "00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00": [(0, c.KIND_HANDSHAKE, 0, 0, b"")],
            "00 00 00 00 00 00 30 00 FF FF FF FF 00 00 00 00": [(0, c.KIND_HANDSHAKE, 0x30, 0, b"")],
            "00 00 00 00 02 01 01 00 00 00 00 00 34 12 00 00 00 00 00 00 FF FF FF FF 00 00 00 00":
                [(0, c.KIND_DATA, 1, 0, c.KEEP_ALIVE), (0x1234, c.KIND_HANDSHAKE, 0, 0, b"")],
            "00 00 00 00 02 0D 01 01 C8 80 07 55 6E 69 74 20 58 59 F2 10 00 00 00 00 FF FF FF FF 00 00 00 00":
                [(0, c.KIND_DATA, 1, 1, hexbytes("C8 80 07 55 6E 69 74 20 58 59 F2 10 00"))],
        }
        for text, expected in parts.items():
            with self.subTest(text):
                self.assertEqual(c.encode_parts(expected), hexbytes(text))
                decoded = [(p.device_id, p.kind, p.sequence, p.acknowledge, p.data) for p in c.decode_parts(hexbytes(text))]
                self.assertEqual(decoded, expected)
        records = c.decode_records(hexbytes("C8 80 07 55 6E 69 74 20 58 59 F2 10 00"))
        self.assertEqual(records, [("property", 128, b"Unit XY"), ("command", 0x1000, b"")])

    def test_status_packets(self):
        studio = 0x0123456789ABCDEF
        self.assertEqual(c.status_packet(studio, 0x1234, None), hexbytes("60 00 00 00 EF CD AB 89 67 45 23 01 34 12 00 00"))
        self.assertEqual(c.status_packet(studio, 0x2222, None, ptype=0x61, ask_id_verify=True),
                         hexbytes("61 01 00 00 EF CD AB 89 67 45 23 01 22 22 00 00"))

    def test_identity_and_identifier_answer(self):
        identity = c.encode_tlv([(1, 258), (2, "Sim1"), (5, hexbytes("00 11 22 33 44 55")),
                                 (11, struct.pack("<Q", 0x0123456789ABCDEF)), (20, 0x1234)])
        self.assertEqual(identity, hexbytes("21 01 02 41 53 69 6D 31 63 00 11 22 33 44 55 "
                                            "86 EF CD AB 89 67 45 23 01 29 12 34 00"))
        answer = c.tlv_dict(hexbytes("41 00 00 22 22 41 00 00 01 02 00"))
        self.assertEqual((c.int_from_tlv(answer[1]), c.int_from_tlv(answer[2])), (0x2222, 258))

    def test_configuration_information(self):
        records = c.decode_records(hexbytes("F0 23 F0 FE 82 67 45 23 01 AB 89 EF CD 41 EF 01 02 03 "
                                            "61 53 74 75 64 69 6F 42 00 00 00 00 21 7D 00 10 15 00 00 F2 30 01"))
        self.assertEqual([(kind, number) for kind, number, _ in records], [("command", 0xF0FE), ("command", 0x3001)])
        info = c.tlv_dict(records[0][2])
        self.assertEqual(c.config_id_from_network(int.from_bytes(info[2], "little")), 0x0123456789ABCDEF)
        self.assertEqual(info[3], hexbytes("EF 01 02 03"))
        self.assertEqual(info[4], b"Studio")
        self.assertEqual(int.from_bytes(info[6], "little"), 0)
        self.assertEqual((c.int_from_tlv(info[7]), c.int_from_tlv(info[5])), (32000, 0))


class UpdatePortTest(unittest.TestCase):
    """Section 17: the examples of the firmware update port."""

    SCAN = hexbytes("51 2D 51 00 00 10 00 00")
    SCAN_ANSWER = hexbytes(
        "51 2D 51 00 00 11 00 00 53 69 6D 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "02 5A 00 00 00 01 03 E8 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20 0F 00 00 00 00 00 00 "
        "55 AA 57 53 50 4B 30 31 20 30 2E 39 00")
    CONNECT = hexbytes("51 2D 51 00 00 20 00 00 0A 4D 00 02")
    ERASE = hexbytes("51 2D 51 00 01 40 00 00 00 08 00 00")
    WRITE_HEAD = hexbytes("51 2D 51 00 02 50 00 00 05 00 00 00 01 00")
    DEFAULT_CONFIG = hexbytes("51 2D 51 00 03 10 00 00 02 5A 00 00 00 01 12 34 "
                              "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF")
    ADDRESS_HEAD = hexbytes("51 2D 51 00 00 88 00 00 03 E8 20 0F 00 00 02 00 4D 0A 00 FF FF FF 01 00 4D 0A")
    # Firmware image test vector of docs/usb-peer.md, section 9.
    PLAIN = hexbytes("55 AA 57 42 50 5A 30 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                     "00 00 00 00 00 00 20 0C 00 00 00 00 00 00 01 00 01 02 03 04 05 06 07 08")
    SCRAMBLED = hexbytes("6A 4A CE 9F 2F 49 EA DE C9 2E 0E B6 57 10 05 FC 4C 13 28 08 6D BD 99 3A "
                         "F3 FB 5B BF 86 9B A5 E6 8A 02 A3 5C 1E 4C 5D 23 39 09 73 74 B5 57 0D 0B")

    def test_the_device_writes_the_documents_datagrams(self):
        self.assertEqual(c.update_datagram(c.UPDATE_SCAN), self.SCAN)
        answer = c.scan_answer("Sim1", bytes.fromhex("025A00000001"), 1000, 8207, "WSPK01 0.9", marked=True)
        self.assertEqual(answer, self.SCAN_ANSWER)
        plain = c.scan_answer("Sim1", bytes.fromhex("025A00000001"), 1000, 8207, "WSPK01 0.9")
        self.assertEqual(plain[56:], b"WSPK01 0.9\0")
        self.assertEqual(c.scan_answer("Sim1", bytes(6), 1, 2)[56], 0xFF)
        self.assertEqual(c.update_datagram(c.UPDATE_WRITE_ACK), hexbytes("51 2D 51 00 02 51 00 00"))

    def test_the_device_reads_the_servers_datagrams(self):
        self.assertEqual(c.update_code(self.CONNECT), c.UPDATE_CONNECT)
        self.assertEqual(c.update_address(self.CONNECT), 0x0A4D0002)
        self.assertEqual(c.update_address(self.ERASE), 0x80000)
        write = c.UpdateWrite(self.WRITE_HEAD + bytes(range(232)) + bytes(24 + 256))
        self.assertEqual((write.block, write.offset, write.data[:232]), (5, 768, bytes(range(232))))
        defaults = c.DefaultConfig(self.DEFAULT_CONFIG)
        self.assertEqual((defaults.mac.hex(), defaults.serial), ("025a00000001", 0x1234))
        self.assertEqual(defaults.config_id, bytes(range(0xA0, 0xB0)))
        address = c.NetworkAddress(self.ADDRESS_HEAD + bytes(282 - len(self.ADDRESS_HEAD)))
        self.assertEqual((address.serial, address.platform, address.dynamic), (1000, 8207, False))
        self.assertEqual((address.address, address.netmask, address.gateway), (0x0A4D0002, 0xFFFFFF00, 0x0A4D0001))
        self.assertIsNone(c.update_code(self.SCAN[:7]))

    def test_the_firmware_scrambler_matches_the_vector_both_ways(self):
        self.assertEqual(c.firmware_scramble(self.PLAIN), self.SCRAMBLED)
        self.assertEqual(c.firmware_scramble(self.SCRAMBLED), self.PLAIN)
        image = c.firmware_image(1000, 8207)
        self.assertEqual((image[:2], image[30:32], image[36:40]), (b"\x55\xaa", b"\x20\x0f", b"\x00\x04\x00\x00"))
