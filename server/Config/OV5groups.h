/*
 * Declares the group collection and its members. Each member reports the number parsed from its
 * key as its index, and the collection makes an OV5group for every new key it is given.
 */
#pragma once
// The groups of the configuration, keyed by number 1..400.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5groups;
extern const char* const _jsTYPE_OV5group;

class OV5group : public jsObject {
public:
    explicit OV5group(const char* key);
    int Index() override { return m_Number; }

private:
    int m_Number;
};

class OV5groups : public OV5collection {
public:
    OV5groups();
    jsObject* NewMember(const char* key) override { return new OV5group(key); }
    int GetTextAtIndex(unsigned position, unsigned char* buffer, unsigned size);
    int GetTextAtId(unsigned number, unsigned char* buffer, unsigned size);
};
