/*
 * Checks the step that turns a plain I/O failure into a coded `TessaronError`.
 * `os_error::Kind::from` sorts raw errno values into a few kinds, and `maybe_convert_error` walks
 * an error and its causes until it meets an I/O failure it recognises. A converted error keeps the
 * incoming one in its `cause` field, while an unrecognised one comes back as the same failure
 * object. The later tests pin the final texts, in which the operation label and path added by
 * `annotate` must survive.
 */
#include "tessaron_error/maybe_convert_error.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"

namespace tessaron_error {
namespace {

TEST(OsErrorKindTest, Classification) {
  struct Case {
    int raw;
    os_error::Kind::Value kind;
  };
  // Several errno values share one kind, as EACCES and EPERM do. The values 0 and -1 name no error
  // and must fall to `Unknown` instead of being taken for a disk failure.
  const Case cases[] = {
      {EACCES, os_error::Kind::Permission}, {EPERM, os_error::Kind::Permission},
      {ENOSPC, os_error::Kind::DiskFull},   {EDQUOT, os_error::Kind::DiskFull},
      // On this platform 32 is a broken pipe and 112 a host that is down:
      // neither says anything about permissions or disk space.
      {32, os_error::Kind::Unknown},        {112, os_error::Kind::Unknown},
      {EIO, os_error::Kind::DiskFailed},    {EROFS, os_error::Kind::DiskFailed},
      {EUCLEAN, os_error::Kind::DiskFailed}, {ENXIO, os_error::Kind::DiskFailed},
      {ENOMEDIUM, os_error::Kind::DiskFailed}, {EREMOTEIO, os_error::Kind::DiskFailed},
      // A path's own trouble, or the engine's: no fault of the disk.
      {ENOENT, os_error::Kind::Unknown},    {EISDIR, os_error::Kind::Unknown},
      {ENOTDIR, os_error::Kind::Unknown},   {EEXIST, os_error::Kind::Unknown},
      {EMFILE, os_error::Kind::Unknown},    {EBUSY, os_error::Kind::Unknown},
      {0, os_error::Kind::Unknown},         {-1, os_error::Kind::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_error::Kind::from(c.raw), c.kind) << c.raw;
  }
}

TEST(MaybeConvertErrorTest, ConvertsTheFirstRecognisedIoFailure) {
  const Error enoent = io_error(ENOENT);
  struct Case {
    const char* what;
    Error input;
    std::optional<int> code;  // none: returned unchanged
  };
  // Expected codes: 2064 for permission, 2081 for not found, 2080 for a full disk, 2021 for a
  // failed disk. Custom failures have no raw code, so "gone" gets its 2081 from its kind. In
  // "permission over disk full" the walk goes from the annotation to the PermissionDenied failure
  // and stops there with 2064, never reaching ENOSPC; in "unrecognised over permission" it passes
  // the `Other` failure and finds EACCES behind it.
  const std::vector<Case> cases = {
      {"EACCES", io_error(EACCES), 2064},
      {"EPERM", io_error(EPERM), 2064},
      {"ENOENT", io_error(ENOENT), 2081},
      {"ENOSPC", io_error(ENOSPC), 2080},
      {"EDQUOT", io_error(EDQUOT), 2080},
      {"broken pipe (32)", io_error(EPIPE), std::nullopt},
      {"host is down (112)", io_error(EHOSTDOWN), std::nullopt},
      {"EIO", io_error(EIO), 2021},
      {"EROFS", io_error(EROFS), 2021},
      {"EISDIR", io_error(EISDIR), std::nullopt},
      {"annotated EIO", annotate(io_error(EIO), "op:1", "/p"), 2021},
      {"foreign over EIO (SQLite's I/O error)", Error(ForeignFailure("x", "y", "z", io_error(EIO))), 2021},
      {"kind holding EIO", Error(TessaronError::DiskPreparationFailed(io_error(EIO))), std::nullopt},
      {"custom not found", Error(IoFailure(IoFailure::Kind::NotFound, "gone")), 2081},
      {"custom other", Error(IoFailure(IoFailure::Kind::Other, "odd")), std::nullopt},
      {"kind without cause", Error(TessaronError::BuildNotFound("b")), std::nullopt},
      // A kind's error fields are not its cause: nothing to find behind it.
      {"kind holding not-found", Error(TessaronError::ManifestGetFailed(enoent)), std::nullopt},
      {"foreign over ENOSPC", Error(ForeignFailure("x", "y", "z", io_error(ENOSPC))), 2080},
      {"annotated EACCES", annotate(io_error(EACCES), "op:1", "/p"), 2064},
      {"doubly annotated ENOSPC", annotate(annotate(io_error(ENOSPC), "op:1", "/p"), "op:2", "/q"), 2080},
      // Nearest match wins.
      {"permission over disk full",
       annotate(Error(IoFailure(IoFailure::Kind::PermissionDenied, "denied", io_error(ENOSPC))), "op:1", "/p"),
       2064},
      {"unrecognised over permission",
       Error(IoFailure(IoFailure::Kind::Other, "wrapped", io_error(EACCES))), 2064},
      {"not found over disk full", Error(IoFailure(IoFailure::Kind::NotFound, "gone", io_error(ENOSPC))), 2081},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, since the checks below share the same lines for
    // each case.
    SCOPED_TRACE(c.what);
    const Error result = maybe_convert_error(c.input);
    if (!c.code) {
      // Comparing addresses is stricter than comparing texts: an error rebuilt with equal wording
      // would fail here.
      EXPECT_EQ(&result.failure(), &c.input.failure()) << "changed: " << result.display();
      continue;
    }
    EXPECT_EQ(code(result), *c.code);
    const auto* kind = result.as<TessaronError>();
    // An ASSERT, because the next step dereferences `kind`; a failure ends the whole test and
    // leaves the remaining cases unchecked.
    ASSERT_NE(kind, nullptr);
    // The cause field holds the whole error that came in.
    const Error* cause = kind->field<Error>("cause");
    ASSERT_NE(cause, nullptr);
    // For an annotated input this is the outer annotation, not the I/O failure that was matched
    // deeper down.
    EXPECT_EQ(&cause->failure(), &c.input.failure());
  }
}

TEST(MaybeConvertErrorTest, AnnotatedNotFoundBecomesFileNotFound) {
  set_backtrace_capture(false);
  const Error annotated = annotate(io_error(ENOENT), "tessaron::util::json_utils:27", "/data/app/application_info.json");
  const Error converted = maybe_convert_error(annotated);
  EXPECT_EQ(code(converted), 2081);
  EXPECT_EQ(converted.display(),
            "File not found. cause=[tessaron::util::json_utils:27] /data/app/application_info.json: "
            "No such file or directory (os error 2)");
  const Error* cause = converted.as<TessaronError>()->field<Error>("cause");
  ASSERT_NE(cause, nullptr);
  // The direct cause is the annotation, which is how the label and path get into the display text
  // above.
  EXPECT_NE(cause->as<TextContext>(), nullptr);
  EXPECT_EQ(&cause->failure(), &annotated.failure());
}

// Regression: an I/O error of a disk that failed (EIO on a rename, a write,
// a flush) reached the host as 9001 "Unknown error", and only the log named
// the file. It is a disk failure now, and its text names the file.
TEST(MaybeConvertErrorTest, AFailedDiskNamesTheFile) {
  set_backtrace_capture(false);
  const struct Case {
    int os_error;
    const char* says;
  } cases[] = {
      {EIO, "Input/output error (os error 5)"},
      {EROFS, "Read-only file system (os error 30)"},
      {EUCLEAN, "Structure needs cleaning (os error 117)"},
      {ENOMEDIUM, "No medium found (os error 123)"},
  };
  // The text is built from three layers: the kind's "Disk not usable. cause=", the annotation's
  // label and path, then the OS text. For EIO it ends in "MANIFEST: Input/output error (os error
  // 5)".
  for (const Case& c : cases) {
    EXPECT_EQ(maybe_convert_error(annotate(io_error(c.os_error), "tessaron::util::json_utils:62", "/g/Game/MANIFEST"))
                  .display(),
              std::string("Disk not usable. cause=[tessaron::util::json_utils:62] /g/Game/MANIFEST: ") + c.says);
  }
}

TEST(MaybeConvertErrorTest, DiskFullMessage) {
  set_backtrace_capture(false);
  // Without an annotation the OS text follows "cause=" directly and no path is named.
  EXPECT_EQ(maybe_convert_error(io_error(ENOSPC)).display(),
            "Disk is full. cause=No space left on device (os error 28)");
}

}  // namespace
}  // namespace tessaron_error
