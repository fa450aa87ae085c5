// The shared records of the file-system service: how errors become
// `IOError` values, and the exact JSON of the records the clients read.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "apis/fs_api.hpp"
#include "util/json.hpp"

namespace trovand::apis {
namespace {

// Each case checks that the innermost I/O cause picks the error type and its text starts the
// message, while the outermost context text follows the comma.
TEST(IOErrorMapping, InnermostIoCauseGivesTheVariantAndTheMessage) {
  struct Case {
    Error error;
    std::string json;
  };
  const std::vector<Case> cases = {
      // Without context the cause's text is repeated after the comma.
      {Error::os(ENOENT),
       R"j({"type":"FileNotFound","message":"No such file or directory (os error 2), No such file or directory (os error 2)"})j"},
      {Error::os(EACCES).context("path: /srv/a.txt"),
       R"j({"type":"PermissionDenied","message":"Permission denied (os error 13), path: /srv/a.txt"})j"},
      {Error::os(EPERM).context("path: /p"),
       R"j({"type":"PermissionDenied","message":"Operation not permitted (os error 1), path: /p"})j"},
      {Error::os(EEXIST).context("path: /e"),
       R"j({"type":"FileAlreadyExists","message":"File exists (os error 17), path: /e"})j"},
      {Error::os(ENOTDIR).context("path: /f"),
       R"j({"type":"Other","message":"Not a directory (os error 20), path: /f"})j"},
      {Error::os(EINVAL).context("path: /f"),
       R"j({"type":"Other","message":"Invalid argument (os error 22), path: /f"})j"},
      // Kind-only errors map like OS errors.
      {Error::io(IoKind::NotFound, "entity not found").context("copy from /a to /b, open_mode: Existing"),
       R"({"type":"FileNotFound","message":"entity not found, copy from /a to /b, open_mode: Existing"})"},
      {Error::io(IoKind::AlreadyExists, "entity already exists"),
       R"({"type":"FileAlreadyExists","message":"entity already exists, entity already exists"})"},
      // With several contexts, the innermost cause and the outermost text.
      {Error::os(ENOENT).context("inner").context("outer"),
       R"j({"type":"FileNotFound","message":"No such file or directory (os error 2), outer"})j"},
  };
  for (const auto& c : cases) {
    // from_error returns something only when an I/O cause is found.
    auto mapped = IOError::from_error(c.error);
    ASSERT_TRUE(mapped) << c.error.full_text();
    EXPECT_EQ(json::to_json(*mapped), c.json);
  }
}

TEST(IOErrorMapping, OtherErrorsFailTheCall) {
  // A plain message error with no I/O cause maps to nothing.
  EXPECT_FALSE(IOError::from_error(Error("Protocol paths must be absolute: a")));
  // An I/O error that is only an outer layer does not count.
  EXPECT_FALSE(IOError::from_error(Error("decoding failed").context("path: /x")));

  // An error that is not an I/O error is passed through as a failure of the call itself, not
  // encoded as a failure record.
  auto passed = to_rpc_result(Result<Unit>(Error("internal").context("path: /x")));
  ASSERT_FALSE(passed);
  // The full text puts the outer context first, then a blank line, "Caused by:" and the indented
  // cause.
  EXPECT_EQ(passed.error().full_text(), "path: /x\n\nCaused by:\n    internal");

  // An I/O error becomes a successful result holding a failure record.
  auto mapped = to_rpc_result(Result<bool>(Error::os(ENOENT).context("path: /x")));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(
      json::to_json(*mapped),
      R"j({"type":"failure","error":{"type":"FileNotFound","message":"No such file or directory (os error 2), path: /x"}})j");
  // A Unit value is written as an empty object.
  EXPECT_EQ(json::to_json(*to_rpc_result(Result<Unit>(Unit{}))), R"({"type":"success","value":{}})");
}

TEST(RecordJson, FieldsInTheirOrder) {
  // A fresh digest finished without any input supplies a fixed hash to encode.
  util::Sha1 sha1;
  const HashText empty_hash = hash_text(sha1.finish());
  EXPECT_EQ(
      json::to_json(IOError{IOError::FileHashMismatch{"File changed on disk", empty_hash}}),
      R"({"type":"FileHashMismatch","message":"File changed on disk","actualHash":"2jmj7l5rSw0yVb/vlWAYkK/YBwk="})");

  FileAttributes all;
  all.is_directory = all.is_special = all.is_symlink = all.is_readonly = all.is_hidden = true;
  // Length is the largest 64-bit unsigned value. The output must show every digit, so the number
  // is written as an exact integer.
  all.length = 18446744073709551615u;
  all.last_modified = 1;
  EXPECT_EQ(json::to_json(all),
            R"({"isDirectory":true,"isSpecial":true,"isSymlink":true,"isReadonly":true,"isHidden":true,)"
            R"("caseSensitivity":true,"length":18446744073709551615,"lastModified":1})");

  // The default attributes still write caseSensitivity, length and lastModified, since only the
  // false flags are left out.
  FileInfo info{"d", true, FileAttributes{}, empty_hash};
  EXPECT_EQ(json::to_json(info),
            R"({"name":"d","isDirectory":true,"attributes":{"caseSensitivity":true,"length":0,"lastModified":0},)"
            R"("contentSha1":"2jmj7l5rSw0yVb/vlWAYkK/YBwk="})");
  // Empty optionals and a false isDirectory are all left out, leaving only the name.
  EXPECT_EQ(json::to_json(FileInfo{"f", false, std::nullopt, std::nullopt}), R"({"name":"f"})");
}

TEST(RecordJson, OpenModeIsABareStringOrASingleKeyObject) {
  const std::vector<std::pair<std::string, OpenMode>> accepted = {
      {R"("Create")", OpenMode::Create}, {R"("Existing")", OpenMode::Existing}, {R"({"New":null})", OpenMode::New}};
  for (const auto& [text, mode] : accepted) {
    auto decoded = json::from_text<OpenMode>(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, mode) << text;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"("create")", "unknown variant `create`, expected one of `Create`, `Existing`, `New` at line 1 column 8"},
      {"null", "invalid type: null, expected string or map at line 1 column 4"},
  };
  for (const auto& [text, message] : refused) {
    auto decoded = json::from_text<OpenMode>(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), message);
  }
  // Encoding writes the bare-string form.
  EXPECT_EQ(json::to_json(OpenMode::Existing), R"("Existing")");
}

}  // namespace
}  // namespace trovand::apis
