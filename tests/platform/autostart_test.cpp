/*
 * Writes an autostart entry for a program path and reads it back as a session would, so the
 * assertions compare the decoded command and not the raw text of the file. session_command does
 * the decoding and returns the argument vector, expected to be the path followed by --silently.
 * The fixture points XDG_CONFIG_HOME into a temporary folder before a test body runs, and the
 * entry's state is followed there through enabling, disabling and hiding.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include "platform/autostart.hpp"
#include "support/test_support.hpp"

namespace corvalen::platform {
namespace {

// The program and arguments that the session would run for the entry, read as desktop entries are
// read: key-file string unescaping, field codes ("%%" is a "%"), then the Exec quoting rules.
std::vector<std::string> session_command(const std::filesystem::path& entry) {
  GKeyFile* file = g_key_file_new();
  gchar* raw = g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)
                   ? g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)
                   : nullptr;
  std::string exec = raw ? raw : "";
  g_free(raw);
  g_key_file_free(file);
  // Stepping past each replaced sign keeps the result from being read again: "%%%%" becomes "%%",
  // not "%".
  for (std::size_t pos = 0; (pos = exec.find("%%", pos)) != std::string::npos; ++pos) exec.replace(pos, 2, "%");
  gint argc = 0;
  gchar** argv = nullptr;
  std::vector<std::string> out;
  // A line that cannot be parsed yields no arguments and leaves nothing to free; the empty result
  // then fails the caller's comparison.
  if (g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) {
    for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
  }
  return out;
}

class Autostart : public ::testing::Test {
 protected:
  // home comes first because the initialiser of config reads its path; destruction runs the other
  // way round.
  test::TempDir home;
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
};

TEST_F(Autostart, EnableWritesTheEntryThatStartsTheProgramSilently) {
  EXPECT_EQ(is_autostart_enabled(), false);
  auto program = current_executable();
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(enable_autostart(*program));

  auto entry = home.path() / "config" / "autostart" / "com.vantlor.engine.desktop";
  EXPECT_EQ(autostart_entry_path(), entry);
  EXPECT_EQ(is_autostart_enabled(), true);
  EXPECT_EQ(session_command(entry), (std::vector<std::string>{program->string(), "--silently"}));

  ASSERT_TRUE(disable_autostart());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(is_autostart_enabled(), false);
  EXPECT_TRUE(disable_autostart()) << "removing a missing entry succeeds";
}

TEST_F(Autostart, ProgramPathsWithSpecialCharactersSurviveTheExecLine) {
  const char* paths[] = {"/opt/Corvalen App/corvalen", "/home/a\"b/$HOME/`x`/corvalen", "/tmp/back\\slash/100%/corvalen",
                         "/tmp/semi;colon&amp|pipe/corvalen"};
  auto entry = *autostart_entry_path();
  for (const char* p : paths) {
    ASSERT_TRUE(enable_autostart(p)) << p;
    EXPECT_EQ(session_command(entry), (std::vector<std::string>{p, "--silently"})) << test::read_file(entry);
  }
  EXPECT_FALSE(enable_autostart("/tmp/line\nbreak/corvalen")) << "a line break cannot be written";
}

TEST_F(Autostart, AnEntrySwitchedOffByTheSessionCountsAsDisabled) {
  auto entry = *autostart_entry_path();
  ASSERT_TRUE(enable_autostart("/usr/bin/corvalen"));
  test::write_file(entry, test::read_file(entry) + "Hidden=true\n");
  EXPECT_EQ(is_autostart_enabled(), false);
}

}  // namespace
}  // namespace corvalen::platform
