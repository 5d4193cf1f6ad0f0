#pragma once
#include <rapidjson/fwd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "jsKeys.h"

class jsObject;
class jsStringBuffer;

// Type names of the library's node classes. Class tests compare these pointers.
extern const char* const _jsTYPE_jsObject;
extern const char* const _jsTYPE_jsEmptyObject;
extern const char* const _jsTYPE_jsValue;
extern const char* const _jsTYPE_jsString;
extern const char* const _jsTYPE_jsBool;
extern const char* const _jsTYPE_jsUuid;
extern const char* const _jsTYPE_jsIpAddress;
extern const char* const _jsTYPE_jsBase64;
extern const char* const _jsTYPE_jsArray;

// Output mask bits of the views.
constexpr unsigned kMaskConfig = 1;  // configuration data
constexpr unsigned kMaskBinary = 2;  // binary image
constexpr unsigned kMaskLive = 4;    // live state for the front end
// Configuration data that only some views may see (the stored password
// hashes); written beside kMaskConfig for those views and in files.
constexpr unsigned kMaskRestricted = 8;
constexpr unsigned kMaskAll = 0xFFFFFFFFu;
constexpr unsigned kNoPropertyAddress = 0xFFFFFFFFu;

// Callback of a reference: a member function of the owner, told about the
// referenced node (the source) and whether it is being deleted.
using jsRefCallback = void (jsObject::*)(jsObject* source, bool deleted);

// A non-owning reference held by one node (the owner) on another (the target).
// It sits in the target's reference list, so the owner hears of the target's
// changes and deletion: through the callback when one is set, otherwise
// through the owner's RefChanged.
class jsObjectRef {
public:
    jsObjectRef(jsObject* owner, jsObject* target);
    explicit jsObjectRef(jsObject* owner, jsRefCallback callback = nullptr);
    template <class Owner>
    jsObjectRef(Owner* owner, void (Owner::*callback)(jsObject*, bool))
        : jsObjectRef(static_cast<jsObject*>(owner), static_cast<jsRefCallback>(callback)) {}
    ~jsObjectRef();
    jsObjectRef(const jsObjectRef&) = delete;
    jsObjectRef& operator=(const jsObjectRef&) = delete;

    // New target; null or an empty node means none.
    void Assign(jsObject* node);
    // There is a target and it is not the empty node.
    bool IsValid() const;
    jsObject* Get() const { return m_Target; }
    jsObject* GetOwner() const { return m_Owner; }
    jsRefCallback GetCallback() const { return s_Callbacks[m_Callback]; }
    jsObjectRef* GetNext() const { return m_Next; }

    // The callbacks that references were made with, each at its index (0:
    // none). A slot is written once, before its index is handed out, and
    // never changes.
    static constexpr std::size_t kCallbackSlots = 4096;
    static jsRefCallback s_Callbacks[kCallbackSlots];

private:
    friend class jsObject;
    // The index in s_Callbacks of `callback`, taken on its first use.
    static std::uint32_t CallbackIndexOf(jsRefCallback callback);

    jsObject* m_Owner;
    jsObject* m_Target = nullptr;
    jsObjectRef* m_Next = nullptr;
    jsObjectRef* m_Prev = nullptr;
    // A callback is a member-function pointer of 16 bytes; hundreds of
    // thousands of references hold one of a few dozen, by its index.
    std::uint32_t m_Callback = 0;
};

// A node of the observable tree.
//
// Every node has a key, a type name, an output mask (the views it is shown in)
// and changed flags (the views that have not seen its latest change). A parent
// owns its children; references never own. Failed lookups return the shared
// `emptyObject`, never null. Nodes are not thread safe: the owner of a tree
// serialises access to it.
class jsObject {
public:
    explicit jsObject(jsKeyArg name = "", jsObject* parent = nullptr, const char* typeName = nullptr);
    jsObject(const jsObject&) = delete;
    jsObject& operator=(const jsObject&) = delete;

    // Nodes come by the million and in a few dozen sizes: they are taken
    // from pools of blocks of their size, without the allocator's header and
    // rounding per node. Freed blocks stay in their pool for the next nodes
    // of that size (a configuration that is replaced is replaced by one much
    // like it).
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;
    // For measurements: the bytes of the pool block that holds `node` (0 when
    // it is no block of a pool), and the bytes the pools took from the heap
    // with those of them that are free.
    static std::size_t PoolBlockBytes(const jsObject* node);
    static void PoolBytes(std::size_t& taken, std::size_t& free);

    // ---- virtual interface ----
    virtual void AddToUndo(jsObject* node);
    virtual void Changed(jsObject* origin, unsigned mask);
    virtual void OnChanged(jsObject* origin);
    virtual void OnChildAddRemove(jsObject* child, bool flag);
    virtual void OnDelete();
    virtual void OnUnassign();
    virtual void OnParentChanged();
    // Called on the top node of a tree after `subtree` (a node with all that
    // hangs below it) was linked into the tree (`linked`) or unlinked from it.
    // Lets a root keep tables of the nodes it holds, however deep they hang.
    virtual void OnSubtreeLinked(jsObject* subtree, bool linked);
    virtual bool OnlyDirectRefUpdate();
    virtual ~jsObject();
    virtual void Delete();
    virtual jsObject* SetDefault(int value);
    virtual jsObject* SetMin(int value);
    virtual jsObject* setMax(int value);
    virtual jsObject* SetNullable(bool nullable);
    virtual void SetToDefault();
    virtual void Unassign();
    virtual bool IsObject();
    virtual bool IsValue();
    virtual bool IsBool();
    virtual bool IsString();
    virtual bool IsArray();
    virtual bool IsEmpty();
    virtual bool UseDataNotString();
    virtual unsigned GetMask();
    virtual jsObject* FindChildByUrlCommand(const char* url);
    // Child by key, or by a path of keys separated by "/".
    // UpdateFromJson and CreateOrUpdateFromJson resolve member names by this same
    // rule (with a cursor of their own); a class that changes how its first path
    // segment is resolved overrides those two as well.
    virtual jsObject* FindChildByKey(const char* path);
    virtual bool SetString(const char* text);
    virtual bool SetBool(bool value);
    virtual bool SetInt(int value);
    virtual int GetInt(int defaultValue);
    virtual void SetData(const unsigned char* bytes, int size);
    virtual int GetData(unsigned char* bytes, int size);
    // Reading JSON. The argument may be any JSON value; a node acts on the
    // types it understands and ignores the others (numbers that are not
    // 32-bit integers included).
    virtual void CreateFromJson(const rapidjson::Value& json);
    virtual void CreateOrUpdateFromJson(const rapidjson::Value& json);
    virtual void UpdateFromJson(const rapidjson::Value& json);
    virtual void UpdateFromJsonArray(const rapidjson::Value& json);
    virtual void ChangedAfterJsonUpdate();
    virtual void SyncFromObject(jsObject* other);
    virtual bool CheckFromObject(jsObject* other);
    virtual jsObject* operator[](const char* path);
    virtual jsObject* operator[](int index);
    virtual jsObject& operator+=(jsObject* child);
    virtual jsObject& operator-=(jsObject* child);
    virtual jsObject& operator=(jsObject* node);
    virtual bool operator==(const char* text) const;
    virtual int ChildCount();
    // The node's JSON text (the empty text for objects).
    virtual std::string Value();
    // Appends Value() to `buffer`; value classes write straight into the
    // buffer. A class that overrides Value() needs nothing more: the library
    // classes use their direct path only for their own exact type.
    virtual void AppendValue(jsStringBuffer& buffer);
    virtual jsObject* GetCopy(const char* name, jsObject* parent);
    // Writing JSON: this node as a member (or as the whole text at the root).
    virtual bool GetJson(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                         int depth);
    virtual bool GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                                 int depth);
    virtual void RefSubcribtion(jsObject* owner, bool removed);
    virtual void RefChanged(jsObject* source, bool deleted);
    // The node with that absolute property address, or emptyObject.
    virtual jsObject* GetObjectByPropertyAddress(unsigned address);
    virtual int FollowSync();
    virtual void Sync(bool toFollowed);
    virtual int Index();
    virtual std::string GetNullValue();
    virtual std::string GetUndefinedValue();

    // ---- children ----
    // Links `child` before `before` (when that is one of this node's children) or
    // as the last child; a child still linked elsewhere is unlinked first.
    template <class T>
    T* AddChild(T* child, jsObject* before = nullptr) {
        LinkChild(child, before);
        return child;
    }
    // Links `child` in the order of Index() (negative indexes go last).
    template <class T>
    T* InsertChild(T* child) {
        InsertChildByIndex(child);
        return child;
    }
    jsObject* RemoveChild(jsObject* child);
    void RemoveAllChildren();
    void RemoveDeletedChildren();
    void OnChildDeleted();

    // ---- masks and changes ----
    void SetMask(unsigned mask);
    unsigned GetChangedFlags() const { return m_Changed; }
    void SetChangedFlags(unsigned flags) { m_Changed = flags; }
    void ClearChangedFlags(unsigned bits) { m_Changed &= ~bits; }

    // ---- references ----
    void ReferenceChanged(bool deleted);
    void AddRef(jsObjectRef* ref);
    void RemoveRef(jsObjectRef* ref);
    jsObjectRef* GetRef(jsObjectRef* after, const char* type);
    int RefCount(const char* type);
    // The first reference held on the node, null when none.
    jsObjectRef* GetFirstRef() const;
    // Virtual so that identifier and list nodes can copy what they follow.
    virtual void FollowObjectChildren(jsObject* node);
    void OnFollowObjectChange(jsObject* source, bool deleted);
    // Made on first use and kept beside the tree: few nodes ever follow another.
    jsObjectRef& GetFollowRef();

    // ---- paths and keys ----
    jsObject* GetTopParent();
    std::string GetPathFromTopParent();
    std::string Url();
    // Length of the first URL segment when it equals this node's key, else -1.
    int CompareUrl(const char* url);
    static std::string CreateKey(int value, int width);
    std::string generateKey(unsigned seed, const char* prefix);
    bool GetNoUpdateFromJson() const { return m_NoUpdate && !s_UpdateForced; }

    // ---- property addresses ----
    jsObject* SetPropertyAddress(unsigned address, int range);
    unsigned GetPropertyAddress();
    unsigned FindNextPropertyAddress(unsigned from);
    int GetPropertyRange() const { return m_PropertyRange; }
    bool HasPropertyAddress() const { return m_PropertyAddress != kNoPropertyAddress; }

    // ---- helpers for JSON writers ----
    // Writes `"key":` for this node.
    void AppendKey(jsStringBuffer& buffer) const;
    // The mask and changed-flag filter that GetJsonChildren applies to each
    // child; clears the child's written bits when `clearChanged` is set.
    bool SelectForJson(unsigned mask, bool changedOnly, bool clearChanged);

    // ---- plain accessors ----
    const char* GetTypeName() const { return s_TypeNames[m_TypeIndex].load(std::memory_order_relaxed); }
    const char* GetKey() const { return m_Key.Get(); }
    const jsKey& Key() const { return m_Key; }
    jsObject* GetParent() const { return m_Parent; }
    jsObject* GetFirstChild() const { return m_FirstChild; }
    // The first child's previous link closes the ring at the last child.
    jsObject* GetLastChild() const { return m_FirstChild ? m_FirstChild->m_Prev : nullptr; }
    jsObject* GetNext() const { return m_Next; }
    jsObject* GetPrev() const { return m_Parent && m_Parent->m_FirstChild != this ? m_Prev : nullptr; }
    bool IsDeleted() const { return m_Deleted; }
    bool IsUnassigned() const { return m_Unassigned; }
    bool HasDeletedChildren() const { return m_DeletedChildren; }
    bool IsFileRelevant() const { return m_FileRelevant; }
    void SetFileRelevant(bool relevant) { m_FileRelevant = relevant; }
    void SetNoUpdateFromJson(bool noUpdate) { m_NoUpdate = noUpdate; }
    bool GetSyncFrom() const { return m_SyncFrom; }
    bool GetCheckFrom() const { return m_CheckFrom; }
    void SetSyncFrom(bool on) { m_SyncFrom = on; }
    void SetCheckFrom(bool on) { m_CheckFrom = on; }
    // Clears the unassigned state and signals the change (setters do this on a new value).
    void Reassign();
    // Counts every link and unlink of a child; lets cursors over the children notice edits.
    unsigned GetChildListVersion() const { return m_ChildListVersion; }

    // While set, GetNoUpdateFromJson answers false for every node.
    static bool s_UpdateForced;

    // The type names that nodes were made with, each at its index (see m_TypeIndex).
    static constexpr std::size_t kTypeNameSlots = 1u << 14;
    static std::atomic<const char*> s_TypeNames[kTypeNameSlots];

protected:
    // Millions of nodes make up a large configuration, most of them values:
    // the fields are ordered so that none leaves a gap, and what few nodes
    // need lives elsewhere (the last child is the first one's previous link;
    // the references held on a node and the follow reference sit in tables
    // beside the tree, and a flag tells which nodes have an entry there).
    jsKey m_Key;
    jsObject* m_Parent = nullptr;
    jsObject* m_Next = nullptr;
    jsObject* m_Prev = nullptr;  // of the first child: the last child
    jsObject* m_FirstChild = nullptr;
    unsigned m_Changed = 0xFFFFFFFFu;
    unsigned m_Mask = 1;
    unsigned m_PropertyAddress = kNoPropertyAddress;
    int m_PropertyRange = 0;
    unsigned m_ChildListVersion = 0;
    // Flags last and one bit each, then the type name's index: together
    // they fill the node's last word.
    bool m_AddressResolved : 1 = false;
    bool m_NoUpdate : 1 = false;
    bool m_Unassigned : 1 = false;
    bool m_Deleted : 1 = false;
    bool m_DeletedChildren : 1 = false;
    bool m_SyncFrom : 1 = false;
    bool m_CheckFrom : 1 = false;
    bool m_FileRelevant : 1 = true;
    bool m_HasFollow : 1 = false;  // GetFollowRef made its reference
    bool m_HasRefs : 1 = false;    // references are held on it (their list sits in a table)
    // A bit a subclass may use as a flag of its own (a value's option), so
    // that it needs no field of its own.
    bool m_ClassBit : 1 = false;
    // The index of the type name in s_TypeNames: the node's class, in two
    // bytes instead of a pointer.
    std::uint16_t m_TypeIndex;

    // Applies one JSON member value to an existing child, by JSON type.
    static void ApplyJsonValue(jsObject* child, const rapidjson::Value& value, bool createMissing);
    // Appends a new child built from a JSON value (object, string or integer);
    // null otherwise, and for a name that would give the empty key.
    jsObject* CreateChildFromJson(const char* name, const rapidjson::Value& value, bool createOrUpdate);

private:
    // The index in s_TypeNames of `typeName`, taken on its first use.
    static std::uint16_t TypeIndexOf(const char* typeName);
    // The head of the list of references held on the node (see GetFirstRef).
    void SetFirstRef(jsObjectRef* ref);
    // The follow reference, null when none was made.
    jsObjectRef* FindFollowRef() const;
    void LinkChild(jsObject* child, jsObject* before);
    void InsertChildByIndex(jsObject* child);
    void UpdateMembersFromJson(const rapidjson::Value& json, bool createMissing);
};

// The shared node that failed lookups return. Nothing changes it.
class jsEmptyObject : public jsObject {
public:
    jsEmptyObject();
    bool IsEmpty() override;
    void Changed(jsObject* origin, unsigned mask) override;
    void Delete() override;
    void Unassign() override;
    void SetToDefault() override;
    void CreateFromJson(const rapidjson::Value& json) override;
    void CreateOrUpdateFromJson(const rapidjson::Value& json) override;
    void UpdateFromJson(const rapidjson::Value& json) override;
};

extern jsEmptyObject emptyObject;
extern jsObject* jsEmpty;

// The type name of node class T, for jsCast. Every class that jsCast is used
// with names its constant once with jsDECLARE_TYPE(T) beside its declaration;
// a class without one does not compile, so a subclass can never pass for its
// base by inheriting the base's name.
template <class T>
struct jsTypeOf;

#define jsDECLARE_TYPE(Class)                                        \
    template <>                                                      \
    struct jsTypeOf<Class> {                                         \
        static constexpr const char* const& kName = _jsTYPE_##Class; \
    }

// `node` as a T when its type name is exactly T's, else null (also for null).
template <class T>
T* jsCast(jsObject* node) {
    return node != nullptr && node->GetTypeName() == jsTypeOf<T>::kName ? static_cast<T*>(node) : nullptr;
}

template <class T>
const T* jsCast(const jsObject* node) {
    return node != nullptr && node->GetTypeName() == jsTypeOf<T>::kName ? static_cast<const T*>(node) : nullptr;
}

jsDECLARE_TYPE(jsObject);
