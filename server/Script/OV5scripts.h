#pragma once
// Device scripts: numbered script objects (1..1000) holding the script text,
// the block-editor document, the compiled image and the compile result, and
// the collection that answers the devices' script requests and carries the
// scripts in the binary configuration image.
#include <rapidjson/fwd.h>

#include <array>
#include <mutex>
#include <string>

#include "OV5binaryImage.h"
#include "OV5collection.h"
#include "OV5scriptLibrary.h"
#include "VMscript.h"

class OVtlv;
class OV5referenceArray;
class OV5scripts;
class jsBase64;
class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5scripts;
extern const char* const _jsTYPE_OV5script;

class OV5script : public jsObject {
public:
    // A script's image never outgrows this buffer.
    static constexpr unsigned kImageCapacity = VMscript_kMaxImageSize;
    // Longest name taken from an image, and longest name written into one.
    static constexpr unsigned kMaxLoadedName = 63;
    static constexpr unsigned kMaxImageText = 400;

    explicit OV5script(const char* key);
    ~OV5script() override;

    // "Binary" installs its image, "Text" makes the image stale, "Compile" 1
    // compiles, an emptied "Name" becomes "Script".
    void OnChanged(jsObject* origin) override;
    // The devices among the referrers are listed in "usage".
    void RefSubcribtion(jsObject* owner, bool removed) override;
    int Index() override { return static_cast<int>(m_Number); }

    // Compiles "Text" (a final line end is added). On success the image is
    // replaced, "Binary" shows it, the devices get it and "compiled" is 1; on
    // failure "errorLine" and "error" tell why, "compiled" is 0 and the
    // previous image stays. Does nothing while the configuration is loading.
    // The caller holds the configuration mutex.
    bool Compile();

    // The image into `buffer`; 0 when there is none or it does not fit.
    unsigned ToBinary(unsigned char* buffer, unsigned capacity) const;
    // The name as devices see it (no terminator), cut to `capacity`.
    unsigned GetDataString(unsigned char* buffer, unsigned capacity);
    // Writes the script's record (tag = its number: 1 the name, 2 the image)
    // into the script section; all or nothing.
    bool AddToBinary(OVtlv* section);
    // Reads the script's record: "type" 1, the image from tag 2, the name
    // from tag 1 (cut to 63 bytes).
    bool LoadFromBinary(OVtlv* record);

    unsigned Number() const { return m_Number; }
    const unsigned char* Image() const { return m_Image.data(); }
    unsigned ImageLength() const { return m_ImageLength; }

    jsString* Name() const { return m_Name; }
    jsValue* Type() const { return m_Type; }
    jsBase64* Binary() const { return m_Binary; }
    jsBase64* Text() const { return m_Text; }
    jsString* Error() const { return m_Error; }
    jsValue* ErrorLine() const { return m_ErrorLine; }
    jsValue* CompileRequest() const { return m_Compile; }
    jsValue* Compiled() const { return m_Compiled; }
    OV5referenceArray* Usage() const { return m_Usage; }

private:
    OV5scripts* Collection() const;
    // Decodes "Binary" into the image buffer and hands the image to the devices.
    void InstallBinary();
    // Shows the current image in "Binary" without installing it again.
    void ShowImage();
    void SendToDevices();
    void CompileFailed(unsigned errorLine, const std::string& message);

    unsigned m_Number;
    std::array<unsigned char, kImageCapacity> m_Image{};
    unsigned m_ImageLength = 0;
    bool m_ShowingImage = false;  // "Binary" is being set from the image

    jsString* m_MyId;
    jsValue* m_Badge;
    jsString* m_Name;
    jsValue* m_Type;
    jsValue* m_Status;
    jsBase64* m_Binary;
    jsBase64* m_Text;
    jsBase64* m_Blockly;
    jsString* m_Error;
    jsValue* m_ErrorLine;
    jsValue* m_Compile;
    jsValue* m_Compiled;
    OV5referenceArray* m_Usage;
};

class OV5scripts : public OV5collection, public OV5binarySection, public OV5scriptLibrary {
public:
    OV5scripts();
    ~OV5scripts() override;

    jsObject* NewMember(const char* key) override { return new OV5script(key); }

    // Saved values of the scripts mark the configuration changed.
    void OnChanged(jsObject* origin) override;
    // Object members update the script of that number, creating it first
    // (a number above 1000 is error 7 and creates nothing); null deletes it.
    void UpdateFromJson(const rapidjson::Value& json) override;

    // Script `number` (1..1000); with create, a missing one is made and
    // inserted in numeric order. The empty node when none.
    jsObject* FindById(unsigned number, bool create) override;
    // Script `number`, null when there is none.
    OV5script* Script(unsigned number);
    int ScriptCount() override { return GetListCount(); }

    // ---- device requests ----
    // Script at a 1-based position in child order: two bytes,
    // (number >> 8) + 16 and number & 0xFF, then its name cut to the rest of
    // the capacity. 0 when there is no such script.
    int GetTextAtIndex(unsigned position, unsigned char* buffer, unsigned capacity) override;
    // The name of script (number & 0x3FF), cut to capacity; 0 when none.
    int GetTextAtId(unsigned number, unsigned char* buffer, unsigned capacity) override;
    // A piece of the image of script (number & 0x3FF). The request holds
    // tag 1, the offset, and tag 2, the longest piece. The answer (in the
    // zero-filled buffer) holds tag 1, the offset, then, when the offset lies
    // within the image, tag 3 with the bytes from there, and the end byte.
    // Bytes written; 0 for a capacity of 1 or less, an unknown script or a
    // missing tag.
    int GetScriptData(unsigned number, OVtlv* request, unsigned char* buffer, unsigned capacity) override;

    // A script made from a compiled image (a script file): the number after
    // the existing scripts, or the lowest free one when that is taken; named
    // `name`, "type" 1. Returns its number; 0 when all 1000 numbers are used
    // or the image is longer than a script's image buffer.
    unsigned createFromBinary(const unsigned char* data, unsigned length, const char* name);

    // ---- binary configuration image ----
    // One record per script into the script section's TLV; false when a
    // record did not fit (it is left out, the others are written).
    bool AddToBinary(OVtlv* section) override;
    // Finds or creates the script of each record of the section.
    bool LoadFromBinary(OVtlv* section) override;

    // Resets the process-wide compiler and gives it the preset vocabulary.
    void CompilerReset();
    // Prints the names the compiler knows (API functions, properties, defines).
    void PrintIdentifierList();

    // Taken briefly before every compilation.
    std::mutex& Mutex() { return m_Mutex; }

private:
    std::mutex m_Mutex;
};

jsDECLARE_TYPE(OV5script);
jsDECLARE_TYPE(OV5scripts);
