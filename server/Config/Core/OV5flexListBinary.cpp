// The flex list's part of a user record in the binary image.
#include "OV5binaryStore.h"
#include "OV5flexList.h"
#include "OVtlv.h"

namespace {
constexpr unsigned kFlexListTag = 13;  // also the pool destination
}

bool OV5flexList::AddToBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    unsigned char data[kMaxDataSize];
    const int length = GetData(data, kMaxDataSize);
    // An empty list pools nothing, and its reference is left out.
    const unsigned index = store->AddData(kFlexListTag, data, length);
    return index != 0 && container->WriteInt(kFlexListTag, static_cast<int>(index));
}

bool OV5flexList::LoadFromBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    int index = 0;
    if (!container->FindInt(kFlexListTag, index) || index <= 0) return false;
    const unsigned char* data = nullptr;
    unsigned length = 0;
    if (!store->GetItem(kFlexListTag, static_cast<unsigned>(index), data, length)) return false;
    SetData(data, static_cast<int>(length < unsigned(kMaxDataSize) ? length : unsigned(kMaxDataSize)));
    return true;
}
