/*
 * Records what the USB manager hands its model sink, so tests can inspect it afterwards. HandleTLV
 * walks an outer TLV whose tags are device keys and, inside each one, that device's records; it
 * stores every record with the test clock's time and decodes tags 18 and 19 into Status and
 * Update. Errors go into two lists, one per device and one for commands. Busy answers with a flag
 * the test sets. Tests then look records up by key and tag through StatusesOf, FirmwareTexts and
 * Last.
 */
#pragma once
// The model side of the USB manager as its tests see it: every record the
// manager hands over (status and update records decoded), every error, and a
// busy flag.
#include <optional>
#include <string>
#include <vector>

#include "OV5usbSeams.h"
#include "OVtlv.h"

class FakeUsbModel final : public OV5usbModelSink {
public:
    // Filled from a status record: ints from tags 1, 2, 3 and 8, texts from tags 4, 5 and 7, raw
    // bytes from tag 9. A tag that is absent leaves its field at 0 or empty.
    struct Status {
        int type = 0, platform = 0, serial = 0, status = 0;
        std::string name, firmware, login;
        std::vector<unsigned char> address;
    };
    struct Update {
        int result = -1;  // 0 running, 1 done, 2 failed
        std::string reason;
        int time = -1;  // seconds since 1970; -1: not in the record
    };
    // at is the clock when HandleTLV saw the record, and data holds its raw bytes. status and
    // update carry meaning only for their own tag and stay default otherwise.
    struct Record {
        unsigned at = 0;
        unsigned key = 0;
        unsigned tag = 0;  // 1 information, 2 acknowledgement, 18 status, 19 update
        std::vector<unsigned char> data;
        Status status;  // for tag 18
        Update update;  // for tag 19
    };
    struct Error {
        unsigned key;
        int code;
        std::string text;
        // The defaulted comparison lets a test compare whole error lists in one expectation.
        bool operator==(const Error&) const = default;
    };

    // Holds the clock by reference, so the clock must outlive the model; each record takes the
    // clock's value at the moment it is handled.
    explicit FakeUsbModel(const unsigned& clock) : m_Clock(clock) {}

    bool busy = false;
    // Sums every elapsed value since construction.
    unsigned timerMs = 0;
    std::vector<Record> records;
    std::vector<Error> errors;
    std::vector<Error> commandErrors;  // key 0

    bool Busy() override { return busy; }
    void OnTimer(unsigned elapsedMs) override { timerMs += elapsedMs; }
    void ReportError(unsigned deviceKey, int code, const std::string& text) override {
        errors.push_back({deviceKey, code, text});
    }
    void ReportCommandError(int code, const std::string& text) override { commandErrors.push_back({0, code, text}); }
    void HandleTLV(OVtlv& tlv) override {
        while (tlv.Next()) {
            const unsigned key = tlv.Tag();
            OVtlv device(tlv.Data(), tlv.Length());
            while (device.Next()) {
                // The record copies its bytes, so it stays valid after the TLV buffer is gone.
                Record record{m_Clock, key, device.Tag(), {device.Data(), device.Data() + device.Length()}, {}, {}};
                if (record.tag == 18) record.status = DecodeStatus(device.Data(), device.Length());
                if (record.tag == 19) record.update = DecodeUpdate(device.Data(), device.Length());
                records.push_back(record);
            }
        }
    }

    std::vector<Status> StatusesOf(unsigned key) const {
        std::vector<Status> statuses;
        for (const auto& record : records)
            if (record.key == key && record.tag == 18) statuses.push_back(record.status);
        return statuses;
    }
    // The firmware texts in the order they came, repeats folded.
    std::vector<std::string> FirmwareTexts(unsigned key) const {
        std::vector<std::string> texts;
        // Only neighbouring repeats fold: firmware A, A, B, A gives A, B, A.
        for (const auto& status : StatusesOf(key))
            if (texts.empty() || texts.back() != status.firmware) texts.push_back(status.firmware);
        return texts;
    }
    std::optional<Record> LastStatus(unsigned key) const { return Last(key, 18); }
    std::optional<Record> LastUpdate(unsigned key) const { return Last(key, 19); }
    // Searches from the newest record, so it returns the last match, or nullopt when that key has
    // no record of the tag.
    std::optional<Record> Last(unsigned key, unsigned tag) const {
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->key == key && it->tag == tag) return *it;
        return std::nullopt;
    }

private:
    static std::string Text(OVtlv& tlv, unsigned tag) {
        // Gives an empty string when the tag is not found, so a missing text and an empty one look
        // the same.
        if (!tlv.Find(tag, true)) return std::string();
        return std::string(tlv.Data(), tlv.Data() + tlv.Length());
    }
    static Status DecodeStatus(const unsigned char* data, unsigned length) {
        OVtlv tlv(data, length);
        Status status;
        tlv.FindInt(1, status.type);
        tlv.FindInt(2, status.platform);
        tlv.FindInt(3, status.serial);
        tlv.FindInt(8, status.status);
        status.name = Text(tlv, 4);
        status.firmware = Text(tlv, 5);
        status.login = Text(tlv, 7);
        // address is assigned only when tag 9 is present and stays empty otherwise.
        if (tlv.Find(9, true)) status.address.assign(tlv.Data(), tlv.Data() + tlv.Length());
        return status;
    }

    static Update DecodeUpdate(const unsigned char* data, unsigned length) {
        OVtlv tlv(data, length);
        Update update;
        // FindInt leaves the default when the tag is absent, so a result or time of -1 means the
        // record lacked it.
        tlv.FindInt(1, update.result);
        update.reason = Text(tlv, 2);
        tlv.FindInt(3, update.time);
        return update;
    }

    const unsigned& m_Clock;
};
