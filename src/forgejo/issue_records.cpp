#include "forgejo/issue_records.h"

namespace korva::forgejo {

namespace {

// The "created_at" member as a time stamp is read from JSON: absent or null keeps the zero time, anything
// but an RFC 3339 text fails.
Status readCreatedAt(const nlohmann::ordered_json& object, Timestamp& out) {
  if (!object.is_object()) return {};
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!json::keyMatches(it.key(), "created_at") || it->is_null()) continue;
    auto parsed = json::decodeTime(*it);
    if (!parsed) return fail(parsed.error());
    out = *parsed;
  }
  return {};
}

template <class Record>
Result<Record> decodeOne(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(value.error());
  Record record;
  if (auto status = json::decodeValue(*value, record); !status) return fail(status.error());
  if (auto status = readCreatedAt(*value, record.CreatedAt); !status) return fail(status.error());
  return record;
}

template <class Record>
Result<std::vector<Record>> decodeList(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(value.error());
  std::vector<Record> records;
  if (auto status = json::decodeValue(*value, records); !status) return fail(status.error());
  for (size_t i = 0; i < records.size(); ++i)
    if (auto status = readCreatedAt((*value)[i], records[i].CreatedAt); !status) return fail(status.error());
  return records;
}

}  // namespace

void readJson(json::Reader& reader, forgejoUser& out) { reader.field("login", out.Login); }

void readJson(json::Reader& reader, issueResponse& out) {
  reader.field("number", out.Number)
      .field("title", out.Title)
      .field("state", out.State)
      .field("body", out.Body)
      .field("user", out.User)
      .field("html_url", out.HTMLURL);
}

void readJson(json::Reader& reader, issueComment& out) {
  reader.field("id", out.ID).field("body", out.Body).field("user", out.User);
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
      .field("base", out.Base);
}

Result<issueResponse> decodeIssue(std::string_view body) { return decodeOne<issueResponse>(body); }
Result<std::vector<issueResponse>> decodeIssues(std::string_view body) {
  return decodeList<issueResponse>(body);
}
Result<std::vector<issueComment>> decodeComments(std::string_view body) {
  return decodeList<issueComment>(body);
}
Result<pullRequest> decodePullRequest(std::string_view body) { return decodeOne<pullRequest>(body); }
Result<std::vector<pullRequest>> decodePullRequests(std::string_view body) {
  return decodeList<pullRequest>(body);
}

jsonIssue toJsonIssue(const issueResponse& issue) {
  return {.Number = issue.Number,
          .Title = issue.Title,
          .State = issue.State,
          .Author = issue.User.Login,
          .CreatedAt = formatRFC3339(issue.CreatedAt),
          .URL = issue.HTMLURL};
}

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
