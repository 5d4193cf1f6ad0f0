#pragma once
// Named front-end templates with free-form content.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5templates;
extern const char* const _jsTYPE_OV5template;

class OV5template : public jsObject {
public:
    explicit OV5template(const char* key);
};

class OV5templates : public OV5collection {
public:
    OV5templates();
    jsObject* NewMember(const char* key) override { return new OV5template(key); }
};
