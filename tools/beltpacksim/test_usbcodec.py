"""The beltpack simulator's codec against the examples of docs/usb-peer.md."""
import unittest

import usbcodec as u


def hexbytes(text):
    return bytes.fromhex(text.replace("\n", " "))


class ReportTest(unittest.TestCase):
    def test_information_report(self):
        expected = hexbytes("00 00 42 50 2D 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 41 01 0C 20 05 00 00 00"
                            " 78 56 34 12 57 42 50 5A 20 31 2E 30 00").ljust(62, b"\0")
        self.assertEqual(u.info_report("BP-5", 321, 8204, 5, 0x12345678, "WBPZ 1.0"), expected)
        self.assertEqual(u.info_report("x", 1, 2, 3, 4, None)[32], 0xFF)
        self.assertEqual(u.boot_info_report("B" * 20, 8204, 5, None)[1:19], b"B" * 17 + b"\x0c")

    def test_fragments(self):
        cases = {8: [0xC8], 60: [0xFC], 61: [0x7C, 0x81], 108: [0x7C, 0xB0]}
        for size, seconds in cases.items():
            with self.subTest(size):
                packet = bytes(range(256))[:size] if size <= 256 else bytes(size)
                reports = u.fragments(packet)
                self.assertEqual([r[1] for r in reports], seconds)
                self.assertTrue(all(len(r) == 62 and r[0] == 0 for r in reports))
                assembly = u.Reassembly()
                got = [assembly.add(r) for r in u.fragments(u.packet(1, bytes(size)))]
                self.assertEqual(got[-1], u.packet(1, bytes(size)))

    def test_reassembly_drops_what_does_not_add_up(self):
        lying = bytearray(u.packet(1, bytes(20)))
        lying[6] = 200
        oversized = bytearray(u.fragments(u.packet(1))[0])
        oversized[1] = 0xC0 | 61
        cases = {
            "length disagrees": u.fragments(bytes(lying)),
            "shorter than a header": u.fragments(bytes(5)),
            "61 data bytes": [bytes(oversized)],
            "the last alone": u.fragments(u.packet(1, bytes(100)))[1:],
        }
        for name, reports in cases.items():
            with self.subTest(name):
                assembly = u.Reassembly()
                self.assertIsNone([assembly.add(r) for r in reports][-1])


class PacketTest(unittest.TestCase):
    def test_document_examples(self):
        cases = {
            "information request": (u.tlv_packet(u.INFORMATION), "00 00 00 00 01 00 04 00 00 00 00 00"),
            "programming": (u.tlv_packet(u.PROGRAMMING, hexbytes("11 AA 00")),
                            "00 00 00 00 02 00 07 00 00 00 03 00 11 AA 00"),
            "erase": (u.packet(u.ERASE), "00 00 00 00 10 00 00 00"),
            "answer to block 2048": (u.write_ack(2048), "00 00 00 00 11 00 04 00 00 08 00 00"),
        }
        for name, (built, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(built, hexbytes(expected))
        self.assertEqual(u.write_block(hexbytes("00 00 00 00 11 00 06 00 00 04 00 00 DE AD")), (1024, b"\xde\xad"))
        self.assertEqual(u.write_block(hexbytes("00 00 00 00 11 00 04 00 00 00 00 00")), (0, b""))
        report = hexbytes("03 00 00 00 60 00 00 00 04 00 00 00 0A 0B 0C 0D").ljust(62, b"\0")
        self.assertEqual(u.boot_write(report), (96, hexbytes("0A 0B 0C 0D")))
        passes = bytearray(u.tlv_packet(u.INFORMATION, hexbytes("11 AA 00")))
        passes[10] = 4
        self.assertIsNone(u.packet_tlv(bytes(passes)))

    def test_information_tlv(self):
        expected = hexbytes("C1 13 21 42 50 21 01 41 41 12 34 56 78 11 05 21 20 0C 21 46 57"
                            " 48 32 30 32 36 C1 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 00")
        self.assertEqual(u.information_tlv("BP", 321, 0x12345678, 5, 8204, "FW", "2026", bytes(range(16))), expected)

    def test_programming_tlv(self):
        self.assertEqual(u.programming(hexbytes("B1 A1 42 65 6C 74 70 61 63 6B 20 35 39 A1 A2 A3 00")),
                         ("Beltpack 5", hexbytes("A1 A2 A3"), {}))
        self.assertEqual(
            u.programming(hexbytes("C1 11 C1 0F 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 09 13 07 00")),
            ("ABCDEFGHIJKLMNO", b"", {13: b"\x07"}))


class FirmwareTest(unittest.TestCase):
    PLAIN = hexbytes("55 AA 57 42 50 5A 30 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                     " 00 00 00 00 00 00 20 0C 00 00 00 00 00 00 01 00 01 02 03 04 05 06 07 08")
    SCRAMBLED = hexbytes("6A 4A CE 9F 2F 49 EA DE C9 2E 0E B6 57 10 05 FC 4C 13 28 08 6D BD 99 3A"
                         " F3 FB 5B BF 86 9B A5 E6 8A 02 A3 5C 1E 4C 5D 23 39 09 73 74 B5 57 0D 0B")

    def test_vector_both_ways(self):
        self.assertEqual(u.firmware_image("WBPZ01", 8204, 256, bytes(range(1, 9))), self.PLAIN)
        self.assertEqual(u.scramble(self.PLAIN), self.SCRAMBLED)
        self.assertEqual(u.scramble(self.SCRAMBLED), self.PLAIN)


class ServiceTest(unittest.TestCase):
    def test_document_frames(self):
        self.assertEqual(u.attached(1, 0x6B3D, 0x3010), hexbytes("00 09 01 00 00 00 01 6B 3D 30 10"))
        self.assertEqual(u.detached(1), hexbytes("00 05 02 00 00 00 01"))
        self.assertEqual(u.reply(7, True, b"42"), hexbytes("00 08 04 00 00 00 07 00 34 32"))
        self.assertEqual(u.reply(8, False), hexbytes("00 06 04 00 00 00 08 01"))
        stream = bytearray(hexbytes("00 09 11 00 00 00 03 00 00 00 01 00 0A 14 00 00 00 05 00 00 00 01 00 00 48"))
        frames = u.take_frames(stream)
        self.assertEqual([(t, u.request(t, b)) for t, b in frames],
                         [(u.OPEN, {"request": 3, "handle": 1}),
                          (u.GET_FEATURE, {"request": 5, "handle": 1, "report_id": 0})])
        self.assertEqual(stream, hexbytes("00 48"))  # the next frame is still coming
        with self.assertRaises(u.BrokenStream):
            u.take_frames(bytearray(hexbytes("00 00 01")))


if __name__ == "__main__":
    unittest.main()
