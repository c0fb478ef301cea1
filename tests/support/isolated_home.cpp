/*
 * Points the environment into the temporary folder through scoped members, which read dir_ while
 * being built, so dir_ must stay declared first.
 */
#include "support/isolated_home.hpp"

#include "platform/paths.hpp"

namespace corvalen::test {

IsolatedHome::IsolatedHome()
    : data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      store_("CORVALEN_CREDENTIAL_STORE", "file") {}

std::filesystem::path IsolatedHome::app_data_dir() const { return dir_.path() / "data" / platform::kAppIdentifier; }

}  // namespace corvalen::test
