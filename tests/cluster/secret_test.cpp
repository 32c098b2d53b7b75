/*
 * Covers the path of a Kubernetes Secret from its namespace/name argument to `kubectl apply`:
 * parsing the name, producing or reading the values, building the manifest and printing the
 * result. A recording runner stands in for kubectl, so tests can inspect the manifest passed on
 * its input and script a failure. The generate command makes random values and prints a Jsonnet
 * snippet; the grant command reads one value per key from an input source. Both check the
 * namespace before doing anything else, and neither may print a value.
 */
#include "cluster/secret.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/process.h"
#include "cluster/secret_manifest.h"
#include "support/io_capture.h"

namespace korva::cluster {
namespace {

using testing::CapturedIo;

// A kubectl runner that records what it is given and answers as scripted.
struct FakeKubectl {
  struct Call {
    // Optional, so that a call without input can be told apart from one with empty input.
    std::optional<std::string> input;
    std::vector<std::string> args;
  };
  std::vector<Call> calls;
  // Returned for each call; a default Status means success.
  Status answer;

  // The returned function holds a pointer to this object, so the fake must outlive it.
  KubectlRunner runner() {
    return [this](const std::optional<std::string>& input, const std::vector<std::string>& args) -> Status {
      calls.push_back({input, args});
      return answer;
    };
  }
};

// The text is split at the first slash, so "experimental-app/a/b" names the secret "a/b". An empty
// part on either side is a format error, reported before the namespace is judged. The prefix is
// case-sensitive and needs something after it, so "experimental-" alone is refused.
TEST(SecretNames, AcceptsOnlyNamesInExperimentalNamespaces) {
  const std::string restricted =
      " does not begin with \"experimental-\"; this command is restricted to experimental namespaces (see "
      "CLAUDE.md)";
  const struct {
    std::string text;
    std::string namespaceName;
    std::string name;
    std::string error;
  } cases[] = {
      {"experimental-myapp/db-creds", "experimental-myapp", "db-creds", ""},
      {"experimental-app/a/b", "experimental-app", "a/b", ""},
      {"default/db-creds", "", "", "namespace \"default\"" + restricted},
      {"experimental-/x", "", "", "namespace \"experimental-\"" + restricted},
      {"Experimental-app/x", "", "", "namespace \"Experimental-app\"" + restricted},
      {"experimental-app", "", "", "expected namespace/name, got \"experimental-app\""},
      {"/x", "", "", "expected namespace/name, got \"/x\""},
      {"experimental-app/", "", "", "expected namespace/name, got \"experimental-app/\""},
      {"", "", "", "expected namespace/name, got \"\""},
  };
  for (const auto& c : cases) {
    auto parsed = parseExperimentalName(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(parsed->namespaceName, c.namespaceName);
      EXPECT_EQ(parsed->name, c.name);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

// The bytes fb ff are the bits 111110 111111 1111, padded with two zeros to 62, 63 and 60, which
// gives "-_8". The URL-safe alphabet has `-` and `_` where standard base64 has `+` and `/`.
TEST(SecretValues, Base64UrlWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xff", "____"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64UrlNoPadding(bytes), encoded);
}

// 43 characters correspond to 32 random bytes: 256 bits in groups of 6 need 42 full characters and
// one partial. The key given twice yields one entry, so three keys make two values.
TEST(SecretValues, FreshRandomValueOf43UrlSafeCharactersPerKey) {
  auto values = generateSecretValues({"a", "b", "a"});
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  for (const auto& [key, value] : *values) {
    EXPECT_EQ(value.size(), 43u) << key;
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << value;
  }
  EXPECT_NE(values->at("a"), values->at("b"));
}

TEST(SecretManifest, EveryNameKeyAndValueIsOneJsonString) {
  EXPECT_EQ(buildSecretManifest("experimental-app", "db", {{"password", "p\"<&>\\"}, {"user", "admin"}}),
            "apiVersion: v1\n"
            "kind: Secret\n"
            "metadata:\n"
            "  name: \"db\"\n"
            "  namespace: \"experimental-app\"\n"
            "type: Opaque\n"
            "stringData:\n"
            "  \"password\": \"p\\\"\\u003c\\u0026\\u003e\\\\\"\n"
            "  \"user\": \"admin\"\n");
  // The line breaks and `#` try to leave their place in the document. Escaped inside quotes they
  // stay on one line, so the name can't add a second `type` entry and the key can't start a
  // comment.
  EXPECT_EQ(buildSecretManifest("experimental-a", "x\ntype: Evil", {{"k: v\n#", "line\nbreak"}}),
            "apiVersion: v1\n"
            "kind: Secret\n"
            "metadata:\n"
            "  name: \"x\\ntype: Evil\"\n"
            "  namespace: \"experimental-a\"\n"
            "type: Opaque\n"
            "stringData:\n"
            "  \"k: v\\n#\": \"line\\nbreak\"\n");
}

// The manifest read back by a real YAML reader gives exactly the texts that went in.
TEST(SecretManifest, YamlReaderReadsBackTheSameTexts) {
  const std::string check =
      "import sys, yaml, json; print(json.dumps(yaml.safe_load(sys.stdin), sort_keys=True))";
  // A trial import decides whether the test can run, so a machine without the module skips it
  // instead of failing.
  if (!process::run({.argv = {"python3", "-c", "import yaml"}, .err = process::StderrTo::discard}))
    GTEST_SKIP() << "python3 with its yaml module is not installed";
  // YAML allows neither DEL, C1 controls nor U+FFFE/U+FFFF raw, and reads a raw NEL as a line break.
  const SecretValues values = {{"quote\"key", "va\"lue<>&"},
                               {"colon: #x", "a\nb: c\r\t\\"},
                               {"ü", "—\x01"},
                               {"nel\u0085key", "pa\u0085ss"},
                               {"del", "a\x7f b"},
                               {"c1", "\u0080\u0084\u0086\u009f"},
                               {"nonchars", "\ufffe\uffff\ufffd"}};
  auto parsed = process::run({.argv = {"python3", "-c", check},
                              .input = buildSecretManifest("experimental-x: y", "n#\n- z", values),
                              .out = process::StdoutTo::capture});
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The expected text is pure ASCII because json.dumps escapes other characters by default, and
  // its keys are sorted, so the order of the values above doesn't matter. C1 controls and
  // noncharacters appearing here show that they survived the round trip.
  EXPECT_EQ(
      parsed->out,
      R"({"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "n#\n- z", "namespace": )"
      R"("experimental-x: y"}, "stringData": {"c1": "\u0080\u0084\u0086\u009f", "colon: #x": )"
      R"("a\nb: c\r\t\\", "del": "a\u007f b", "nel\u0085key": "pa\u0085ss", "nonchars": )"
      R"("\ufffe\uffff\ufffd", "quote\"key": "va\"lue<>&", "\u00fc": "\u2014\u0001"}, "type": "Opaque"})"
      "\n");
}

// The variable name is the key in upper case with `-` and `.` replaced by `_`: api-key.v2 becomes
// API_KEY_V2, while the reference keeps the original key. A repeated key gives a repeated entry,
// unlike in the generated values.
TEST(SecretSnippet, OneEnvEntryPerKeyInFlagOrder) {
  EXPECT_EQ(jsonnetEnvSnippet("db-creds", {"api-key.v2", "user", "user"}),
            "// In your container spec:\n"
            "env+: [\n"
            "  { name: \"API_KEY_V2\", valueFrom: { secretKeyRef: { name: \"db-creds\", key: \"api-key.v2\" "
            "} } },\n"
            "  { name: \"USER\", valueFrom: { secretKeyRef: { name: \"db-creds\", key: \"user\" } } },\n"
            "  { name: \"USER\", valueFrom: { secretKeyRef: { name: \"db-creds\", key: \"user\" } } },\n"
            "],");
}

TEST(SecretGenerate, AppliesRandomValuesAndPrintsOnlyTheSnippet) {
  CapturedIo io;
  FakeKubectl kubectl;
  ASSERT_TRUE(runSecretGenerate({{"password", "token", "password"}}, {"experimental-app/creds"}, io.io,
                                kubectl.runner()));
  ASSERT_EQ(kubectl.calls.size(), 1u);
  // The manifest goes through standard input, so the values don't appear in the argument list.
  EXPECT_EQ(kubectl.calls[0].args, (std::vector<std::string>{"apply", "-f", "-"}));
  const std::string manifest = kubectl.calls[0].input.value_or("");
  const std::string head =
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: \"creds\"\n  namespace: \"experimental-app\"\n"
      "type: Opaque\nstringData:\n";
  ASSERT_TRUE(manifest.starts_with(head)) << manifest;
  std::istringstream lines(manifest.substr(head.size()));
  std::vector<std::string> values;
  // Expects the password line first and the token line second; whether a value has been collected
  // yet selects the prefix.
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = values.empty() ? "  \"password\": \"" : "  \"token\": \"";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    values.push_back(line.substr(prefix.size(), 43));
    // After the prefix come the 43 characters of the value and the closing quote, 44 in all, so
    // nothing else may follow on the line.
    EXPECT_EQ(line.size(), prefix.size() + 44) << line;
  }
  // The repeated password key is one entry in the manifest but two in the printed snippet.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(io.out.str(), "\nSecret experimental-app/creds applied. Jsonnet snippet:\n\n" +
                              jsonnetEnvSnippet("creds", {"password", "token", "password"}) + "\n");
  // The random values may reach kubectl alone, so both output streams are searched for them.
  for (const auto& value : values) {
    EXPECT_EQ(io.out.str().find(value), std::string::npos);
    EXPECT_EQ(io.err.str().find(value), std::string::npos);
  }
}

TEST(SecretGenerate, FailuresOfKubectlAndOfTheArgument) {
  CapturedIo io;
  FakeKubectl kubectl;
  // The runner's error is passed on with "kubectl apply: " in front, and no snippet is printed
  // because it would announce a Secret that wasn't applied.
  kubectl.answer = failf("exit status 1");
  auto status = runSecretGenerate({{"k"}}, {"experimental-app/creds"}, io.io, kubectl.runner());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "kubectl apply: exit status 1");
  EXPECT_EQ(io.out.str(), "");

  // The runner is still set to fail, so a failed status alone wouldn't show where the command
  // stopped. With the earlier call cleared, an empty list proves that the namespace was refused
  // before kubectl was run.
  kubectl.calls.clear();
  status = runSecretGenerate({{"k"}}, {"prod/creds"}, io.io, kubectl.runner());
  ASSERT_FALSE(status);
  EXPECT_TRUE(kubectl.calls.empty());
}

// The line end is removed, including repeated carriage returns, but spaces and tabs belong to the
// value: "  spaced \t\r\r\n" keeps its trailing tab. A last line without an end still counts, and
// a blank line gives an empty value. A key given twice is asked for twice, and the later answer
// wins.
TEST(SecretGrant, ReadsOneLinePerKeyAfterItsPrompt) {
  const struct {
    std::string input;
    std::vector<std::string> keys;
    SecretValues values;
  } cases[] = {
      {"abc\r\n", {"k"}, {{"k", "abc"}}},
      {"abc", {"k"}, {{"k", "abc"}}},
      {"  spaced \t\r\r\n", {"k"}, {{"k", "  spaced \t"}}},
      {"\nsecond\n", {"empty", "full"}, {{"empty", ""}, {"full", "second"}}},
      {"first\nlast\n", {"k", "k"}, {{"k", "last"}}},
  };
  for (const auto& c : cases) {
    CapturedIo io;
    io.in.str(c.input);
    StreamValueSource input(io.in);
    FakeKubectl kubectl;
    ASSERT_TRUE(runSecretGrant({c.keys}, {"experimental-app/api"}, input, io.io, kubectl.runner()))
        << c.input;
    ASSERT_EQ(kubectl.calls.size(), 1u);
    EXPECT_EQ(kubectl.calls[0].input, buildSecretManifest("experimental-app", "api", c.values));
    std::string prompts;
    for (const auto& key : c.keys) prompts += "Value for \"" + key + "\": ";
    // Prompts go to standard error, once per key in flag order, which keeps them out of the
    // command's standard output.
    EXPECT_EQ(io.err.str(), prompts);
  }
}

// The confirmation lists the keys in flag order, and comparing both streams in full proves that no
// value leaks into either.
TEST(SecretGrant, PrintsTheKeysNeverTheValues) {
  CapturedIo io;
  io.in.str("hunter2\nsecond-secret\n");
  StreamValueSource input(io.in);
  FakeKubectl kubectl;
  ASSERT_TRUE(runSecretGrant({{"api-token", "db"}}, {"experimental-x/y"}, input, io.io, kubectl.runner()));
  EXPECT_EQ(io.out.str(), "Secret experimental-x/y applied with key(s): api-token, db\n");
  EXPECT_EQ(io.err.str(), "Value for \"api-token\": Value for \"db\": ");
  EXPECT_EQ(kubectl.calls.at(0).args, (std::vector<std::string>{"apply", "-f", "-"}));
}

// Input that ends before a key's value begins applies nothing: a Secret with values nobody gave would
// look like success.
TEST(SecretGrant, RefusesInputThatEndsBeforeEveryValue) {
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"", "reading value for \"a\": unexpected EOF"},
      {"one\n", "reading value for \"b\": unexpected EOF"},
  };
  for (const auto& c : cases) {
    CapturedIo io;
    io.in.str(c.input);
    StreamValueSource input(io.in);
    FakeKubectl kubectl;
    auto status = runSecretGrant({{"a", "b"}}, {"experimental-app/api"}, input, io.io, kubectl.runner());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_TRUE(kubectl.calls.empty());
    EXPECT_EQ(io.out.str(), "");
  }
}

// A stream whose reads fail.
class BrokenBuffer : public std::streambuf {
 protected:
  // std::istream catches an exception thrown by its buffer and sets badbit, so with the default
  // exception mask the reader sees a failed stream rather than an exception. That separates a read
  // error from the end of input.
  int_type underflow() override { throw std::ios_base::failure("device gone"); }
};

TEST(SecretGrant, ReadErrorsAndBadArgumentsApplyNothing) {
  CapturedIo io;
  BrokenBuffer broken;
  std::istream brokenStream(&broken);
  StreamValueSource unreadable(brokenStream);
  FakeKubectl kubectl;
  auto status = runSecretGrant({{"k"}}, {"experimental-app/api"}, unreadable, io.io, kubectl.runner());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "reading value for \"k\": read error");

  io.in.str("value\n");
  StreamValueSource input(io.in);
  status = runSecretGrant({{"k"}}, {"experimental-/api"}, input, io.io, kubectl.runner());
  ASSERT_FALSE(status);
  // The position is still at the start, so the command checked the namespace before asking for a
  // secret it couldn't use.
  EXPECT_EQ(io.in.tellg(), 0) << "no value is read for a refused namespace";
  EXPECT_TRUE(kubectl.calls.empty());
}

}  // namespace
}  // namespace korva::cluster
