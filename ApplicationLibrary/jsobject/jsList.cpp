/*
 * Links items into a doubly linked list without owning them: the list keeps its ends, each item
 * keeps its list and neighbours, so Add, Remove and SetList relink in constant time. An item sits
 * in one list at most; destroying a list or an item only unlinks.
 */
#include "jsList.h"

jsListBase::~jsListBase() { Clear(); }

void jsListBase::Add(jsListItemBase* item) {
    if (!item || item->m_List == this) return;
    // Leaving the old list first keeps that list's links whole.
    if (item->m_List) item->m_List->Remove(item);
    item->m_List = this;
    item->m_Prev = m_Last;
    item->m_Next = nullptr;
    if (m_Last)
        m_Last->m_Next = item;
    else
        m_First = item;
    m_Last = item;
}

void jsListBase::Remove(jsListItemBase* item) {
    if (!item || item->m_List != this) return;
    if (item->m_Prev)
        item->m_Prev->m_Next = item->m_Next;
    else
        m_First = item->m_Next;
    if (item->m_Next)
        item->m_Next->m_Prev = item->m_Prev;
    else
        m_Last = item->m_Prev;
    item->m_List = nullptr;
    item->m_Next = nullptr;
    item->m_Prev = nullptr;
}

bool jsListBase::IsMember(const jsListItemBase* item) const { return item && item->m_List == this; }

void jsListBase::Clear() {
    while (m_First) Remove(m_First);
}

jsListItemBase::~jsListItemBase() { SetList(nullptr); }

void jsListItemBase::SetList(jsListBase* list) {
    if (list)
        list->Add(this);
    else if (m_List)
        m_List->Remove(this);
}
