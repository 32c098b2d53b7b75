// Forgejo's repository migration (POST /api/v1/repos/migrate) on a FakeForgejo, answering as Forgejo's
// API description says: 201 with the new Repository, 409 when owner/name exists, 422 when a required
// field (clone_addr, repo_name) is empty, 401 without the fake's token.
//
//   FakeForgejo forge;
//   FakeMigrations migrations(forge);
//   migrations.addExisting("opsowner/re2");
//   ... korva forgejo mirror-repo … --host forge.host() ...
//   migrations.created();  // {"opsowner/fmt"}
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_forgejo.h"

namespace korva::testing {

class FakeMigrations {
 public:
  // Serves the migration route of forge for as long as this object lives.
  explicit FakeMigrations(FakeForgejo& forge);
  ~FakeMigrations();

  // A repository that already exists ("owner/name").
  void addExisting(const std::string& fullName);
  // The repositories created through the API, in order ("owner/name").
  std::vector<std::string> created() const;

 private:
  void serve(const ServerRequest& request, ServerResponse& response);

  FakeForgejo& forge_;
  mutable std::mutex mu_;
  std::set<std::string> existing_;    // guarded by mu_
  std::vector<std::string> created_;  // guarded by mu_
};

}  // namespace korva::testing
