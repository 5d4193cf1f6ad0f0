#pragma once
// A beltpack on a FakeHidService, as the manager's tests play it: it answers
// reads with its queued fragments or its information report, reassembles what
// the server writes and answers information requests, programming, erase and
// writes (each answer can be switched off), and keeps the firmware written.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FakeHidService.h"
#include "OV5usbPackets.h"

class FakeBeltpack {
public:
    struct Write {
        unsigned at;  // test time in ms
        uint8_t reportId;
        OV5usbReport report;
    };

    uint16_t serial = 5, type = 321, platform = 8204;
    uint32_t id = 0x10000005;
    std::string name = "BP-5", firmware = "WBPZ 1.0";
    bool boot = false;
    unsigned zeroReports = 0;     // information reports that still show id 0
    unsigned foreignReports = 0;  // reports with a first byte not 0, before anything else
    bool failReads = false;
    bool failWrites = false;
    bool ackErase = true, ackBlocks = true;
    bool ackEndMark = false;  // a beltpack may restart without acknowledging the end mark

    std::vector<Write> writes;
    std::vector<std::vector<unsigned char>> packets;  // complete packets the server sent
    std::vector<unsigned char> flash;
    unsigned reads = 0;
    std::vector<unsigned> readTimes;  // test time of every read, failed ones too

    FakeBeltpack(FakeHidService& hid, const unsigned& clock) : m_Hid(hid), m_Clock(clock) {}

    OV5hidHandle Plug() {
        m_Handle = m_Hid.Attach(kOV5usbVendor, boot ? kOV5usbProductBootMode : kOV5usbProductNormal);
        m_Hid.SetReader(m_Handle, [this](uint8_t, OV5hidReport& report) { return Read(report); });
        m_Hid.SetWriter(m_Handle, [this](uint8_t id, const OV5hidReport& report) { return Written(id, report); });
        return m_Handle;
    }
    void Unplug() { m_Hid.Detach(m_Handle); }
    OV5hidHandle Handle() const { return m_Handle; }
    uint32_t Key() const { return OV5usbDeviceKey(serial, type); }
    void Send(const std::vector<unsigned char>& packet) {
        for (const auto& report : OV5usbFragment(packet)) m_Outgoing.push_back(report);
    }
    // The blocks written in normal operation, as (offset, length).
    std::vector<std::pair<uint32_t, size_t>> Blocks() const {
        std::vector<std::pair<uint32_t, size_t>> blocks;
        for (const auto& packet : packets) {
            OV5_USB_PACKET_HDR header;
            if (OV5usbDecodePacketHeader(packet, header) && header.type == 17)
                blocks.emplace_back(Le32(&packet[8]), packet.size() - 12);
        }
        return blocks;
    }

private:
    static uint32_t Le32(const unsigned char* p) {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }

    bool Read(OV5hidReport& report) {
        ++reads;
        readTimes.push_back(m_Clock);
        if (failReads) return false;
        if (foreignReports > 0) {
            --foreignReports;
            report.fill(0);
            report[0] = 1;
            return true;
        }
        if (!m_Outgoing.empty()) {
            report = m_Outgoing.front();
            m_Outgoing.erase(m_Outgoing.begin());
            return true;
        }
        if (boot) {
            report = OV5usbEncodeBootInfoReport({name, platform, serial, true, firmware});
        } else {
            report = OV5usbEncodeInfoReport({name, type, platform, serial, zeroReports > 0 ? 0 : id, true, firmware});
            if (zeroReports > 0) --zeroReports;
        }
        return true;
    }

    void Store(uint32_t offset, const unsigned char* data, size_t length) {
        if (flash.size() < offset + length) flash.resize(offset + length);
        std::memcpy(flash.data() + offset, data, length);
    }

    bool Written(uint8_t reportId, const OV5hidReport& report) {
        writes.push_back({m_Clock, reportId, report});
        if (failWrites) return false;
        if (boot) {
            if (reportId == 3) {
                const uint32_t offset = Le32(&report[4]), length = Le32(&report[8]);
                if (length <= 32) Store(offset, &report[12], length);
            }
            return true;
        }
        if (!m_Reassembly.Add(report)) return true;
        const std::vector<unsigned char> packet = m_Reassembly.Take();
        packets.push_back(packet);
        OV5_USB_PACKET_HDR header;
        OV5usbDecodePacketHeader(packet, header);
        if (header.type == 1) {
            const unsigned char info[] = {0x10};  // an empty TLV is all the tests need
            Send(OV5usbEncodeTlvPacket(OV5usbPacketType::Information, std::span(info, 0)));
        } else if (header.type == 2) {
            Send(OV5usbEncodeTlvPacket(OV5usbPacketType::Programming, {}));
        } else if (header.type == 16 && ackErase) {
            Send(OV5usbEncodeErase());
        } else if (header.type == 17 && packet.size() >= 12) {
            const uint32_t offset = Le32(&packet[8]);
            if (packet.size() > 12) Store(offset, &packet[12], packet.size() - 12);
            if ((ackBlocks && packet.size() > 12) || (ackEndMark && packet.size() == 12 && offset == 0)) {
                std::vector<unsigned char> payload(packet.begin() + 8, packet.begin() + 12);
                Send(OV5usbEncodePacket(OV5usbPacketType::Write, payload));
            }
        }
        return true;
    }

    FakeHidService& m_Hid;
    const unsigned& m_Clock;
    OV5hidHandle m_Handle = 0;
    OV5usbReassembly m_Reassembly;
    std::vector<OV5usbReport> m_Outgoing;
};
