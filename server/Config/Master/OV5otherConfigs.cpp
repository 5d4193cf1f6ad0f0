#include "OV5otherConfigs.h"

const char* const _jsTYPE_OV5otherConfigs = "OV5otherConfigs";
const char* const _jsTYPE_OV5otherConfig = "OV5otherConfig";

OV5otherConfigs::OV5otherConfigs()
    : OV5collection("OtherConfigs", _jsTYPE_OV5otherConfigs, _jsTYPE_OV5otherConfig, false) {}
