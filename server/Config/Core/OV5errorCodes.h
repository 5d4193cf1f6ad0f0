#pragma once
// The codes of "[CONNECTION] error" messages. Front ends pick their texts by
// these numbers, so they never change; several failures share one code.

enum class OV5errorCode : int {
    // A wireless client or access point cannot be programmed.
    kProgrammingFailed = 0,
    // An edit without content, or a pool that still has active clients.
    kRequestFailed = 1,
    // A wrong password, or an encryption key the devices refused.
    kAccessDenied = 2,
    // A name, text or script source over its bound; nothing of the edit is applied.
    kValueTooLarge = 2,
    kEncryptionFailed = 4,
    kNoAudioProfile = 5,
    // A join or a challenge login that did not succeed.
    kJoinFailed = 6,
    // A member number above its collection's limit.
    kNumberOutOfRange = 7,
    kFirmwareUnavailable = 8,
    kUsbDeviceUnknown = 9,
    kPoolRemoveAccessPoint = 10,
    // Radio part numbers and pool membership.
    kPoolMembership = 11,
    kAccessPointInSeveralPools = 12,
    kTimeout = 13,
    kReadingFailed = 14,
    kRegionMismatch = 15,
    kPoolRemoveClient = 16,
    kPoolError = 1002,
    kEncryptionMismatch = 1003,
    // A compiled image longer than the devices can fetch.
    kImageTooLarge = 1004,
    // A file a front end asked for (the save file) could not be written; the
    // path names the file, the message the system's reason.
    kFileNotWritten = 1005,
    // A version or journal entry a history command names does not exist (any more).
    kHistoryUnknown = 1006,
    // An undo refused: the path named has changed since the entry set it.
    kUndoRefused = 1007,
};
