#pragma once
// Text nodes keep their text in its JSON-escaped form (so that it is written
// between quotes unchanged). Devices, binary images and texts built from other
// texts need the text itself: this turns a stored text back into it.
#include <string>

std::string OV5unescapeStoredText(const std::string& stored);
