#pragma once
// The users of the configuration, keyed by number 1..3000.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5users;
extern const char* const _jsTYPE_OV5user;

class OV5user : public jsObject {
public:
    explicit OV5user(const char* key);
    int Index() override { return m_Number; }

private:
    int m_Number;
};

class OV5users : public OV5collection {
public:
    OV5users();
    jsObject* NewMember(const char* key) override { return new OV5user(key); }
    int GetTextAtIndex(unsigned position, unsigned char* buffer, unsigned size);
    int GetTextAtId(unsigned number, unsigned char* buffer, unsigned size);
};
