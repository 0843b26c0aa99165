/*
 * Compares the strings and bytes meant for the Windows registry with literal expectations, then
 * feeds them back into the function that decides whether start at login is on. Everything is
 * passed in as plain values, so no registry is touched and the tests can run on other platforms.
 */
#include "common/registry_values.h"

#include <gtest/gtest.h>

namespace nuvora::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The space in the folder name makes the quoting in the expected commands matter.
const std::wstring exe = L"C:\\Program Files\\Nuvora\\Nuvora.exe";

TEST(RegistryValues, TheValuesTheWindowsHalvesWrite) {
    EXPECT_EQ(registry::urlSchemeKey(L"clashmeta"), L"Software\\Classes\\clashmeta");
    EXPECT_EQ(registry::urlSchemeCommand(exe), L"\"C:\\Program Files\\Nuvora\\Nuvora.exe\" \"%1\"");
    EXPECT_EQ(registry::autoLaunchCommand(exe), L"\"C:\\Program Files\\Nuvora\\Nuvora.exe\"");
    const auto approved = registry::startupApprovedOn();
    EXPECT_EQ(Bytes(approved.begin(), approved.end()), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // What is written reads back as on.
    EXPECT_TRUE(registry::autoLaunchEnabled(registry::autoLaunchCommand(exe),
                                            Bytes(approved.begin(), approved.end()), exe));
}

TEST(RegistryValues, StartAtLoginIsOnOnlyForTheQuotedCommandAndAnApproval) {
    const std::wstring quoted = registry::autoLaunchCommand(exe);
    // An empty optional stands for a value that is absent from the registry. A missing approval
    // still counts as on, whereas a missing run value is off.
    const struct {
        const char* name;
        std::optional<std::wstring> run;
        std::optional<Bytes> approval;
        bool enabled;
    } cases[] = {
        {"no_run_value", std::nullopt, std::nullopt, false},
        {"no_approval_value", quoted, std::nullopt, true},
        {"approval_too_short", quoted, Bytes{3}, true},
        {"approved", quoted, Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"switched_off_by_the_user", quoted, Bytes{3, 0, 0, 0, 0xd0, 0x1e, 0, 0, 0, 0, 0, 0}, false},
        {"older_unquoted_value", exe, std::nullopt, false},
        {"another_executable", L"\"C:\\Old\\Nuvora.exe\"", std::nullopt, false},
    };
    // The one-byte approval {3} leaves the entry on, while twelve bytes starting with 3 switch it
    // off, so a value that is too short has no say.
    for (const auto& c : cases)
        EXPECT_EQ(registry::autoLaunchEnabled(c.run, c.approval, exe), c.enabled) << c.name;
}

} // namespace
} // namespace nuvora::test
