// The web service's settings as a deployment gives them in the environment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "OV5webSettings.h"
#include "TestCertificates.h"

namespace {

// Every variable these tests set or expect ReadWebSettings to read. Clear unsets each of them, so
// a value from the shell that runs the tests, or from an earlier case, cannot reach a later read.
// A variable left out of this list would leak from one case into the next.
const char* const kVariables[] = {
    OV5webSettings::kHeaderTimeoutVariable,
    OV5webSettings::kIdleTimeoutVariable,
    OV5webSettings::kBodyTimeoutVariable,
    OV5webSettings::kMaxConnectionsVariable,
    OV5webSettings::kMaxConnectionsPerAddressVariable,
    OV5webSettings::kAllowedOriginsVariable,
    ov5constants::kCloudHostVariable,
    ov5constants::kCloudCaFileVariable,
    OV5webSettings::kFirstAnnouncementVariable,
    OV5webSettings::kTlsCertFileVariable,
    OV5webSettings::kTlsKeyFileVariable,
    OV5webSettings::kTlsOnlyVariable,
    OV5webSettings::kMetricsVariable,
    OV5webSettings::kLoginFreeFailuresVariable,
    OV5webSettings::kLoginTotalFreeFailuresVariable,
    OV5webSettings::kLoginMaxWaitVariable,
    OV5webSettings::kUnprovedSlotsVariable,
    OV5webSettings::kUnprovedSlotsPerAddressVariable,
    OV5webSettings::kUnprovedIdleTimeoutVariable,
    OV5webSettings::kMaxReceivingVariable,
};

class WebSettingsTest : public ::testing::Test {
protected:
    // The process environment is shared by all tests, so it is cleared both before and after each
    // one.
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear() {
        for (const char* variable : kVariables) unsetenv(variable);
    }
    // The settings read with `variable` alone set to `value`; false when
    // refused, as `accepted` expects, with an error that names the variable.
    static bool ReadWithOne(const char* variable, const char* value, bool accepted, OV5webSettings& settings) {
        // Only `variable` may be set when the settings are read, so whatever the previous loop
        // case set is removed first.
        Clear();
        setenv(variable, value, 1);
        std::string error;
        const bool read = ReadWebSettings(settings, error);
        // Tagging the failure with the variable and its value tells apart the cases of one table,
        // which all run on the same line.
        EXPECT_EQ(read, accepted) << variable << "=" << value;
        if (!read) {
            // rfind(variable, 0) returns 0 only when the error begins with the variable's name. So
            // this checks that the name is at the start, not merely somewhere in the text.
            EXPECT_EQ(error.rfind(variable, 0), 0u) << error;
        }
        // A read that succeeds where a refusal was expected has already failed above. It returns
        // false so the caller does not compare its values.
        return read && accepted;
    }
};

// Only the idle timeout is set, and to empty text. It must read like an unset variable, keeping
// the 60000 ms default, rather than be refused.
TEST_F(WebSettingsTest, UnsetOrEmptyVariablesKeepTheDefaults) {
    setenv(OV5webSettings::kIdleTimeoutVariable, "", 1);
    OV5webSettings settings;
    std::string error;
    ASSERT_TRUE(ReadWebSettings(settings, error)) << error;
    EXPECT_EQ(settings.loop.headerTimeoutMs, 30000);
    EXPECT_EQ(settings.loop.idleTimeoutMs, 60000);
    EXPECT_EQ(settings.loop.bodyTimeoutMs, 30000);
    EXPECT_EQ(settings.loop.maxConnections, 512u);
    EXPECT_EQ(settings.loop.maxConnectionsPerAddress, 64u);
    EXPECT_TRUE(settings.allowedOrigins.empty());
    EXPECT_EQ(settings.cloud.host, ov5constants::kCloudHost);
    EXPECT_EQ(settings.cloud.port, 2024);
    EXPECT_EQ(settings.cloudCaFile, "");
    EXPECT_EQ(settings.firstAnnouncementMs, 15000);
    EXPECT_FALSE(settings.tls);
    EXPECT_FALSE(settings.metrics);
    EXPECT_EQ(settings.login.freeFailures, 5);
    EXPECT_EQ(settings.login.totalFreeFailures, 50);
    // std::chrono compares durations across units, so this matches 5 minutes whatever unit maxWait
    // holds. The bounds test reads its count() as milliseconds.
    EXPECT_EQ(settings.login.maxWait, std::chrono::minutes(5));
    EXPECT_EQ(settings.unproved.slots, 8);
    EXPECT_EQ(settings.unproved.slotsPerAddress, 4);
    EXPECT_EQ(settings.unproved.idleTimeout, std::chrono::minutes(10));
    // 512u << 20 is 512 × 1048576 = 536870912 bytes.
    EXPECT_EQ(settings.loop.maxReceivingBytes, 512u << 20);
}

TEST_F(WebSettingsTest, TheBoundsOfLoginsAndOfUnprovedClientsAreReadAndBadOnesRefused) {
    // The environment gives seconds for the wait and idle timeout and MiB for the receiving limit.
    // So "60" becomes 60000 ms and "64" becomes 64 << 20 = 67108864 bytes. The bounds are shown in
    // pairs: free failures 1 is taken and 0 refused, total free failures 100000 is taken and
    // 100001 refused, slots 9 is taken and 10 refused. An idle timeout of 86401 s, one more than a
    // day, is refused.
    const struct {
        const char* variable;
        const char* value;
        bool accepted;
        long long expected;  // as the settings hold it: a count, milliseconds or bytes
    } cases[] = {
        {OV5webSettings::kLoginFreeFailuresVariable, "1", true, 1},
        {OV5webSettings::kLoginTotalFreeFailuresVariable, "100000", true, 100000},
        {OV5webSettings::kLoginMaxWaitVariable, "60", true, 60000},
        {OV5webSettings::kUnprovedSlotsVariable, "9", true, 9},
        {OV5webSettings::kUnprovedSlotsPerAddressVariable, "1", true, 1},
        {OV5webSettings::kUnprovedIdleTimeoutVariable, "30", true, 30000},
        {OV5webSettings::kMaxReceivingVariable, "64", true, 64ll << 20},
        {OV5webSettings::kLoginFreeFailuresVariable, "0", false, 0},
        {OV5webSettings::kLoginTotalFreeFailuresVariable, "100001", false, 0},
        {OV5webSettings::kLoginMaxWaitVariable, "0", false, 0},
        {OV5webSettings::kUnprovedSlotsVariable, "10", false, 0},
        {OV5webSettings::kUnprovedSlotsPerAddressVariable, "many", false, 0},
        {OV5webSettings::kUnprovedIdleTimeoutVariable, "86401", false, 0},
        {OV5webSettings::kMaxReceivingVariable, "0", false, 0},
    };
    for (const auto& c : cases) {
        OV5webSettings settings;
        // A refused case has nothing to compare; its expected 0 is never used.
        if (!ReadWithOne(c.variable, c.value, c.accepted, settings)) continue;
        // A std::string makes the == below compare the text of the names rather than the pointers.
        const std::string variable = c.variable;
        // Each branch picks the field of one variable. The last branch is reached only by
        // kMaxReceivingVariable, since every other variable of the table matches an earlier
        // branch.
        const long long read =
            variable == OV5webSettings::kLoginFreeFailuresVariable         ? settings.login.freeFailures
            : variable == OV5webSettings::kLoginTotalFreeFailuresVariable  ? settings.login.totalFreeFailures
            : variable == OV5webSettings::kLoginMaxWaitVariable            ? settings.login.maxWait.count()
            : variable == OV5webSettings::kUnprovedSlotsVariable           ? settings.unproved.slots
            : variable == OV5webSettings::kUnprovedSlotsPerAddressVariable ? settings.unproved.slotsPerAddress
            : variable == OV5webSettings::kUnprovedIdleTimeoutVariable
                ? settings.unproved.idleTimeout.count()
                : static_cast<long long>(settings.loop.maxReceivingBytes);
        EXPECT_EQ(read, c.expected) << c.variable << "=" << c.value;
    }
}

// An absent port means 2024, and a bracketed IPv6 address may carry a port. A bare "fd00::1" is
// taken whole as the host, with the default port. Ports 1 and 65535 bound the range: 0 and 65536
// are refused. So are an empty or non-numeric port, an empty host, an unclosed bracket and a port
// not joined to the bracket by a colon.
TEST_F(WebSettingsTest, TheCloudServiceIsAHostWithAnOptionalPortAndTheCaFileMustBeReadable) {
    const struct {
        const char* value;
        bool accepted;
        const char* host;
        int port;
    } cases[] = {
        {"relay.example.org", true, "relay.example.org", 2024},
        {"relay.example.org:4443", true, "relay.example.org", 4443},
        {"10.1.2.3:1", true, "10.1.2.3", 1},
        {"[fd00::1]:2025", true, "fd00::1", 2025},
        {"fd00::1", true, "fd00::1", 2024},
        {"relay:0", false, "", 0},
        {"relay:65536", false, "", 0},
        {"relay:", false, "", 0},
        {"relay:port", false, "", 0},
        {":2024", false, "", 0},
        {"[fd00::1", false, "", 0},
        {"[fd00::1]2024", false, "", 0},
    };
    for (const auto& c : cases) {
        // Each case sets only the cloud host, so the previous case's value is removed first.
        Clear();
        setenv(ov5constants::kCloudHostVariable, c.value, 1);
        OV5webSettings settings;
        std::string error;
        ASSERT_EQ(ReadWebSettings(settings, error), c.accepted) << c.value;
        if (!c.accepted) {
            EXPECT_EQ(error.rfind(ov5constants::kCloudHostVariable, 0), 0u) << error;
            continue;
        }
        EXPECT_EQ(settings.cloud.host, c.host) << c.value;
        EXPECT_EQ(settings.cloud.port, c.port) << c.value;
    }

    // The CA file is checked while the settings are read: a path that cannot exist is refused at
    // once, and the error names the CA variable.
    Clear();
    setenv(ov5constants::kCloudCaFileVariable, "/nonexistent/ca.pem", 1);
    OV5webSettings settings;
    std::string error;
    EXPECT_FALSE(ReadWebSettings(settings, error));
    EXPECT_EQ(error.rfind(ov5constants::kCloudCaFileVariable, 0), 0u) << error;
}

// Timeouts are given in seconds and held in milliseconds, so "1" becomes 1000, and one day (86400)
// is the largest value taken. The first announcement is given and held in milliseconds, from 1 to
// 60000. Both connection limits go up to 1000000. Anything but plain digits is refused: "1.5",
// "-3", " 3", "2s". So is "99999999999999999999", which exceeds the 64-bit range of about 9.22e18.
TEST_F(WebSettingsTest, ValuesAreReadAndBadOnesAreRefusedNamingTheVariable) {
    const struct {
        const char* variable;
        const char* value;
        bool accepted;
        long long expected;  // milliseconds or connections
    } cases[] = {
        // valid
        {OV5webSettings::kHeaderTimeoutVariable, "1", true, 1000},
        {OV5webSettings::kIdleTimeoutVariable, "75", true, 75000},
        {OV5webSettings::kBodyTimeoutVariable, "86400", true, 86400000},
        {OV5webSettings::kMaxConnectionsVariable, "4", true, 4},
        {OV5webSettings::kMaxConnectionsVariable, "1000000", true, 1000000},
        {OV5webSettings::kMaxConnectionsPerAddressVariable, "3", true, 3},
        {OV5webSettings::kFirstAnnouncementVariable, "1", true, 1},
        {OV5webSettings::kFirstAnnouncementVariable, "60000", true, 60000},
        // invalid
        {OV5webSettings::kHeaderTimeoutVariable, "0", false, 0},
        {OV5webSettings::kHeaderTimeoutVariable, "86401", false, 0},
        {OV5webSettings::kIdleTimeoutVariable, "1.5", false, 0},
        {OV5webSettings::kBodyTimeoutVariable, "-3", false, 0},
        {OV5webSettings::kBodyTimeoutVariable, " 3", false, 0},
        {OV5webSettings::kMaxConnectionsVariable, "0", false, 0},
        {OV5webSettings::kMaxConnectionsVariable, "many", false, 0},
        {OV5webSettings::kMaxConnectionsVariable, "99999999999999999999", false, 0},
        {OV5webSettings::kMaxConnectionsPerAddressVariable, "0", false, 0},
        {OV5webSettings::kMaxConnectionsPerAddressVariable, "1000001", false, 0},
        {OV5webSettings::kFirstAnnouncementVariable, "0", false, 0},
        {OV5webSettings::kFirstAnnouncementVariable, "60001", false, 0},
        {OV5webSettings::kFirstAnnouncementVariable, "2s", false, 0},
    };
    for (const auto& c : cases) {
        OV5webSettings settings;
        if (!ReadWithOne(c.variable, c.value, c.accepted, settings)) continue;
        const ov5net::LoopLimits& loop = settings.loop;
        // Here the variables are compared as pointers. This matches because each case holds the
        // very constant it is compared with.
        const long long read = c.variable == OV5webSettings::kHeaderTimeoutVariable       ? loop.headerTimeoutMs
                               : c.variable == OV5webSettings::kIdleTimeoutVariable       ? loop.idleTimeoutMs
                               : c.variable == OV5webSettings::kBodyTimeoutVariable       ? loop.bodyTimeoutMs
                               : c.variable == OV5webSettings::kFirstAnnouncementVariable ? settings.firstAnnouncementMs
                               : c.variable == OV5webSettings::kMaxConnectionsPerAddressVariable
                                   ? static_cast<long long>(loop.maxConnectionsPerAddress)
                                   : static_cast<long long>(loop.maxConnections);
        EXPECT_EQ(read, c.expected) << c.variable << "=" << c.value;
    }
}

// The web port's TLS files must both be given, be readable and belong
// together; what is wrong names its variable.
TEST_F(WebSettingsTest, TlsFilesAndSwitchesAreCheckedAtStart) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes that run at the same time apart. remove_all
    // clears whatever an earlier run with the same id left.
    const fs::path dir = fs::temp_directory_path() / ("ov5-tlssettings-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // One CA signs two certificates for localhost, "web" and "other". The helper returns false
    // when it cannot make them, and the test is then skipped.
    if (!testfiles::MakeTestCertificates(dir, {"ca"}, {{"web", "ca", "localhost"}, {"other", "ca", "localhost"}}))
        GTEST_SKIP() << "needs openssl";
    const std::string cert = (dir / "web.pem").string(), key = (dir / "web.key").string();
    // "missing.pem" is never created, so it stands for an unreadable file.
    const std::string otherKey = (dir / "other.key").string(), missing = (dir / "missing.pem").string();
    const char* const kCert = OV5webSettings::kTlsCertFileVariable;
    const char* const kKey = OV5webSettings::kTlsKeyFileVariable;
    const char* const kOnly = OV5webSettings::kTlsOnlyVariable;
    const char* const kMetrics = OV5webSettings::kMetricsVariable;
    // A certificate without a key, or a key without a certificate, is refused, naming the one that
    // is absent. The TLS-only switch takes "1" or "0"; it is refused as "yes" and when no files
    // are given. A key given as the certificate is refused under the certificate variable. A
    // certificate given as the key, or the other certificate's key, is refused under the key
    // variable. A metrics value of "2" is refused.
    const struct {
        std::vector<std::pair<const char*, std::string>> values;
        const char* refused;  // the variable the error names; null when accepted
        bool tls;
        bool only;
    } cases[] = {
        {{{kCert, cert}, {kKey, key}}, nullptr, true, false},
        {{{kCert, cert}, {kKey, key}, {kOnly, "1"}}, nullptr, true, true},
        {{{kCert, cert}, {kKey, key}, {kOnly, "0"}}, nullptr, true, false},
        {{{kCert, cert}}, kKey, false, false},
        {{{kKey, key}}, kCert, false, false},
        {{{kOnly, "1"}}, kOnly, false, false},
        {{{kCert, cert}, {kKey, key}, {kOnly, "yes"}}, kOnly, false, false},
        {{{kCert, missing}, {kKey, key}}, kCert, false, false},
        {{{kCert, key}, {kKey, key}}, kCert, false, false},
        {{{kCert, cert}, {kKey, missing}}, kKey, false, false},
        {{{kCert, cert}, {kKey, cert}}, kKey, false, false},
        {{{kCert, cert}, {kKey, otherKey}}, kKey, false, false},
        {{{kMetrics, "2"}}, kMetrics, false, false},
    };
    for (const auto& c : cases) {
        Clear();
        // `shown` lists the case's variables, so a failure shows which case it was.
        std::string shown;
        for (const auto& [variable, value] : c.values) {
            setenv(variable, value.c_str(), 1);
            shown += std::string(variable) + "=" + value + " ";
        }
        OV5webSettings settings;
        std::string error;
        // An accepted read is expected exactly when the case names no refused variable.
        ASSERT_EQ(ReadWebSettings(settings, error), c.refused == nullptr) << shown << error;
        if (c.refused != nullptr) {
            EXPECT_EQ(error.rfind(c.refused, 0), 0u) << shown << error;
            continue;
        }
        EXPECT_EQ(settings.tls, c.tls) << shown;
        EXPECT_EQ(settings.serverTls.only, c.only) << shown;
        // The test certificates are made valid for two days from now.
        if (c.tls) {
            const long long now = static_cast<long long>(std::time(nullptr));
            // 2 * 86400 = 172800 seconds, the two days of the test certificates. notBefore must
            // lie in the last 600 seconds, at most ten minutes before now.
            EXPECT_EQ(settings.certificate.notAfter - settings.certificate.notBefore, 2 * 86400) << shown;
            EXPECT_LE(settings.certificate.notBefore, now) << shown;
            EXPECT_GT(settings.certificate.notBefore, now - 600) << shown;
        }
    }
    // The metrics switch alone with "1" is accepted and turns metrics on.
    Clear();
    setenv(kMetrics, "1", 1);
    OV5webSettings settings;
    std::string error;
    ASSERT_TRUE(ReadWebSettings(settings, error)) << error;
    EXPECT_TRUE(settings.metrics);
    fs::remove_all(dir);
}

TEST_F(WebSettingsTest, AllowedOriginsAreACommaSeparatedList) {
    const struct {
        const char* text;
        std::vector<std::string> origins;
    } cases[] = {
        {"http://10.0.1.5:2001", {"http://10.0.1.5:2001"}},
        {"http://a, https://b:8443 ,http://c", {"http://a", "https://b:8443", "http://c"}},
        {" , http://a,,", {"http://a"}},
        {",", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseOriginList(c.text), c.origins) << c.text;

    // SetUp has already cleared the environment, so only this variable is set.
    setenv(OV5webSettings::kAllowedOriginsVariable, "http://a, http://b", 1);
    OV5webSettings settings;
    std::string error;
    ASSERT_TRUE(ReadWebSettings(settings, error)) << error;
    EXPECT_EQ(settings.allowedOrigins, (std::vector<std::string>{"http://a", "http://b"}));
}

}  // namespace
