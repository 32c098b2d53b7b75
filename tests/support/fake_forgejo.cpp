/*
 * Plays a Forgejo API over HTTPS with canned answers, and builds the JSON objects for them from
 * small fixtures. A test registers answers with on(), then gives the client the address from
 * host() and the settings from clientEnv(). The builders return encoded text, which can serve as a
 * body by itself or be joined into a list by jsonArray().
 */
#include "support/fake_forgejo.h"

#include <nlohmann/json.hpp>

#include "support/test_ca.h"

namespace korva::testing {

namespace {

using Json = nlohmann::ordered_json;

// Names, email and avatar follow from the login, but the id is 7 for everyone, so users differ by
// login and not by id.
Json userJson(const std::string& login) {
  return {{"id", 7},
          {"login", login},
          {"login_name", ""},
          {"full_name", login + " (bot)"},
          {"email", login + "@korva.internal"},
          {"avatar_url", "https://forge.example/avatars/" + login},
          {"is_admin", false}};
}

// The sha and repository are the same for every branch, so a pull's base and head differ in name
// only.
Json branchJson(const std::string& ref) {
  return {{"label", ref}, {"ref", ref}, {"sha", "9fceb02d0ae598e95dc970b74767f19372d61af8"}, {"repo_id", 3}};
}

}  // namespace

FakeForgejo::FakeForgejo() : server_(FakeHttpServer::Scheme::https) {}

std::string FakeForgejo::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::map<std::string, std::string> FakeForgejo::clientEnv() const {
  // The server's certificate comes from a test authority that no system store knows; SSL_CERT_FILE
  // points OpenSSL's default trust at it.
  return {{"SSL_CERT_FILE", TestCa::get().caFile()}, {"FORGEJO_TOKEN", kToken}};
}

MapEnvironment FakeForgejo::clientEnvironment() const {
  // Built from clientEnv(), so a variable added there appears in both forms.
  MapEnvironment env;
  for (const auto& [name, value] : clientEnv()) env.set(name, value);
  return env;
}

void FakeForgejo::on(std::string method, std::string_view apiPath, std::vector<FakeResponse> responses) {
  // The path is given without a leading slash: "repos/team/tool/issues" is served at
  // "/api/v1/repos/team/tool/issues".
  server_.on(std::move(method), "/api/v1/" + std::string(apiPath), std::move(responses));
}

std::string issueJson(const IssueFixture& issue) {
  std::string url = issue.htmlUrl.empty()
                        ? "https://forge.example/team/tool/issues/" + std::to_string(issue.number)
                        : issue.htmlUrl;
  // The id is offset from the number, so issue 42 has id 1042 and a client that mixes them up gets
  // a different value. nlohmann turns a list of name and value pairs into an object; Json::array()
  // is spelled out because empty braces would not give an empty list.
  Json value = {
      {"id", 1000 + issue.number},
      {"url", "https://forge.example/api/v1/repos/team/tool/issues/" + std::to_string(issue.number)},
      {"html_url", url},
      {"number", issue.number},
      {"user", userJson(issue.author)},
      {"original_author", ""},
      {"title", issue.title},
      {"body", issue.body},
      {"ref", ""},
      {"labels", Json::array()},
      {"milestone", nullptr},
      {"assignees", nullptr},
      {"state", issue.state},
      {"is_locked", false},
      {"comments", 0},
      {"created_at", issue.createdAt},
      {"updated_at", issue.createdAt},
      {"closed_at", nullptr},
      {"pull_request", nullptr}};
  // dump() throws on invalid UTF-8, so fixture texts must be valid UTF-8.
  return value.dump();
}

std::string pullJson(const PullFixture& pull) {
  std::string url = pull.htmlUrl.empty()
                        ? "https://forge.example/team/tool/pulls/" + std::to_string(pull.number)
                        : pull.htmlUrl;
  // Pull 7 gets id 2007 where issue 7 gets 1007. Unlike in issueJson, "url" is the web page here,
  // the same as "html_url".
  Json value = {{"id", 2000 + pull.number},
                {"url", url},
                {"number", pull.number},
                {"user", userJson(pull.author)},
                {"title", pull.title},
                {"body", pull.body},
                {"labels", Json::array()},
                {"state", pull.state},
                {"is_locked", false},
                {"comments", 0},
                {"html_url", url},
                {"diff_url", url + ".diff"},
                {"mergeable", true},
                {"merged", false},
                {"merged_at", nullptr},
                {"base", branchJson(pull.base)},
                {"head", branchJson(pull.head)},
                {"merge_base", "9fceb02d0ae598e95dc970b74767f19372d61af8"},
                {"created_at", pull.createdAt},
                {"updated_at", pull.createdAt},
                {"closed_at", nullptr}};
  return value.dump();
}

std::string commentJson(const CommentFixture& comment) {
  // The links name issue 1 whatever issue the test is about; only the id, author, body and time
  // come from the fixture.
  Json value = {
      {"id", comment.id},
      {"html_url", "https://forge.example/team/tool/issues/1#issuecomment-" + std::to_string(comment.id)},
      {"pull_request_url", ""},
      {"issue_url", "https://forge.example/team/tool/issues/1"},
      {"user", userJson(comment.author)},
      {"original_author", ""},
      {"original_author_id", 0},
      {"body", comment.body},
      {"assets", Json::array()},
      {"created_at", comment.createdAt},
      {"updated_at", comment.createdAt}};
  return value.dump();
}

std::string jsonArray(const std::vector<std::string>& items) {
  // Items are joined as they stand, so each must already be encoded JSON. No items give "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

}  // namespace korva::testing
