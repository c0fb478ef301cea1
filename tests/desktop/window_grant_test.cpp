// The shell's own calls belong to the window "main": a page in any other window gets the refusal
// for every group (updater, dialogs, files, ...), while "main" is refused nothing here.
#include <gtest/gtest.h>

#include "desktop/shell_commands.hpp"

namespace corvalen {
namespace {

TEST(WindowGrant, ShellCallsOfAnyWindowButMainAreRefused) {
  for (std::string_view command : {"updater|check", "dialog|open", "fs|read_file", "shell|open", "window|close",
                                   "autostart|enable", "notification|notify"}) {
    EXPECT_EQ(desktop::shell_call_refusal("main", command), std::nullopt) << command;
    EXPECT_EQ(desktop::shell_call_refusal("second", command), std::string(command) + " not allowed for window second");
    EXPECT_TRUE(desktop::shell_call_refusal("", command)) << command;
    EXPECT_TRUE(desktop::shell_call_refusal("Main", command)) << command;
  }
}

}  // namespace
}  // namespace corvalen
