/*
 * Declares the room collection and its members. Each member reports the number parsed from its key
 * as its index, and the collection makes an OV5room for every new key.
 */
#pragma once
// The rooms of the configuration, keyed by number 1..100.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5rooms;
extern const char* const _jsTYPE_OV5room;

class OV5room : public jsObject {
public:
    explicit OV5room(const char* key);
    int Index() override { return m_Number; }

private:
    int m_Number;
};

class OV5rooms : public OV5collection {
public:
    OV5rooms();
    jsObject* NewMember(const char* key) override { return new OV5room(key); }
    int GetTextAtIndex(unsigned position, unsigned char* buffer, unsigned size);
    int GetTextAtId(unsigned number, unsigned char* buffer, unsigned size);
};
