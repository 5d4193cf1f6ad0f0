/*
 * Builds the console URLs printed at start. LocalListeningAddresses collects the loopback address
 * and the current interface addresses in host order, and ConsoleAddressLines turns each distinct
 * address into one line per enabled scheme.
 */
#include "OV5consoleAddresses.h"

#include <algorithm>

#include "BaseSocket.h"

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

std::string DottedQuad(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

std::vector<std::string> ConsoleAddressLines(const std::vector<std::uint32_t>& addresses, int port,
                                             const OV5webPortSchemes& schemes) {
    // https is added before http; with neither scheme enabled, no lines are produced.
    std::vector<const char*> names;
    if (schemes.https) names.push_back("https");
    if (schemes.http) names.push_back("http");
    std::vector<std::string> lines;
    std::vector<std::uint32_t> listed;
    for (std::uint32_t address : addresses) {
        // A linear search of the addresses already listed, so an address that appears twice, such
        // as loopback reported again by an interface, gives lines only once.
        if (std::find(listed.begin(), listed.end(), address) != listed.end()) continue;
        listed.push_back(address);
        for (const char* scheme : names) {
            lines.push_back(std::string("Console: ") + scheme + "://" + DottedQuad(address) + ":" +
                            std::to_string(port) + "/console/");
        }
    }
    return lines;
}

std::vector<std::uint32_t> LocalListeningAddresses() {
    SocketStartup& startup = GetSocketStartup();
    // The interface list is refreshed on every call, so the addresses reflect the system's list at
    // this moment.
    startup.UpdateInterfaceList();
    std::vector<std::uint32_t> addresses{kLoopback};
    for (const ipInterface& nic : startup.Interfaces()) addresses.push_back(nic.address);
    return addresses;
}
