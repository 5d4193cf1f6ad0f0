#pragma once
// The children of a node that are of one class and not deleted.
#include <vector>

#include "jsObject.h"

// In order, as a copy: the caller may change the tree while it goes through them.
template <class T>
std::vector<T*> jsLiveChildren(const jsObject* parent) {
    std::vector<T*> children;
    for (jsObject* child = parent->GetFirstChild(); child != nullptr; child = child->GetNext())
        if (T* found = jsCast<T>(child); found != nullptr && !found->IsDeleted()) children.push_back(found);
    return children;
}

template <class T>
int jsCountLiveChildren(const jsObject* parent) {
    int count = 0;
    for (jsObject* child = parent->GetFirstChild(); child != nullptr; child = child->GetNext())
        if (jsCast<T>(child) != nullptr && !child->IsDeleted()) ++count;
    return count;
}
