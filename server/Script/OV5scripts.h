#pragma once
// Device scripts, keyed by number 1..1000.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5scripts;
extern const char* const _jsTYPE_OV5script;

class OV5script : public jsObject {
public:
    explicit OV5script(const char* key);
};

class OV5scripts : public OV5collection {
public:
    OV5scripts();
    jsObject* NewMember(const char* key) override { return new OV5script(key); }
};
