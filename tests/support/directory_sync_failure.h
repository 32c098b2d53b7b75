// Makes every fsync of a directory in this test program fail with EIO while an object of this type
// lives: the step of an atomic replace that comes after its rename, which no file mode can make fail
// for root.
#pragma once

namespace korva::testing {

class DirectorySyncFailure {
 public:
  DirectorySyncFailure();
  ~DirectorySyncFailure();
  DirectorySyncFailure(const DirectorySyncFailure&) = delete;
  DirectorySyncFailure& operator=(const DirectorySyncFailure&) = delete;
};

}  // namespace korva::testing
