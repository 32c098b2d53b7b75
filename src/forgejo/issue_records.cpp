/*
 * Maps Forgejo's JSON to plain records, and those records to the flatter JSON of the list
 * commands. On the way in, the decode functions share decodeBody, and the readJson overloads name
 * the key for each member, with nested users and branches read by their own overload. On the way
 * out, toJsonIssue and toJsonPR convert a record first and toJson then writes it.
 */
#include "forgejo/issue_records.h"

namespace korva::forgejo {

namespace {

// T starts from its member defaults and is returned only when the decode succeeds, so a
// half-filled record does not leave here. The error goes out without context; the API calls add
// theirs.
template <class T>
Result<T> decodeBody(std::string_view body) {
  T out;
  if (auto status = json::decode(body, out); !status) return fail(status.error());
  return out;
}

}  // namespace

void readJson(json::Reader& reader, forgejoUser& out) { reader.field("login", out.Login); }

void readJson(json::Reader& reader, issueResponse& out) {
  reader.field("number", out.Number)
      .field("title", out.Title)
      .field("state", out.State)
      .field("body", out.Body)
      .field("user", out.User)
      .field("created_at", out.CreatedAt)
      .field("html_url", out.HTMLURL);
}

void readJson(json::Reader& reader, issueComment& out) {
  reader.field("id", out.ID)
      .field("body", out.Body)
      .field("user", out.User)
      .field("created_at", out.CreatedAt);
}

void readJson(json::Reader& reader, pullRequestBranch& out) { reader.field("ref", out.Ref); }

void readJson(json::Reader& reader, pullRequest& out) {
  reader.field("number", out.Number)
      .field("title", out.Title)
      .field("state", out.State)
      .field("body", out.Body)
      .field("html_url", out.HTMLURL)
      .field("user", out.User)
      .field("head", out.Head)
      .field("base", out.Base)
      .field("created_at", out.CreatedAt);
}

Result<issueResponse> decodeIssue(std::string_view body) { return decodeBody<issueResponse>(body); }
Result<std::vector<issueResponse>> decodeIssues(std::string_view body) {
  return decodeBody<std::vector<issueResponse>>(body);
}
Result<std::vector<issueComment>> decodeComments(std::string_view body) {
  return decodeBody<std::vector<issueComment>>(body);
}
Result<pullRequest> decodePullRequest(std::string_view body) { return decodeBody<pullRequest>(body); }
Result<std::vector<pullRequest>> decodePullRequests(std::string_view body) {
  return decodeBody<std::vector<pullRequest>>(body);
}

// Flattens the record: the author is the login alone and the body is left out. The designated
// initializers must follow the declaration order in jsonIssue.
jsonIssue toJsonIssue(const issueResponse& issue) {
  return {.Number = issue.Number,
          .Title = issue.Title,
          .State = issue.State,
          .Author = issue.User.Login,
          .CreatedAt = formatRFC3339(issue.CreatedAt),
          .URL = issue.HTMLURL};
}

// ordered_json keeps insertion order, so the order of these calls is the key order in the output.
nlohmann::ordered_json toJson(const jsonIssue& in) {
  return json::Object()
      .field("number", in.Number)
      .field("title", in.Title)
      .field("state", in.State)
      .field("author", in.Author)
      .field("created_at", in.CreatedAt)
      .field("url", in.URL)
      .build();
}

// Head and Base shrink from objects to branch names: {"ref": "fix"} under "head" comes out as the
// plain text "fix".
jsonPR toJsonPR(const pullRequest& pr) {
  return {.Number = pr.Number,
          .Title = pr.Title,
          .State = pr.State,
          .Author = pr.User.Login,
          .Head = pr.Head.Ref,
          .Base = pr.Base.Ref,
          .CreatedAt = formatRFC3339(pr.CreatedAt),
          .URL = pr.HTMLURL};
}

nlohmann::ordered_json toJson(const jsonPR& in) {
  return json::Object()
      .field("number", in.Number)
      .field("title", in.Title)
      .field("state", in.State)
      .field("author", in.Author)
      .field("head", in.Head)
      .field("base", in.Base)
      .field("created_at", in.CreatedAt)
      .field("url", in.URL)
      .build();
}

}  // namespace korva::forgejo
