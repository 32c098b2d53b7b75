// The credentials file: whatever loads must be written back by a save exactly as it was read.
#include "base/environment.h"
#include "core/credentials.h"
#include "fuzz_input.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const korva::fuzz::ScratchDirectory dir;
  static const korva::MapEnvironment env{{"KORVA_CREDENTIALS_PATH", dir.path() + "/credentials.json"}};
  dir.write("credentials.json", korva::fuzz::asText(data, size));
  auto table = korva::loadAllCredentials(env);
  if (!table) return 0;
  if (table->empty()) return 0;
  // A save that changes nothing rewrites the file; every slot must read back unchanged.
  auto saved = korva::saveSlotCredentials(env, table->begin()->first, "", "", "", "");
  korva::fuzz::require(saved.has_value(), "saving over a readable file failed");
  auto again = korva::loadAllCredentials(env);
  korva::fuzz::require(again.has_value(), "a saved credentials file does not read");
  korva::fuzz::require(*again == *table, "credentials changed through saving");
  return 0;
}
