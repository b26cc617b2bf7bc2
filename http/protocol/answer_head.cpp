#include "http/protocol/answer_head.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/decimal.h"
#include "base/text.h"
#include "http/protocol/status_line.h"

namespace {
// Whether the front leaves the handler's field out of the head.
bool frontDecides(const HeaderField& f, const AnswerPlan& plan, int status) {
  if (equalsIgnoreCase(f.name, "Transfer-Encoding")) return true;
  if (equalsIgnoreCase(f.name, "Content-Length"))
    return !statusAllowsBody(status) || plan.framing == Framing::Chunked;
  if (equalsIgnoreCase(f.name, "Content-Type")) return status == 304;
  if (equalsIgnoreCase(f.name, "Connection")) return plan.dropHandlerConnection;
  return false;
}

// Field values go out on one line, without blanks or tabs at either end.
void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : trimSpacesTabsAndLineEnds(v)) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The front's own fields, whose values are known to be clean.
void appendOwnField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// The handler's fields that go out, in order of their names (equal names as they were set).
void appendHandlerFields(std::string& out, const AnswerPlan& plan, int status,
                         const HeaderFields& fields) {
  // The usual few are sorted in place on the stack; only a long list takes memory.
  const auto& all = fields.fields();
  std::array<const HeaderField*, 16> few;
  std::vector<const HeaderField*> many;
  const HeaderField** sorted = few.data();
  if (all.size() > few.size()) {
    many.resize(all.size());
    sorted = many.data();
  }
  size_t count = 0;
  for (const HeaderField& f : all)
    if (!frontDecides(f, plan, status)) sorted[count++] = &f;
  // Equal names keep the order they were set in: the pointers are into one array. (A stable
  // sort would take a buffer from the heap.)
  std::sort(sorted, sorted + count, [](const HeaderField* a, const HeaderField* b) {
    return a->name < b->name || (a->name == b->name && a < b);
  });
  for (size_t i = 0; i < count; ++i) {
    out.append(sorted[i]->name).append(": ");
    appendFieldValue(out, sorted[i]->value);
    out.append("\r\n");
  }
}
}  // namespace

void appendAnswerHead(std::string& out, const AnswerPlan& plan, bool http11, int status,
                      const HeaderFields& fields, std::string_view date) {
  appendStatusLine(out, http11, status);
  appendHandlerFields(out, plan, status, fields);
  if (!fields.has("Date")) appendOwnField(out, "Date", date);
  if (plan.frontSetsLength) {
    out.append("Content-Length: ");
    appendDecimal(out, plan.length);
    out.append("\r\n");
  }
  if (!plan.connection.empty()) appendOwnField(out, "Connection", plan.connection);
  if (plan.framing == Framing::Chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
}
