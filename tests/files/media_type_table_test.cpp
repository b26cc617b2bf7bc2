/*
 * Checks how the lookup table is assembled from built-in entries and host files, and how lookups
 * treat letter case. buildMediaTypeTable takes globs files and mime.types files; the latter count
 * only if no globs file opens. The two kinds also rank differently: globs entries give way to
 * built-ins and to earlier lines, whereas mime.types entries replace both. The fixture writes the
 * files, readFileLines is tested for its limits and failures, and mediaTypeOf is called from
 * several threads at once.
 */
#include "files/media_type_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/file_lines.h"
#include "files/media_types.h"
#include "support/temp_tree.h"

namespace {
constexpr const char* kHtml = "text/html; charset=utf-8";

// A temporary directory of fixture files, removed afterwards.
class MediaFiles : public testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    return tree_.file(name, content);
  }
  // Returns a path without creating anything there, for files that must fail to open.
  std::string missing(const std::string& name) const { return tree_.path(name); }
  std::string subdirectory(const std::string& name) const { return tree_.dir(name); }

  TempTree tree_;
};

// Without host files the built-in entries answer, in any letter case. The table's rows are
// data, not behaviour: one entry stands for them all.
TEST(MediaTypeTable, BuiltInEntriesInAnyLetterCase) {
  // With both file lists empty, only built-in entries can answer.
  MediaTypeTable table = buildMediaTypeTable({}, {});
  for (const char* extension : {".html", ".HTML", ".Html", ".hTmL"})
    EXPECT_EQ(table.lookup(extension), kHtml) << extension;
  // Not an extension, or one the table does not know.
  for (const char* key : {"", ".", "html", ".html.", ".htmlx", ".img", ".ks"})
    EXPECT_EQ(table.lookup(key), std::nullopt) << key;
}

TEST_F(MediaFiles, GlobsEntriesAddToBuiltInsAndEarlierLinesWin) {
  std::string globs = file("globs2",
                           "# shared MIME database\n"
                           "50:text/x-other-html:*.html\n"  // built in
                           "50:application/x-raw-disk-image:*.img\n"
                           "40:text/plain:*.img\n"  // earlier line wins
                           "50:text/plain:*.ks:cs\n"
                           "50:application/x-foo:*.fo?\n"  // wildcard
                           "50:application/x-foo:*.[ch]\n"
                           "50:application/x-foo:Makefile\n"
                           "short:line\n"
                           "50:not-a-type:*.bad\n"
                           "50:application/x-bad:*.bad\n"  // ignored lines do not count
                           "50:application/x-upper:*.UP\r\n");
  // These types must never appear: a globs file opens, so this file is not consulted, although it
  // names the same extensions.
  std::string mimeTypes = file("mime.types", "application/x-never img ks up\n");
  // The first path does not open, so the search goes on to the second.
  MediaTypeTable table = buildMediaTypeTable({missing("nowhere"), globs}, {mimeTypes});

  EXPECT_EQ(table.lookup(".html"), kHtml);
  EXPECT_EQ(table.lookup(".img"), "application/x-raw-disk-image");
  EXPECT_EQ(table.lookup(".ks"), "text/plain; charset=utf-8");
  // The file names only ".ks"; a key in another letter case is found through its lower-case form.
  EXPECT_EQ(table.lookup(".KS"), "text/plain; charset=utf-8");
  EXPECT_EQ(table.lookup(".foo"), std::nullopt);
  EXPECT_EQ(table.lookup(".fo?"), std::nullopt);
  EXPECT_EQ(table.lookup(".c"), std::nullopt);
  // The line with "not-a-type" is rejected before it can claim the extension, so the next line for
  // .bad is the first that counts.
  EXPECT_EQ(table.lookup(".bad"), "application/x-bad");
  EXPECT_EQ(table.lookup(".UP"), "application/x-upper");
  // An entry written as ".UP" also answers for its lower-case form, and the carriage return at the
  // end of its line is not part of the extension.
  EXPECT_EQ(table.lookup(".up"), "application/x-upper");
}

TEST_F(MediaFiles, OnlyTheFirstGlobsFileThatOpensIsRead) {
  std::string first = file("first", "50:application/x-first:*.one\n");
  std::string second = file("second", "50:application/x-second:*.two\n");
  std::string mimeTypes = file("mime.types", "application/x-mime three\n");
  MediaTypeTable table = buildMediaTypeTable({first, second}, {mimeTypes});
  EXPECT_EQ(table.lookup(".one"), "application/x-first");
  EXPECT_EQ(table.lookup(".two"), std::nullopt);
  EXPECT_EQ(table.lookup(".three"), std::nullopt);

  // An empty globs file opens, so it still shuts out the mime.types files.
  table = buildMediaTypeTable({file("empty", "")}, {mimeTypes});
  EXPECT_EQ(table.lookup(".three"), std::nullopt);
}

TEST_F(MediaFiles, MimeTypesFilesOverrideBuiltInsAndEachOther) {
  std::string first = file("first",
                           "# comment line\n"
                           "text/html html\n"
                           "application/x-first img ks # iso not-an-extension\n"
                           "application/x-lone\n"
                           "bad/type/x dat\n");
  std::string second = file("second",
                            "image/x-Second KS\n"
                            "text/X-Kickstart\tcfg\n");
  MediaTypeTable table = buildMediaTypeTable({missing("globs2")}, {first, missing("x"), second});

  // This file's text/html gets the charset when stored, so the result equals the built-in type.
  EXPECT_EQ(table.lookup(".html"), kHtml);
  EXPECT_EQ(table.lookup(".img"), "application/x-first");
  // Everything after the "#" field is a comment, so "iso" adds no extension.
  EXPECT_EQ(table.lookup(".iso"), std::nullopt);
  EXPECT_EQ(table.lookup(".not-an-extension"), std::nullopt);
  EXPECT_EQ(table.lookup(".dat"), std::nullopt);
  EXPECT_EQ(table.lookup(".cfg"), "text/x-kickstart; charset=utf-8");
  // ".KS" of the later file replaces the lower-case entry of ".ks" too.
  EXPECT_EQ(table.lookup(".KS"), "image/x-Second");
  // Traces the two steps of a lookup. ".Ks" has no exact entry, so its lower-case form decides,
  // and there the later "KS" line has replaced the earlier one. ".ks" has an exact entry from the
  // first file and keeps it.
  EXPECT_EQ(table.lookup(".Ks"), "image/x-Second");
  EXPECT_EQ(table.lookup(".ks"), "application/x-first");
}

TEST_F(MediaFiles, MimeTypesCanReplaceABuiltInType) {
  std::string mimeTypes = file("mime.types", "application/xhtml+xml html\n");
  MediaTypeTable table = buildMediaTypeTable({}, {mimeTypes});
  EXPECT_EQ(table.lookup(".html"), "application/xhtml+xml");
  EXPECT_EQ(table.lookup(".HTML"), "application/xhtml+xml");
  // Only the extension named in the file changes; its sibling keeps the built-in type.
  EXPECT_EQ(table.lookup(".htm"), kHtml);
}

TEST_F(MediaFiles, FileFailingMidReadKeepsEarlierEntries) {
  // One byte over the limit makes readFileLines fail in the middle of the file.
  std::string longLine(kMaxLineLength + 1, 'x');
  std::string globs =
      file("globs2", "50:application/x-before:*.before\n" + longLine + "\n50:a/b:*.after\n");
  MediaTypeTable table = buildMediaTypeTable({globs}, {});
  EXPECT_EQ(table.lookup(".before"), "application/x-before");
  // Reading stops at the failure, so the valid line after the long one is never seen, while
  // entries added before it remain.
  EXPECT_EQ(table.lookup(".after"), std::nullopt);

  std::string mimeTypes =
      file("mime.types", "application/x-before before\n" + longLine + "\na/b after\n");
  std::string later = file("later", "application/x-later later\n");
  // A directory opens but every read fails: nothing from it, and the next file still counts.
  table = buildMediaTypeTable({}, {mimeTypes, subdirectory("dir"), later});
  EXPECT_EQ(table.lookup(".before"), "application/x-before");
  EXPECT_EQ(table.lookup(".after"), std::nullopt);
  EXPECT_EQ(table.lookup(".later"), "application/x-later");
}

TEST_F(MediaFiles, ReadFileLinesSplitsAndBounds) {
  // Collects the lines as owned strings, and copies out the result only when the caller passes a
  // pointer.
  auto linesOf = [](const std::string& path, FileLinesResult* result = nullptr) {
    std::vector<std::string> lines;
    FileLinesResult r = readFileLines(path, [&](std::string_view l) { lines.emplace_back(l); });
    if (result) *result = r;
    return lines;
  };
  using Lines = std::vector<std::string>;

  FileLinesResult result;
  // A carriage return is removed before a line feed and also at the end of the file, and the blank
  // line is reported as an empty string.
  EXPECT_EQ(linesOf(file("a", "one\r\ntwo\n\nthree\r"), &result),
            (Lines{"one", "two", "", "three"}));
  EXPECT_TRUE(result.opened);
  EXPECT_FALSE(result.failure);
  // An empty file gives no lines at all, not one empty line.
  EXPECT_EQ(linesOf(file("b", "")), Lines{});

  EXPECT_EQ(linesOf(missing("none"), &result), Lines{});
  EXPECT_FALSE(result.opened);

  // A line of exactly the limit passes, with or without a line feed; one byte more fails.
  std::string atLimit(kMaxLineLength, 'y');
  EXPECT_EQ(linesOf(file("c", "a\n" + atLimit + "\nb")), (Lines{"a", atLimit, "b"}));
  EXPECT_EQ(linesOf(file("d", atLimit)), Lines{atLimit});
  // The line "a" has already been passed on when the long one fails, so callers must expect lines
  // before a failure. Neither the long line nor "b" is reported.
  EXPECT_EQ(linesOf(file("e", "a\n" + atLimit + "y\nb\n"), &result), Lines{"a"});
  EXPECT_TRUE(result.failure);
  EXPECT_EQ(linesOf(file("f", "a\n" + atLimit + "y"), &result), Lines{"a"});
  EXPECT_TRUE(result.failure);

  EXPECT_EQ(linesOf(subdirectory("g"), &result), Lines{});
  // Opening a directory for reading succeeds on Linux and only the read fails, so opened and
  // failure are both set.
  EXPECT_TRUE(result.opened);
  EXPECT_EQ(result.failure.text(), "read " + tree_.path("g") + ": is a directory");
}

TEST(MediaTypeOf, BuildsOnceAcrossConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements never move and each thread writes only its
  // own.
  std::vector<std::optional<std::string>> found(8);
  for (size_t i = 0; i < found.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. Even indexes
    // ask for ".html", odd ones for ".HTML".
    threads.emplace_back([&found, i] { found[i] = mediaTypeOf(i % 2 ? ".HTML" : ".html"); });
  }
  // Joining first makes the threads' writes visible and complete before the results are read.
  for (std::thread& t : threads) t.join();
  for (const auto& type : found) EXPECT_EQ(type, kHtml);
  EXPECT_EQ(mediaTypeOf(""), std::nullopt);
}
}  // namespace
