#pragma once

class jsListItemBase;

// An intrusive doubly linked list of objects that derive from jsListItemBase.
// The list never owns its items; destroying it only unlinks them.
class jsListBase {
public:
    jsListBase() = default;
    ~jsListBase();
    jsListBase(const jsListBase&) = delete;
    jsListBase& operator=(const jsListBase&) = delete;

    // Appends `item`; an item of this list stays where it is, an item of another list leaves it first.
    void Add(jsListItemBase* item);
    // Unlinks `item` when it belongs to this list.
    void Remove(jsListItemBase* item);
    bool IsMember(const jsListItemBase* item) const;
    // Unlinks every item.
    void Clear();
    jsListItemBase* GetFirst() const { return m_First; }
    jsListItemBase* GetLast() const { return m_Last; }

private:
    jsListItemBase* m_First = nullptr;
    jsListItemBase* m_Last = nullptr;
};

class jsListItemBase {
public:
    jsListItemBase() = default;
    virtual ~jsListItemBase();
    jsListItemBase(const jsListItemBase&) = delete;
    jsListItemBase& operator=(const jsListItemBase&) = delete;

    // Moves the item to `list`, or out of its list for null.
    void SetList(jsListBase* list);
    jsListBase* GetList() const { return m_List; }
    jsListItemBase* GetNext() const { return m_Next; }
    jsListItemBase* GetPrev() const { return m_Prev; }

private:
    friend class jsListBase;
    jsListBase* m_List = nullptr;
    jsListItemBase* m_Next = nullptr;
    jsListItemBase* m_Prev = nullptr;
};
