#pragma once
// The "Binary" node of the configuration root, and the generic property
// records of the binary image.
#include <string>

#include "jsObject.h"

class OVtlv;

extern const char* const _jsTYPE_OV5binaryObject;

// The compiled image as Base64 text (empty without an image). Assigning a
// text installs the image it decodes to, when that checks out.
class OV5binaryObject : public jsObject {
public:
    OV5binaryObject();
    bool IsObject() override { return false; }
    bool IsString() override { return true; }
    // True when the decoded image was installed.
    bool SetString(const char* text) override;
    std::string Value() override;
};

// Writes the assigned values below `node` as one record per property: tag =
// the property's address - the node's address + 1. Value nodes are written as
// integers, nodes that prefer their binary form as their data, other texts as
// their characters (texts of more than 400 characters are left out); anything
// else is skipped. Nothing for a node without an address. Returns the number
// of records written; a record that does not fit ends the writing.
int OV5binaryObjectWriteToTlv(jsObject* node, OVtlv* tlv);

// Reads such records back: each record's integer goes to the value node at
// the node's address + tag - 1. Texts and data are not read back. Returns the
// number of values set.
int OV5binaryObjectReadFromTlv(jsObject* node, OVtlv* tlv);
