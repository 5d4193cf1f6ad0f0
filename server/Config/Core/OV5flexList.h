#pragma once
// "FlexList": up to 20 identifiers (users or groups) that a user or a device
// user cycles through. Its entries are OV5id children of kind 7 keyed by
// their position ("0".."19"); JSON shows them as an array of {"Type","Id"}
// objects, devices get them packed 12 bits each.
#include "OV5id.h"

class OV5binaryStore;
class OVtlv;

extern const char* const _jsTYPE_OV5flexList;

class OV5flexList : public jsObject {
public:
    static constexpr int kMaxEntries = 20;
    // Bytes of the packed form of a full list.
    static constexpr int kMaxDataSize = kMaxEntries * 3 / 2;

    explicit OV5flexList(jsObject* parent = nullptr);
    ~OV5flexList() override;

    // An entry that becomes 0 leaves the list.
    void OnChanged(jsObject* origin) override;
    void OnUnassign() override;
    bool IsObject() override;
    bool IsArray() override;
    // Replaces the entries by the packed values, up to the first 0.
    void SetData(const unsigned char* bytes, int size) override;
    // Packs the entries two per three bytes; the byte count.
    int GetData(unsigned char* bytes, int size) override;
    // The object form: members in order become entries keyed from 1.
    void UpdateFromJson(const rapidjson::Value& json) override;
    // Object elements become entries keyed from 0; each null element removes
    // one of the entries that follow them.
    void UpdateFromJsonArray(const rapidjson::Value& json) override;
    void SyncFromObject(jsObject* other) override;
    bool CheckFromObject(jsObject* other) override;
    // Copies another flex list (unless this one is being rebuilt).
    OV5flexList& operator=(jsObject* node) override;
    bool GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                         int depth) override;

    // Follows `node` (another flex list) and copies its entries.
    void FollowObjectChildren(jsObject* node) override;

    // Binary image (defined in Binary/OV5flexListBinary.cpp): the packed
    // entries are pooled in destination 13 of the store and their index is
    // written under tag 13 of the container; loading reverses it.
    bool AddToBinary(OVtlv* container, OV5binaryStore* store);
    bool LoadFromBinary(OVtlv* container, OV5binaryStore* store);

    // Number of entries.
    unsigned GetCount() const { return m_Count; }

private:
    OV5id* NewEntry(const char* key, jsObject* before);
    void UpdateEntries(const rapidjson::Value* const* elements, size_t count, int firstKey);
    void DeleteEntries();
    // Replaces the entries by copies of `other`'s entries; true when anything was removed or copied.
    bool CopyEntries(OV5flexList* other);
    unsigned CountEntries() const;

    unsigned m_Count = 0;
    bool m_Rebuilding = false;  // being rebuilt from the list it follows
};

jsDECLARE_TYPE(OV5flexList);
