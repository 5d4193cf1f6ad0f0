#include "OV5templates.h"

const char* const _jsTYPE_OV5templates = "OV5templates";
const char* const _jsTYPE_OV5template = "OV5template";

OV5template::OV5template(const char* key) : jsObject(key, nullptr, _jsTYPE_OV5template) {}

OV5templates::OV5templates() : OV5collection("Templates", _jsTYPE_OV5templates, _jsTYPE_OV5template, true) {}
