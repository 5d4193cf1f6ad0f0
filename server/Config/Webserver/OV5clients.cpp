/*
 * Names the collection and item types and builds the "Clients" collection.
 */
#include "OV5clients.h"

const char* const _jsTYPE_OV5clients = "OV5clients";
const char* const _jsTYPE_OV5client = "OV5client";

OV5clients::OV5clients() : OV5collection("Clients", _jsTYPE_OV5clients, _jsTYPE_OV5client, false) {}
