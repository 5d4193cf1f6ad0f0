/*
 * Header lookups on HttpRequest match names case-insensitively; Text rebuilds request text from
 * the stored fields.
 */
#include "OV5transport.h"

#include <algorithm>
#include <cctype>

namespace ov5net {

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    // Sizes are compared first so std::equal never reads past b; each byte goes through unsigned
    // char because tolower of a negative char is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool HttpRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const std::pair<std::string, std::string>& field) {
        return EqualNoCase(field.first, name);
    });
}

std::string HttpRequest::HeaderValue(const std::string& name) const {
    for (const auto& [field, value] : headers) {
        if (EqualNoCase(field, name)) return value;
    }
    return std::string();
}

std::string HttpRequest::HeaderLines() const {
    std::string text;
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text;
}

std::string HttpRequest::Text() const {
    // Only 10 gives HTTP/1.0; 11 or any other value is written as HTTP/1.1.
    return method + " " + target + (version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n") + HeaderLines() + "\r\n" + body;
}

}  // namespace ov5net
