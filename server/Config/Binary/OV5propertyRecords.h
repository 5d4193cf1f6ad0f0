#pragma once
// Generic property records of the binary image: the assigned values below a
// node, one TLV record per property address.

class OVtlv;
class jsObject;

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
