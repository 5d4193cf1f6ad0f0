/*
 * Checks that ConsoleAddressLines gives one "Console:" line for each distinct address and for each
 * scheme the web port serves, on the given port. When both schemes are served, an address's https
 * line comes before its http line. A repeated address keeps only its first place, and an empty
 * list gives no lines.
 */
#include <gtest/gtest.h>

#include "OV5consoleAddresses.h"

namespace {

struct AddressCase {
    const char* what;
    std::vector<std::uint32_t> addresses;
    // Aggregate-initialized as {https, http}, as the cases show: {false, true} serves plain http
    // only.
    OV5webPortSchemes schemes;
    std::vector<std::string> lines;
};

TEST(ConsoleAddresses, OneLinePerAddressAndSchemeTheWebPortAnswers) {
    const std::uint32_t loopback = 0x7F000001, lan = 0x0A000001, other = 0xC0A8FE0A;
    const AddressCase cases[] = {
        {"plain only",
         {loopback, lan},
         {false, true},
         {"Console: http://127.0.0.1:2001/console/", "Console: http://10.0.0.1:2001/console/"}},
        {"TLS beside plain: https first",
         {lan},
         {true, true},
         {"Console: https://10.0.0.1:2001/console/", "Console: http://10.0.0.1:2001/console/"}},
        {"TLS only",
         {loopback, other},
         {true, false},
         {"Console: https://127.0.0.1:2001/console/", "Console: https://192.168.254.10:2001/console/"}},
        {"an address listed twice",
         {lan, loopback, lan},
         {false, true},
         {"Console: http://10.0.0.1:2001/console/", "Console: http://127.0.0.1:2001/console/"}},
        {"no address", {}, {false, true}, {}},
    };
    for (const AddressCase& c : cases) {
        // Streaming c.what names the failing case in the report, since all cases share one EXPECT.
        EXPECT_EQ(ConsoleAddressLines(c.addresses, 2001, c.schemes), c.lines) << c.what;
    }
}

}  // namespace
