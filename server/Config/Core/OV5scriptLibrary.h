#pragma once
// What the configuration asks of its scripts. The collection that holds them
// belongs to the script folder, which the configuration does not include: the
// root finds this side of it among its top-level nodes.
class OVtlv;

class OV5scriptLibrary {
public:
    // Script numbers run from 1 to this.
    static constexpr unsigned kMaxScripts = 1000;

    virtual ~OV5scriptLibrary() = default;
    virtual int ScriptCount() = 0;
    // Script at a 1-based position in child order: two bytes,
    // (number >> 8) + 16 and number & 0xFF, then its name cut to the rest of
    // the capacity. 0 when there is no such script.
    virtual int GetTextAtIndex(unsigned position, unsigned char* buffer, unsigned capacity) = 0;
    // The name of script (number & 0x3FF), cut to capacity; 0 when none.
    virtual int GetTextAtId(unsigned number, unsigned char* buffer, unsigned capacity) = 0;
    // A piece of the image of script (number & 0x3FF), answered to the request TLV.
    virtual int GetScriptData(unsigned number, OVtlv* request, unsigned char* buffer, unsigned capacity) = 0;
};
