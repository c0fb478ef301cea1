// A private home for one test: XDG_DATA_HOME and XDG_CONFIG_HOME point into a temporary folder and
// the credential store uses its file backend there, so a test never touches the user's keyring or
// data. Restores the environment at the end of the scope.
#pragma once

#include <filesystem>

#include "support/test_support.hpp"

namespace corvalen::test {

class IsolatedHome {
 public:
  IsolatedHome();
  // The application data folder inside it ($XDG_DATA_HOME/com.vantlor.engine; not created).
  std::filesystem::path app_data_dir() const;
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv data_;
  ScopedEnv config_;
  ScopedEnv store_;
};

}  // namespace corvalen::test
