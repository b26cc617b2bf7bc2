/*
 * Checks the parsers that turn text into media types and extension entries. parseMediaType splits
 * a type into essence and parameters, and storedMediaType gives the form kept for answers, which
 * the expected entries of parseGlobsLine and parseMimeTypesLine also show. The tests are tables of
 * input and result, and unusable input yields an empty optional or an empty vector. No test reads
 * a file or depends on another.
 */
#include "files/media_type_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "files/media_type_parse.h"

namespace {
// White space is accepted around the semicolon but not around "=" or at the end of a type without
// parameters. Within quotes a semicolon is plain data and a backslash escapes the next character,
// so a="bad\" never reaches its closing quote. Parameter names are compared without regard to
// case, which makes "a=b; A=c" a duplicate.
TEST(MediaTypeParse, AcceptsOnlyWellFormedTypes) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"text/plain", true},
           {"application/vnd.ms-fontobject", true},
           {"image/svg+xml", true},
           {"text/plain; charset=utf-8", true},
           {"text/plain;charset=utf-8", true},
           {"text/plain ;\tcharset=utf-8; format=flowed", true},
           {"text/plain; title=\"a \\\"b\\\" c; d\"", true},
           {"text/plain;", true},  // empty parameters are allowed
           {"text/plain; ; a=b", true},
           {"", false},
           {"text", false},
           {"text/", false},
           {"/plain", false},
           {"text /plain", false},
           {"text/plain/x", false},
           {"text/plain ", false},
           {"text/pl ain", false},
           {"te(t/plain", false},
           {"__NOGLOBS__", false},
           {"text/plain; charset", false},
           {"text/plain; charset=", false},
           {"text/plain; charset = utf-8", false},
           {"text/plain; charset=utf 8", false},
           {"text/plain; a=\"unterminated", false},
           {"text/plain; a=\"bad\\\"", false},
           {"text/plain; a=\"ctl\x01\"", false},
           {"text/plain; a=b; A=c", false},  // a parameter named twice
       }) {
    EXPECT_EQ(parseMediaType(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(MediaTypeParse, LowerCasesEssenceAndNamesAndUnquotesValues) {
  // After C++ unescaping the last value reads "a\\b" in quotes, and removing the quoting leaves
  // a\b. The essence and the parameter names become lower case, but the value UTF-8 keeps its
  // case.
  std::optional<MediaType> type = parseMediaType("Text/HTML; Charset=\"UTF-8\"; q=\"a\\\\b\"");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->essence, "text/html");
  using Parameters = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(type->parameters, (Parameters{{"charset", "UTF-8"}, {"q", "a\\b"}}));
}

TEST(MediaTypeParse, StoredFormAddsUtf8ToTextWithoutCharset) {
  struct Case {
    const char* text;
    std::optional<std::string> stored;
  };
  // Where the charset is added, the essence is also lower-cased and other parameters are gone:
  // "text/plain; format=flowed" becomes "text/plain; charset=utf-8". A type that already has a
  // charset, or does not begin with "text/", comes back letter for letter.
  for (const Case& c : std::vector<Case>{
           {"text/plain", "text/plain; charset=utf-8"},
           {"text/X-Kickstart", "text/x-kickstart; charset=utf-8"},
           {"text/plain; format=flowed", "text/plain; charset=utf-8"},
           {"text/plain; CHARSET=latin1", "text/plain; CHARSET=latin1"},
           {"application/X-Gzip", "application/X-Gzip"},
           {"TEXT/plain", "TEXT/plain"},  // only a lower-case "text/" prefix gets the charset
           {"text/", std::nullopt},
           {"not a type", std::nullopt},
       }) {
    EXPECT_EQ(storedMediaType(c.text), c.stored) << c.text;
  }
}

TEST(GlobsLine, AddsPlainExtensionGlobs) {
  struct Case {
    const char* line;
    // Empty when the line must give no entry; mediaType is then not compared.
    std::optional<std::string> extension;
    std::string mediaType;
  };
  // A line is weight, type and glob separated by colons, and further fields such as "cs" are
  // ignored. Only "*." followed by literal text counts, so "*.tar.gz" gives ".tar.gz" while
  // "*.[ch]" and "*.*" give nothing. The extension keeps its letter case.
  for (const Case& c : std::vector<Case>{
           {"50:application/x-raw-disk-image:*.img", ".img", "application/x-raw-disk-image"},
           {"50:text/plain:*.ks:cs", ".ks", "text/plain; charset=utf-8"},
           {"10:image/x-Foo:*.Foo", ".Foo", "image/x-Foo"},
           {"x:a/b:*.c", ".c", "a/b"},  // the weight plays no part
           {"50:a/b:*.tar.gz", ".tar.gz", "a/b"},
           {"#50:a/b:*.c", std::nullopt, ""},
           {":a/b:*.c", std::nullopt, ""},
           {"50:a/b", std::nullopt, ""},
           {"", std::nullopt, ""},
           {"50:a/b:*.", std::nullopt, ""},
           {"50:a/b:.c", std::nullopt, ""},
           {"50:a/b:README", std::nullopt, ""},
           {"50:a/b:*.[ch]", std::nullopt, ""},
           {"50:a/b:*.c?", std::nullopt, ""},
           {"50:a/b:*.*", std::nullopt, ""},
           {"50:__NOGLOBS__:*.c", std::nullopt, ""},
           {"50:a b:*.c", std::nullopt, ""},
       }) {
    std::optional<MediaTypeEntry> entry = parseGlobsLine(c.line);
    // Has to be an assertion that stops the test, because the lines below dereference both
    // optionals.
    ASSERT_EQ(entry.has_value(), c.extension.has_value()) << c.line;
    if (!entry) continue;
    EXPECT_EQ(entry->extension, *c.extension) << c.line;
    EXPECT_EQ(entry->mediaType, c.mediaType) << c.line;
  }
}

TEST(MimeTypesLine, GivesEveryExtensionBeforeAComment) {
  struct Case {
    const char* line;
    std::vector<std::string> extensions;
    std::string mediaType;
  };
  // Fields are separated by blanks and tabs, and a trailing carriage return is dropped. "ks" and
  // "KS" stay two entries; merging letter cases is not done at this stage. A type without
  // extensions gives no entries.
  for (const Case& c : std::vector<Case>{
           {"text/html html htm", {".html", ".htm"}, "text/html; charset=utf-8"},
           {"  application/x-ks \t ks\tKS  \r", {".ks", ".KS"}, "application/x-ks"},
           {"a/b c #d e", {".c"}, "a/b"},
           {"a/b c#d e", {".c#d", ".e"}, "a/b"},  // only a field that begins with "#"
           {"a/b #c", {}, ""},
           {"# a/b c", {}, ""},
           {"#a/b c", {}, ""},
           {"a/b", {}, ""},
           {"", {}, ""},
           {"   ", {}, ""},
           {"a/b/c d", {}, ""},
       }) {
    std::vector<MediaTypeEntry> entries = parseMimeTypesLine(c.line);
    // Stops on a length mismatch, since the loop indexes both vectors with the same i.
    ASSERT_EQ(entries.size(), c.extensions.size()) << c.line;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].extension, c.extensions[i]) << c.line;
      EXPECT_EQ(entries[i].mediaType, c.mediaType) << c.line;
    }
  }
}
}  // namespace
