#pragma once
// The devices behind a network item that the server cannot take (a type it
// does not know), listed in the item's "unsupportedDevices" for the front end.
#include <cstddef>
#include <cstdint>

class jsObject;

class OV5networkItemUnsupported {
public:
    // Beyond this many listed devices the oldest go.
    static constexpr size_t kLimit = 16;

    // The node that lists them, once the item has built it.
    void Attach(jsObject* node) { m_Node = node; }
    bool IsListed(uint32_t id) const;
    void List(uint32_t id, unsigned type);

private:
    jsObject* m_Node = nullptr;
};
