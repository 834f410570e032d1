/*
 * Fixes the wording, the numbering and the payloads of Error, which callers and other tests
 * compare literally. One table covers the kinds other than Io, further tests cover the numbers and
 * the I/O errors, and the last reads payloads back. Kinds with no payload are given as bare
 * enumerators, the others through their factory functions.
 */
#include "engine/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrin::error {
namespace {

// Some texts leave their payload out: the parser's detail and the refused schema do not appear in
// the message, so the rows expect the bare sentence.
TEST(ErrorText, EveryKindShowsItsFixedText) {
  struct Case {
    Error error;
    std::string text;
  };
  // Rows follow the kinds' numbers from 1, with Io (0) left out: the third row is ManifestSchema,
  // the 24th ReadOnly. The node id of -42 shows that the number is signed.
  const Case cases[] = {
      {Error::manifest_json("expected value at line 1 column 1"), "invalid manifest JSON"},
      {Error::index({1, "no such table: nodes"}), "index operation failed: no such table: nodes"},
      {Error::manifest_schema("kestrin/2"), "unsupported manifest schema"},
      {Error::manifest_field("codec.level"), "invalid manifest field: codec.level"},
      {Error::TooLarge, "manifest exceeds 1 MiB"},
      {Error::secret_field("/crypto/password"), "secret field refused at /crypto/password"},
      {Error::index_schema_newer(9, 6), "index schema 9 is newer than supported schema 6"},
      {Error::name_collision(-42), "name collides with node -42"},
      {Error::invalid_index("vault id mismatch"), "invalid index: vault id mismatch"},
      {Error::NameLimits, "name exceeds normalization limits"},
      {Error::ParentComponent, "parent path components are refused"},
      {Error::InvalidPath, "invalid path encoding or target"},
      {Error::object_missing(std::string(64, 'a')),
       "object " + std::string(64, 'a') + " is missing"},
      {Error::damaged("marker checksum mismatch"),
       "object or marker is damaged: marker checksum mismatch"},
      {Error::KeyMismatch, "name key does not match this vault"},
      {Error::KeyNotFound, "name key not found"},
      {Error::KeyBackupFailed, "key backup could not be written and verified"},
      {Error::Frozen, "vault is frozen; eviction refused"},
      {Error::SourceChanged, "source changed during capture"},
      {Error::not_restorable("delta chain is longer than allowed"),
       "revision cannot be restored: delta chain is longer than allowed"},
      {Error::TargetExists, "restore target already exists"},
      {Error::PublishRefused, "publishing into the target folder was refused"},
      {Error::Busy, "the vault is in use by another process"},
      {Error::ReadOnly, "the vault is open read-only"},
      {Error::InvalidSettings, "invalid settings"},
      {Error::InjectedCrash, "injected crash"},
      {Error::StillProtected, "the folder is still protected: stop protecting it first"},
  };
  // EXPECT lets the loop go on, so one run shows all wrong texts.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// A few kinds are pinned along the list, so a kind inserted or removed before one of them shifts
// its number and fails here. The last check also fails when a kind is added after StillProtected
// and counted.
TEST(ErrorText, KindsKeepTheirDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(Error::Io), 0);
  EXPECT_EQ(static_cast<int>(Error::ManifestSchema), 3);
  EXPECT_EQ(static_cast<int>(Error::IndexSchemaNewer), 7);
  EXPECT_EQ(static_cast<int>(Error::Damaged), 14);
  EXPECT_EQ(static_cast<int>(Error::NotRestorable), 20);
  EXPECT_EQ(static_cast<int>(Error::ReadOnly), 24);
  EXPECT_EQ(static_cast<int>(Error::StillProtected), Error::kKindCount - 1);
}

TEST(ErrorText, IoErrorShowsTheSystemDescription) {
  // The description is the system's own wording for ENOENT, followed by its number, 2.
  Error e = Error::io_errno(ENOENT);
  EXPECT_EQ(e.kind(), Error::Io);
  EXPECT_EQ(e.message(), "filesystem operation failed: No such file or directory (os error 2)");
  // Must be an ASSERT, as the next line follows the pointer.
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->kind, base::IoKind::NotFound);
}

// An error made from a kind and a text has no system number, so the "(os error N)" part is
// missing.
TEST(ErrorText, IoErrorWithOnlyAKindAndTextShowsTheTextAlone) {
  Error e =
      Error::io(base::IoError::custom(base::IoKind::WriteZero, "failed to write whole buffer"));
  EXPECT_EQ(e.message(), "filesystem operation failed: failed to write whole buffer");
}

// The two numbers come back in the order given: 9 is the version found, 6 the one supported. The
// refused schema stays readable through `text` although the message omits it.
TEST(ErrorText, PayloadsAreReadable) {
  Error e = Error::index_schema_newer(9, 6);
  EXPECT_EQ(e.first(), 9);
  EXPECT_EQ(e.second(), 6);
  EXPECT_EQ(Error::damaged("x").reason(), "x");
  EXPECT_EQ(Error::manifest_schema("kestrin/2").text(), "kestrin/2");
}

}  // namespace
}  // namespace kestrin::error
