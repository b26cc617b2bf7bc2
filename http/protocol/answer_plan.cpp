#include "http/protocol/answer_plan.h"

bool statusAllowsBody(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

namespace {
// Once the handler has returned, a body that fits the buffer gets its exact length, which the
// front then writes; otherwise the handler's own length, or -1.
int64_t bodyLength(const AnswerFacts& f, bool bodyAllowed, AnswerPlan& plan) {
  if (f.handlerDone && !f.handlerLengthField && !f.handlerEncoding && bodyAllowed &&
      (!f.head || f.buffered > 0)) {
    plan.frontSetsLength = true;
    return f.buffered;
  }
  return f.handlerLength;
}

// Whether the request or the handler ends the connection after this answer. HTTP/1.0 keeps it
// only when asked to and when the end of the answer is known.
bool closeRequested(const AnswerFacts& f, int64_t length, bool bodyAllowed, AnswerPlan& plan) {
  bool close = false;
  if (!f.http11 && f.keepAliveAsked && (f.head || length >= 0 || !bodyAllowed)) {
    if (!f.handlerConnection) plan.connection = "keep-alive";
  } else if (!f.http11 || f.closeAsked) {
    close = true;
  }
  // A body framed two ways may have ended elsewhere for a proxy in front: never read on.
  return close || f.handlerConnectionClose || f.expectContinue || f.ambiguousFraming;
}

Framing framingOf(const AnswerFacts& f, int64_t length, bool bodyAllowed) {
  if (f.head || !bodyAllowed) return Framing::None;
  if (length >= 0) return Framing::Length;
  return f.http11 ? Framing::Chunked : Framing::UntilClose;
}
}  // namespace

AnswerPlan planAnswer(const AnswerFacts& f) {
  AnswerPlan plan;
  const bool bodyAllowed = statusAllowsBody(f.status);
  const int64_t length = bodyLength(f, bodyAllowed, plan);
  bool closeAfter = closeRequested(f, length, bodyAllowed, plan);
  bool slowly = f.closeSlowlyAsked;

  // A body left unread is read before answering so the connection can carry the next request.
  if (!closeAfter) {
    switch (f.body) {
      case UnreadBody::Unread:
        plan.drainFirst = true;
        return plan;
      case UnreadBody::Broken:
        closeAfter = true;
        break;
      case UnreadBody::TooLarge:
        closeAfter = true;
        slowly = true;
        plan.dropHandlerConnection = true;
        plan.connection = "close";
        break;
      case UnreadBody::None:
        break;
    }
  }

  plan.framing = framingOf(f, length, bodyAllowed);
  plan.length = length;
  if (plan.framing == Framing::UntilClose) closeAfter = true;

  // A closing answer says so (HTTP/1.1) and never promises to keep the connection.
  if (closeAfter && !f.handlerCloseToken) {
    plan.dropHandlerConnection = true;
    if (plan.connection == "keep-alive") plan.connection = {};
    if (f.http11) plan.connection = "close";
  }
  plan.fate = !closeAfter ? Fate::Keep : slowly ? Fate::HalfCloseThenClose : Fate::Close;
  return plan;
}

Fate connectionFate(const AnswerPlan& plan, bool wroteAsDeclared, bool writeFailed,
                    bool bodyLeftUnread) {
  if (plan.fate != Fate::Keep) return plan.fate;
  if (!wroteAsDeclared || writeFailed || bodyLeftUnread) return Fate::Close;
  return Fate::Keep;
}
