// The list of backup exports under way ("backup_exports_under_way.json" in the data folder), read at
// start and before each export to remove what an export that ended midway left beside the file it
// wrote. "@DIR@" in the input stands for the list's folder, where a leftover of a process that no
// longer runs lies beside "b.qvx_bak" (and its credential file). This process has no export under
// way, so every listed export is finished with: its leftovers are gone and so is the list.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/backup/backup.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static corvalen::fuzz::MemoryFile list("exports_under_way", corvalen::backup::kExportsUnderWayFile);
  const fs::path& dir = list.folder();
  std::string text(corvalen::fuzz::as_text(data, size));
  for (std::size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at + dir.native().size()))
    text.replace(at, 5, dir.native());
  // Temporary names of replace_file's form whose process id no process has (the largest pid_t,
  // beyond the kernel's pid_max).
  const fs::path leftovers[] = {dir / ".b.qvx_bak.2147483647-1.tmp", dir / ".b.escrow_key.2147483647-1.tmp"};
  for (const auto& p : leftovers) std::ofstream(p) << "partial";
  list.rewrite(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  corvalen::backup::clear_export_leftovers(dir);
  std::error_code ec;
  if (fs::exists(dir / corvalen::backup::kExportsUnderWayFile, ec)) std::abort();
  return 0;
}
