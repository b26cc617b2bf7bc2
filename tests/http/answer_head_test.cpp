// The bytes of an answer's head, from its plan, status and the handler's fields.
#include "http/protocol/answer_head.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {
// Allocations made on this thread while counting.
thread_local bool counting = false;
// Nothing sets this back to zero, so a check against 0 holds only while a single stretch of one
// test turns counting on. Being thread-local, it does not see allocations made on other threads.
thread_local int allocations = 0;
}  // namespace

// Replaces the allocator of the whole test program, so an allocation inside the code under test is
// seen without that code's help. The library's own array form forwards here and is counted too. A
// request for 0 bytes asks malloc for 1, because malloc(0) may return null while operator new must
// return a real pointer or throw.
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above came from malloc, so it has to go back through free. The
// sized form below is replaced as well, since the compiler may call either one.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// The plan most cases start from: the length is known and the front writes the Content-Length line
// itself.
AnswerPlan lengthPlan(int64_t length) {
  AnswerPlan p;
  p.framing = Framing::Length;
  p.length = length;
  p.frontSetsLength = true;
  return p;
}

// Adds the pairs in list order, and equal names are added rather than replaced. The table relies
// on this to see X-B: 2 come out before X-B: 1.
HeaderFields fieldsOf(std::vector<std::pair<std::string, std::string>> list) {
  HeaderFields h;
  for (auto& [name, value] : list) h.add(name, value);
  return h;
}

struct HeadCase {
  const char* what;
  AnswerPlan plan;
  bool http11;
  int status;
  HeaderFields fields;
  std::string want;
};

TEST(AppendAnswerHead, Table) {
  // Takes the plan by value, changes the copy and returns it, so a row names just what differs
  // from its starting plan.
  auto with = [](AnswerPlan p, auto change) {
    change(p);
    return p;
  };
  // The expected order is the status line, the handler's fields sorted by name, Date, the framing
  // field, Connection and the blank line. In the second row " \t a\r\nb \r\n" is first trimmed to
  // "a\r\nb", then CR and LF each become a space, giving "a  b". A line break left in a value
  // would start a new field.
  const HeadCase cases[] = {
      {"front's length after the handler's fields and the date", lengthPlan(6), true, 200,
       fieldsOf({{"Content-Type", "text/plain"}}),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 6\r\n\r\n"},
      {"fields by name, equal names as set, values on one line and trimmed", lengthPlan(0), true,
       404, fieldsOf({{"X-b", "2"}, {"x-a", " \t a\r\nb \r\n"}, {"X-B", "1"}, {"Etag", ""}}),
       "HTTP/1.1 404 Not Found\r\nEtag: \r\nX-A: a  b\r\nX-B: 2\r\nX-B: 1\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"the handler's own date and length stay, none added",
       with(lengthPlan(100), [](AnswerPlan& p) { p.frontSetsLength = false; }), true, 200,
       fieldsOf({{"Date", "then"}, {"Content-Length", "100"}}),
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nDate: then\r\n\r\n"},
      {"HTTP/1.0 kept alive on request",
       with(lengthPlan(2), [](AnswerPlan& p) { p.connection = "keep-alive"; }),
       false,
       200,
       {},
       "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 2\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {"chunked: the handler's framing fields are left out",
       with(AnswerPlan{}, [](AnswerPlan& p) { p.framing = Framing::Chunked; }), true, 200,
       fieldsOf({{"Transfer-Encoding", "gzip"}, {"Content-Length", "9"}, {"Vary", "*"}}),
       "HTTP/1.1 200 OK\r\nVary: *\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"304 carries neither type nor length", AnswerPlan{}, true, 304,
       fieldsOf({{"Content-Type", "text/html"}, {"Content-Length", "5"}, {"Etag", "\"e\""}}),
       "HTTP/1.1 304 Not Modified\r\nEtag: \"e\"\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"204 keeps its type but no length", AnswerPlan{}, true, 204,
       fieldsOf({{"Content-Type", "text/html"}, {"Content-Length", "5"}}),
       "HTTP/1.1 204 \r\nContent-Type: text/html\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"the plan replaces the handler's Connection",
       with(lengthPlan(1),
            [](AnswerPlan& p) {
              p.connection = "close";
              // With this flag the handler's keep-alive is left out and the plan's close is the
              // one Connection line. The next row leaves the flag unset and the handler's field
              // stays.
              p.dropHandlerConnection = true;
            }),
       true, 400, fieldsOf({{"Connection", "keep-alive"}}),
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 1\r\n"
       "Connection: close\r\n\r\n"},
      {"the handler's Connection stays where the plan keeps it", lengthPlan(1), true, 200,
       fieldsOf({{"Connection", "close"}}),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 1\r\n\r\n"},
  };
  for (const HeadCase& c : cases) {
    // Text already in the buffer must survive: the head is appended, not assigned.
    std::string out = "before:";
    appendAnswerHead(out, c.plan, c.http11, c.status, c.fields, kDate);
    EXPECT_EQ(out, "before:" + c.want) << c.what;
  }
}

// More fields than the stack holds are sorted all the same.
TEST(AppendAnswerHead, ManyFields) {
  HeaderFields fields;
  std::string want = "HTTP/1.1 200 OK\r\n";
  // Adds 26 fields from Z down to A, the reverse of the expected order, so the match depends on
  // sorting.
  for (char c = 'Z'; c >= 'A'; --c) fields.add(std::string("X-") + c, "v");
  for (char c = 'A'; c <= 'Z'; ++c) want += std::string("X-") + c + ": v\r\n";
  want += "Date: d\r\nContent-Length: 3\r\n\r\n";
  std::string out;
  appendAnswerHead(out, lengthPlan(3), true, 200, fields, "d");
  EXPECT_EQ(out, want);
}

// A head of the usual size costs no allocation beyond the room the caller made.
TEST(AppendAnswerHead, SixteenFieldsAllocateNothing) {
  HeaderFields fields;
  // Names sort as text, not as numbers, so X-Field-10 follows X-Field-1 and precedes X-Field-2.
  for (int i = 16; i > 0; --i) fields.add("X-Field-" + std::to_string(i), "value");
  std::string out;
  // The finished head takes 375 bytes, so the string never has to grow and any allocation counted
  // comes from the work of building the head.
  out.reserve(1024);
  // Counting covers the one call alone, since building the fields and the test's checks may
  // allocate.
  counting = true;
  appendAnswerHead(out, lengthPlan(123456), true, 200, fields, kDate);
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\nX-Field-1: value\r\nX-Field-10: value\r\n"));
  EXPECT_TRUE(out.ends_with("Content-Length: 123456\r\n\r\n"));
}

}  // namespace
