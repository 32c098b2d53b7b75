// A stand-in Forgejo holding users, API tokens and repository collaborators, answering the administration
// endpoints the way Forgejo's API description (swagger.v1.json) states them:
//   GET   /admin/users                              adminSearchUsers: 200 list of User; only source_id,
//                                                   login_name, page, limit … are understood, so any other
//                                                   query parameter (search) is ignored; at most `limit`
//                                                   users (default 30, at most 50), oldest first
//   POST  /admin/users                              adminCreateUser: 201 User; 422 when the name or the
//                                                   e-mail address is taken; 422 without username or email
//   PATCH /admin/users/{username}                   adminEditUser: 200 User; 404 for an unknown user
//   POST  /users/{username}/tokens                  userCreateToken: HTTP Basic as that user only; 201
//                                                   AccessToken with "sha1"; 400 for a name already used
//                                                   or an unknown scope; 401 otherwise
//   PUT   /repos/{owner}/{repo}/collaborators/{u}   repoAddCollaborator: 204; 404 for an unknown
//                                                   repository; 422 for an unknown user or the owner
// Administration endpoints need "Authorization: token <admin token>" (401 otherwise). Scripted answers
// (forge().on) take precedence over the state. Every request is recorded.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_forgejo.h"

namespace korva::testing {

class FakeForgejoAdmin {
 public:
  // The administrator's token (also FORGEJO_TOKEN in clientEnv()).
  static constexpr const char* kAdminToken = FakeForgejo::kToken;
  // The account that owns the administrator token; it exists from the start.
  static constexpr const char* kAdminLogin = "forgejo-admin";

  FakeForgejoAdmin();

  std::string host() const { return forge_.host(); }
  std::map<std::string, std::string> clientEnv() const { return forge_.clientEnv(); }
  MapEnvironment clientEnvironment() const { return forge_.clientEnvironment(); }
  FakeForgejo& forge() { return forge_; }
  std::vector<RecordedRequest> requests() const { return forge_.requests(); }

  // A user that exists before the test, with a password nobody knows.
  void addUser(const std::string& login);
  // A repository whose collaborators can be added.
  void addRepo(const std::string& owner, const std::string& name);

  bool hasUser(const std::string& login) const;
  // The user's current password; nothing for an unknown user.
  std::optional<std::string> password(const std::string& login) const;
  // Every password the server was ever sent (creation and changes), to check none leaks.
  std::vector<std::string> passwordsSeen() const;
  // The user's tokens in the order made: name and value.
  std::vector<std::pair<std::string, std::string>> tokens(const std::string& login) const;
  // login → permission of the repository's collaborators.
  std::map<std::string, std::string> collaborators(const std::string& owner, const std::string& name) const;

 private:
  struct User {
    long id = 0;
    std::string login;
    std::string email;
    std::string password;
    std::vector<std::pair<std::string, std::string>> tokens;
  };
  struct Repo {
    std::string owner;
    std::map<std::string, std::string> collaborators;
  };

  void serve(const ServerRequest& request, ServerResponse& response);
  void searchUsers(const ServerRequest& request, ServerResponse& response);
  void getUser(const std::string& login, ServerResponse& response);
  void createUser(const ServerRequest& request, ServerResponse& response);
  void editUser(const std::string& login, const ServerRequest& request, ServerResponse& response);
  void createToken(const std::string& login, const ServerRequest& request, ServerResponse& response);
  void addCollaborator(const std::string& repo, const std::string& login, const ServerRequest& request,
                       ServerResponse& response);
  User* findUser(const std::string& login);                              // mu_ held
  User& insertUser(const std::string& login, const std::string& email);  // mu_ held

  mutable std::mutex mu_;
  std::vector<User> users_;                 // guarded by mu_, oldest first
  std::map<std::string, Repo> repos_;       // guarded by mu_, by "owner/name"
  std::vector<std::string> passwordsSeen_;  // guarded by mu_
  long nextTokenId_ = 1;                    // guarded by mu_
  FakeForgejo forge_;                       // last, so it stops before the state its handler uses goes away
};

}  // namespace korva::testing
