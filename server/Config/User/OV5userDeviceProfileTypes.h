#pragma once
// The device profile of each device family. Each class builds the sections
// its family uses and ends with every value unassigned; a user's profiles are
// keyed by the model token shown with each class. Device users pass their own
// key and type name.
#include "OV5userDeviceProfiles.h"

// Wired and wireless beltpacks of the current generation ("BPZ"). The
// wireless variant (wireless set, radio clear) and the radio variant (radio
// set, wireless clear) carry a "Dect" section.
class OV5userDeviceProfileBPZ : public OV5userDeviceProfile {
public:
    OV5userDeviceProfileBPZ(bool wireless, bool radio, const char* key = "BPZ",
                            const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfileBPZ; }
};

// Older wired beltpack ("BPY").
class OV5userDeviceProfileBPY : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfileBPY(const char* key = "BPY", const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfileBPY; }
};

// Polystation Z stations ("PSZ").
class OV5userDeviceProfilePSZ : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfilePSZ(const char* key = "PSZ", const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfilePSZ; }
};

// Polystation desk and rack stations ("PS").
class OV5userDeviceProfilePSD : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfilePSD(const char* key = "PS", const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfilePSD; }
};

// Two-wire ports ("2WR"). Its "TwoWirePort" values at addresses 29 and 30 are
// keyed "Reserved29" and "Reserved30".
class OV5userDeviceProfile2WR : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfile2WR(const char* key = "2WR", const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfile2WR; }
};

// Four-wire ports ("4WR"); noGpio leaves out the "Gpio" section.
class OV5userDeviceProfile4WR : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfile4WR(bool noGpio, const char* key = "4WR",
                                     const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfile4WR; }
};

// Markers ("MRK").
class OV5userDeviceProfileMRK : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfileMRK(const char* key = "MRK", const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfileMRK; }
};

// Legacy wall panels ("WP"). The device type picks the audio path's source
// ranges: 385 a speaker, 387 no audio, anything else (0, 386) a headset.
class OV5userDeviceProfileWP : public OV5userDeviceProfile {
public:
    static constexpr int kDeviceTypeHeadset = 386;
    static constexpr int kDeviceTypeSpeaker = 385;
    static constexpr int kDeviceTypeNoAudio = 387;

    explicit OV5userDeviceProfileWP(int deviceType, const char* key = "WP",
                                    const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfileWP; }
};

// Wallpanel Z ("WPZ").
class OV5userDeviceProfileWPZ : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfileWPZ(const char* key = "WPZ", const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfileWPZ; }
};

// Radio interfaces ("RDZ").
class OV5userDeviceProfileRDZ : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfileRDZ(const char* key = "RDZ", const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfileRDZ; }
};

// Twin console ports ("TWC").
class OV5userDeviceProfileTWC : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfileTWC(const char* key = "TWC", const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfileTWC; }
};

// The line in/out of a line in/out user ("LineInOut"). Its values are kept by
// the user's line in/out mode node; JSON cannot change them.
class OV5userDeviceProfileLineInOut : public OV5userDeviceProfile {
public:
    explicit OV5userDeviceProfileLineInOut(const char* key = "LineInOut",
                                           const char* typeName = _jsTYPE_OV5userDeviceProfile);
    int Type() const override { return kProfileLineInOut; }
};
