/*
 * Keeps numbered device scripts and the collection that serves them. An OV5script reacts to
 * changes of its own children in OnChanged: a new "Binary" is decoded into the fixed image buffer
 * and sent to the devices, and a "Compile" request runs the process-wide VMscript compiler over
 * "Text"; each of these that succeeds ends in SendToDevices and "compiled" 1. ShowImage writes the
 * held image back into "Binary" with m_ShowingImage set, so that write is not taken as a new
 * image. OV5scripts finds and creates scripts by number, answers the devices' name and image
 * requests in TLV form, and moves each script as one record through the binary configuration
 * section.
 */
#include "OV5scripts.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Base64.h"
#include "OV5configContext.h"
#include "OV5id.h"
#include "OV5keyArray.h"
#include "OV5numberedCollection.h"
#include "OVtlv.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5scripts = "OV5scripts";
const char* const _jsTYPE_OV5script = "OV5script";

namespace {

// Record tags of a script in the image's script section.
enum ScriptRecordTag : unsigned { kTagName = 1, kTagImage = 2 };
// Tags of a script data request and its answer.
enum ScriptDataTag : unsigned { kTagOffset = 1, kTagMaxLength = 2, kTagData = 3 };

// The most data bytes a record after tag 1 can carry in `free` bytes of an
// answer, keeping one byte for the end mark: one header byte, plus one to
// four bytes of length from a length of 12 on.
unsigned DataRoom(unsigned free) {
    // With fewer than two bytes there is no room for a header byte and the end mark; the check
    // also keeps free - 1 - 1 below from wrapping around.
    if (free < 2) return 0;
    const unsigned room = free - 1;
    // Starts from the largest count a one-byte header allows and steps down until header and data
    // fit: for free 20, room is 19, 18 needs a two-byte header (20 > 19), and 17 fits exactly (2 +
    // 17 = 19).
    unsigned count = room - 1;
    auto header = [](unsigned n) { return n < 12 ? 1u : n < 0x100 ? 2u : n < 0x10000 ? 3u : n < 0x1000000 ? 4u : 5u; };
    while (count > 0 && header(count) + count > room) --count;
    return count;
}

// Deleted scripts count as absent here, so every lookup through this helper skips them.
OV5script* AsScript(jsObject* node) {
    OV5script* script = jsCast<OV5script>(node);
    return script != nullptr && !script->IsDeleted() ? script : nullptr;
}

std::string TooLargeText(size_t size) {
    return "script image too large: " + std::to_string(size) + " bytes, at most " +
           std::to_string(OV5script::kImageCapacity);
}

// The compiler's messages without the line end of the last one.
std::string CompileMessages() {
    // Strips every trailing CR and LF, so a message list ending in "\r\n" loses both bytes.
    std::string text = VMscript_messages();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// OV5script

OV5script::OV5script(const char* key)
    : jsObject(key, nullptr, _jsTYPE_OV5script), m_Number(static_cast<unsigned>(jsonMemberNumber(key))) {
    // "myId" repeats the key; m_Number was parsed from the same key, so key "7" gives number 7 and
    // the default name "Script 7".
    m_MyId = AddChild(new jsString("myId", this));
    m_MyId->SetString(key);
    m_Badge = AddChild(new jsValue("badge", this, nullptr, 0, INT_MAX));
    m_Badge->SetMask(kMaskLive);
    // The badge is live-only and not file relevant, so OV5scripts::OnChanged never marks the
    // configuration file changed for it.
    m_Badge->SetFileRelevant(false);
    m_Name = AddChild(new jsString("Name", this));
    m_Name->SetMask(kMaskConfig | kMaskLive);
    m_Name->SetString((std::string("Script ") + key).c_str());
    m_Type = AddChild(new jsValue("type", this, nullptr, 0, INT_MAX));
    m_Status = AddChild(new jsValue("status", this, nullptr, 0, INT_MAX));
    m_Binary = AddChild(new jsBase64("Binary", this));
    m_Text = AddChild(new jsBase64("Text", this));
    m_Blockly = AddChild(new jsBase64("Blockly", this));
    m_Error = AddChild(new jsString("error", this));
    m_ErrorLine = AddChild(new jsValue("errorLine", this, nullptr, 0, INT_MAX));
    m_Compile = AddChild(new jsValue("Compile", this, nullptr, 0, INT_MAX));
    m_Compiled = AddChild(new jsValue("compiled", this, nullptr, 0, INT_MAX));
    // "usage" lists the referring devices; RefSubcribtion forwards each subscription change to it.
    m_Usage = AddChild(new OV5referenceArray("usage", _jsTYPE_OV5device, this));
}

OV5script::~OV5script() = default;

OV5scripts* OV5script::Collection() const { return jsCast<OV5scripts>(m_Parent); }

void OV5script::OnChanged(jsObject* origin) {
    if (origin == m_Binary) {
        // While ShowImage is writing the held image into "Binary", the change is not decoded and
        // sent again.
        if (!m_ShowingImage) InstallBinary();
    } else if (origin == m_Text) {
        // Any edit of the text makes the held image stale until the next successful compile.
        m_Compiled->SetInt(0);
    } else if (origin == m_Compile) {
        // Only the value 1 requests a compilation; it is set back to 0 afterwards so the next 1 is
        // a new request.
        if (m_Compile->Get() == 1) {
            Compile();
            m_Compile->SetInt(0);
        }
    } else if (origin == m_Name) {
        if (m_Name->Text().empty()) m_Name->SetString("Script");
    }
}

void OV5script::RefSubcribtion(jsObject* owner, bool removed) { m_Usage->RefSubcribtion(owner, removed); }

bool OV5script::Compile() {
    // While the configuration is loading nothing is compiled; the held image and the results stay
    // as they are.
    if (OV5configContext* root = ConfigRootOf(this); root != nullptr && root->IsLoading()) return false;
    if (OV5scripts* scripts = Collection()) {
        // Waits for whoever holds the scripts; the compiler itself is
        // serialised by the configuration mutex that every caller holds.
        std::lock_guard<std::mutex> lock(scripts->Mutex());
    }
    const char* text = m_Text->ToString("\r\n");
    const unsigned length = static_cast<unsigned>(m_Text->GetDecodedLength());

    // The compiler is shared by the process: flushing drops what the last compilation left, and
    // the preset list must be added again after every flush, as CompilerReset does.
    VMscript_flush();
    VMscript_add_preset_list(PresetList);
    // A nonzero result is the line of the first error; "error" then gets the compiler's messages
    // and the held image is left unchanged.
    const unsigned errorLine = VMscript_compile_string(text, length);
    if (errorLine != 0) {
        CompileFailed(errorLine, CompileMessages());
        return false;
    }
    // The compiler refuses images beyond the buffer; writing checks once more
    // and writes nothing when the image does not fit.
    const size_t size = VMscript_write_image(m_Image.data(), m_Image.size());
    // A size of 0 means the image did not fit; the message reports the full size the compiler
    // would have written, header, code and strings together.
    if (size == 0) {
        CompileFailed(1, TooLargeText(size_t{VMscript_output_header_size()} + VMscript_output_size() +
                                      VMscript_output_string_size()));
        return false;
    }
    // Zeroing the rest leaves no bytes of an earlier, longer image behind the new one.
    std::fill(m_Image.begin() + static_cast<std::ptrdiff_t>(size), m_Image.end(), 0);
    m_ImageLength = static_cast<unsigned>(size);

    // Success clears the error fields, shows the new image in "Binary", sends it to the devices
    // and only then sets "compiled" to 1.
    m_Error->SetString("");
    m_ErrorLine->SetInt(0);
    ShowImage();
    SendToDevices();
    m_Compiled->SetInt(1);
    return true;
}

void OV5script::CompileFailed(unsigned errorLine, const std::string& message) {
    // jsValue takes an int, so a line number above INT_MAX is clamped; the held image and "Binary"
    // are not touched.
    m_ErrorLine->SetInt(static_cast<int>(std::min<unsigned>(errorLine, INT_MAX)));
    m_Error->SetString(message.c_str());
    m_Compiled->SetInt(0);
}

void OV5script::InstallBinary() {
    const char* text = m_Binary->c_str();
    const unsigned textLength = static_cast<unsigned>(std::strlen(text));
    // Room for everything the text can hold, so an over-long image is seen
    // whole and refused instead of cut.
    std::vector<unsigned char> bytes(textLength / 4 * 3 + 3);
    int count = Base64::Decode(text, textLength, bytes.data(), static_cast<unsigned>(bytes.size()));
    // A negative result from Decode is taken as zero bytes, so an undecodable text installs an
    // empty image.
    if (count < 0) count = 0;
    // When too large, "error" says so and the image and "compiled" stay as they were.
    if (static_cast<unsigned>(count) > kImageCapacity) {
        m_Error->SetString(TooLargeText(static_cast<size_t>(count)).c_str());
        ShowImage();  // "Binary" keeps showing the image the script holds
        return;
    }
    std::memcpy(m_Image.data(), bytes.data(), static_cast<size_t>(count));
    // As after compiling, the tail of the buffer behind the new image is zeroed.
    std::fill(m_Image.begin() + count, m_Image.end(), 0);
    m_ImageLength = static_cast<unsigned>(count);
    SendToDevices();
    // An installed image counts as compiled even though "Text" was not compiled into it.
    m_Compiled->SetInt(1);
}

void OV5script::ShowImage() {
    m_ShowingImage = true;
    // An empty image shows as an empty string rather than an encoding of zero bytes.
    if (m_ImageLength == 0)
        m_Binary->SetString("");
    else
        m_Binary->FromBinary(m_Image.data(), m_ImageLength);
    m_ShowingImage = false;
}

void OV5script::SendToDevices() {
    // Without a configuration root above the script nothing is sent.
    if (OV5configContext* root = ConfigRootOf(this)) root->SendScriptUpdate(m_Number, m_Image.data(), m_ImageLength);
}

unsigned OV5script::ToBinary(unsigned char* buffer, unsigned capacity) const {
    // An image larger than capacity is not cut: the result is 0, as for no image.
    if (buffer == nullptr || m_ImageLength == 0 || m_ImageLength > capacity) return 0;
    std::memcpy(buffer, m_Image.data(), m_ImageLength);
    return m_ImageLength;
}

unsigned OV5script::GetDataString(unsigned char* buffer, unsigned capacity) {
    if (buffer == nullptr) return 0;
    const std::string name = OV5unescapeText(m_Name->Text());
    // The name is cut to capacity without a terminator; e.g. "Pump" with capacity 3 gives "Pum"
    // and 3.
    const unsigned count = std::min(static_cast<unsigned>(name.size()), capacity);
    std::memcpy(buffer, name.data(), count);
    return count;
}

bool OV5script::AddToBinary(OVtlv* section) {
    if (section == nullptr) return false;
    // Built apart first: a script goes into the section whole or not at all.
    std::vector<unsigned char> record(kImageCapacity + kMaxImageText + 2 * OVtlv::ChildReserve);
    OVtlv writer(record.data(), static_cast<unsigned>(record.size()), true);
    const std::string name = OV5unescapeText(m_Name->Text());
    bool written = true;
    // A name longer than kMaxImageText bytes is left out rather than cut; the image is still
    // written.
    if (name.size() <= kMaxImageText)
        written = writer.WriteBlock(kTagName, reinterpret_cast<const unsigned char*>(name.data()),
                                    static_cast<unsigned>(name.size()));
    // An empty image writes no tag 2.
    if (written && m_ImageLength > 0) written = writer.WriteBlock(kTagImage, m_Image.data(), m_ImageLength);
    // The section tag is the script's number, and the record goes in only when both its parts were
    // written.
    return written && section->WriteBlock(m_Number, record.data(), writer.Position());
}

bool OV5script::LoadFromBinary(OVtlv* record) {
    if (record == nullptr) return false;
    // "type" 1 marks a script read from an image.
    m_Type->SetInt(1);
    if (record->Find(kTagImage, true)) m_Binary->FromBinary(record->Data(), record->Length());
    if (record->Find(kTagName, true)) {
        // A name of 70 bytes keeps only its first 63.
        const unsigned length = std::min(record->Length(), kMaxLoadedName);
        m_Name->SetString(std::string(reinterpret_cast<const char*>(record->Data()), length).c_str());
    }
    return true;
}

// ---------------------------------------------------------------------------
// OV5scripts

// The collection itself is never shown; it appears through its members and badge.
OV5scripts::OV5scripts() : OV5collection("Scripts", _jsTYPE_OV5scripts, _jsTYPE_OV5script, true, 0) {
    // The collection's badge is not file relevant, so it never marks the configuration file
    // changed.
    Badge()->SetFileRelevant(false);
    // The compiler gets its preset vocabulary as soon as the collection exists.
    CompilerReset();
}

OV5scripts::~OV5scripts() = default;

void OV5scripts::OnChanged(jsObject* origin) {
    // Only file-relevant values in the config mask mark the file changed: a script's "Name"
    // (config and live) qualifies, a live-only "badge" does not.
    if (origin != nullptr && origin->IsFileRelevant() && (origin->GetMask() & kMaskConfig) != 0)
        if (OV5configContext* root = ConfigRootOf(this)) root->SetFileChanged(true);
}

void OV5scripts::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    // Taking the flags first lets ChangedAfterJsonUpdate run once, and only when some member
    // really changed something.
    const unsigned before = GetChangedFlags();
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        const long long number = jsonMemberNumber(m->name.GetString(), m->name.GetStringLength());
        if (number == 0) continue;  // "keys", "badge" and other non-members
        if (m->value.IsObject()) {
            // A number above kMaxScripts is reported as kNumberOutOfRange and nothing is created;
            // the other members are still applied.
            if (number > kMaxScripts) {
                if (OV5configContext* root = ConfigRootOf(this))
                    root->ThrowError(OV5errorCode::kNumberOutOfRange, this, std::string());
                continue;
            }
            jsObject* script = FindById(static_cast<unsigned>(number), true);
            // FindById gives the empty node instead of a script when it cannot make one, so it is
            // checked before updating.
            if (!script->IsEmpty()) script->UpdateFromJson(m->value);
        } else if (m->value.IsNull()) {
            // null deletes an existing script; a missing or out-of-range number is ignored without
            // an error, and other value kinds are ignored too.
            if (number <= kMaxScripts)
                if (OV5script* script = Script(static_cast<unsigned>(number))) script->Delete();
        }
    }
    if (GetChangedFlags() != before) ChangedAfterJsonUpdate();
}

OV5script* OV5scripts::Script(unsigned number) {
    if (number == 0 || number > kMaxScripts) return nullptr;
    // Keys are compared as decimal text, so number 12 matches only the key "12".
    const std::string key = std::to_string(number);
    // Deleted scripts wait in the list until they are removed.
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        OV5script* script = AsScript(child);
        if (script != nullptr && key == script->GetKey()) return script;
    }
    return nullptr;
}

jsObject* OV5scripts::FindById(unsigned number, bool create) {
    // Out of range yields the empty node even with create.
    if (number == 0 || number > kMaxScripts) return jsEmpty;
    if (OV5script* script = Script(number)) return script;
    if (!create) return jsEmpty;
    const std::string key = std::to_string(number);
    // A deleted script of this number still waiting in the list would hide
    // the new one from lookups by key: it goes now.
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        if (child->IsDeleted() && child->GetTypeName() == _jsTYPE_OV5script && key == child->GetKey()) {
            // The removed child is deleted here, not reused for the new script.
            delete RemoveChild(child);
            break;
        }
    }
    return InsertChild(new OV5script(key.c_str()));
}

int OV5scripts::GetTextAtIndex(unsigned position, unsigned char* buffer, unsigned capacity) {
    OV5script* script = AsScript(MemberAt(position));
    if (script == nullptr || buffer == nullptr || capacity < 2) return 0;
    const unsigned number = script->Number();
    // Number 7 gives bytes 16 and 7; number 300 gives 17 and 44, since 300 >> 8 is 1 and 300 &
    // 0xFF is 44.
    buffer[0] = static_cast<unsigned char>((number >> 8) + 16);
    buffer[1] = static_cast<unsigned char>(number & 0xFF);
    // The result counts the two number bytes plus the name bytes that fit.
    return static_cast<int>(2 + script->GetDataString(buffer + 2, capacity - 2));
}

int OV5scripts::GetTextAtId(unsigned number, unsigned char* buffer, unsigned capacity) {
    // Only the low ten bits select the script: 0x407 and 7 both name script 7.
    OV5script* script = Script(number & 0x3FF);
    return script != nullptr ? static_cast<int>(script->GetDataString(buffer, capacity)) : 0;
}

int OV5scripts::GetScriptData(unsigned number, OVtlv* request, unsigned char* buffer, unsigned capacity) {
    if (buffer == nullptr || capacity <= 1 || request == nullptr) return 0;
    OV5script* script = Script(number & 0x3FF);
    int offset = 0;
    int maxLength = 0;
    // Both request tags must be present, else nothing is written.
    if (script == nullptr || !request->FindInt(kTagOffset, offset) || !request->FindInt(kTagMaxLength, maxLength))
        return 0;

    // The buffer is zeroed first, so every byte past the answer is 0.
    std::memset(buffer, 0, capacity);
    OVtlv answer(buffer, capacity, true);
    // The offset is echoed first, even when it lies outside the image.
    if (!answer.WriteInt(kTagOffset, offset)) return 0;
    const unsigned length = script->ImageLength();
    // A negative offset or one at or past the image's end gets no tag 3, only the echoed offset
    // and the end mark.
    if (offset >= 0 && static_cast<unsigned>(offset) < length) {
        const unsigned wanted =
            std::min(length - static_cast<unsigned>(offset), static_cast<unsigned>(std::max(maxLength, 0)));
        // The piece is cut to what fits before the end mark: with an image of 1000 bytes, offset
        // 900 and maxLength 500, 100 bytes are wanted; with 60 bytes free DataRoom allows 57, so
        // 57 are sent.
        const unsigned count = std::min(wanted, DataRoom(capacity - answer.Position()));
        if (!answer.WriteBlock(kTagData, script->Image() + offset, count)) return 0;
    }
    if (!answer.WriteEnd()) return 0;
    return static_cast<int>(answer.Position());
}

unsigned OV5scripts::createFromBinary(const unsigned char* data, unsigned length, const char* name) {
    // Too long an image, or null data with a nonzero length, creates nothing.
    if (length > OV5script::kImageCapacity || (data == nullptr && length != 0)) return 0;
    // Tried first: one more than the count of scripts; with scripts 1, 2 and 5 that is 4, which is
    // free and taken.
    unsigned number = static_cast<unsigned>(ScriptCount()) + 1;
    if (number > kMaxScripts || Script(number) != nullptr) {
        // The numbers are not contiguous: take the lowest free one.
        number = 0;
        // E.g. with scripts 2, 3 and 4, number 4 is taken, so the search gives 1.
        for (unsigned candidate = 1; candidate <= kMaxScripts && number == 0; ++candidate)
            if (Script(candidate) == nullptr) number = candidate;
        if (number == 0) return 0;
    }
    // The number is in range and free, so FindById makes a new script here.
    OV5script* script = static_cast<OV5script*>(FindById(number, true));
    // Without a name the default "Script <number>" stays.
    if (name != nullptr) script->Name()->SetString(name);
    script->Type()->SetInt(1);
    script->Binary()->FromBinary(data, length);
    return number;
}

bool OV5scripts::AddToBinary(OVtlv* section) {
    bool complete = true;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        if (OV5script* script = AsScript(child)) complete = script->AddToBinary(section) && complete;
    return complete;
}

bool OV5scripts::LoadFromBinary(OVtlv* section) {
    if (section == nullptr) return false;
    // Each record's tag is a script number; records outside 1..kMaxScripts are skipped.
    while (section->Next()) {
        const unsigned number = section->Tag();
        if (number == 0 || number > kMaxScripts) continue;
        // The record's data is read as a TLV of its own holding tags 1 and 2.
        OVtlv record(section->Data(), section->Length());
        // An existing script of that number is updated in place, otherwise one is created.
        static_cast<OV5script*>(FindById(number, true))->LoadFromBinary(&record);
    }
    return true;
}

void OV5scripts::CompilerReset() {
    // The same reset Compile performs before each compilation.
    VMscript_flush();
    VMscript_add_preset_list(PresetList);
}

void OV5scripts::PrintIdentifierList() { VMscript_print_presetList(); }
