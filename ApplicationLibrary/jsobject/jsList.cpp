#include "jsList.h"

jsListBase::~jsListBase() { Clear(); }

void jsListBase::Add(jsListItemBase* item) {
    if (!item || item->m_list == this) return;
    if (item->m_list) item->m_list->Remove(item);
    item->m_list = this;
    item->m_prev = m_last;
    item->m_next = nullptr;
    if (m_last)
        m_last->m_next = item;
    else
        m_first = item;
    m_last = item;
}

void jsListBase::Remove(jsListItemBase* item) {
    if (!item || item->m_list != this) return;
    if (item->m_prev)
        item->m_prev->m_next = item->m_next;
    else
        m_first = item->m_next;
    if (item->m_next)
        item->m_next->m_prev = item->m_prev;
    else
        m_last = item->m_prev;
    item->m_list = nullptr;
    item->m_next = nullptr;
    item->m_prev = nullptr;
}

bool jsListBase::IsMember(const jsListItemBase* item) const { return item && item->m_list == this; }

void jsListBase::Clear() {
    while (m_first) Remove(m_first);
}

jsListItemBase::~jsListItemBase() { SetList(nullptr); }

void jsListItemBase::SetList(jsListBase* list) {
    if (list)
        list->Add(this);
    else if (m_list)
        m_list->Remove(this);
}
