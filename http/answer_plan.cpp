#include "http/answer_plan.h"

bool statusAllowsBody(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

AnswerPlan planAnswer(const AnswerFacts& f) {
  AnswerPlan plan;
  const bool bodyAllowed = statusAllowsBody(f.status);
  bool closeAfter = false;
  bool slowly = f.closeSlowlyAsked;
  int64_t length = f.handlerLength;

  // Once the handler has returned, a body that fits the buffer gets its exact length.
  if (f.handlerDone && !f.handlerLengthField && !f.handlerEncoding && bodyAllowed &&
      (!f.head || f.buffered > 0)) {
    length = f.buffered;
    plan.frontSetsLength = true;
  }

  // HTTP/1.0 keeps the connection only when asked to and when the end of the answer is known.
  if (!f.http11 && f.keepAliveAsked && (f.head || length >= 0 || !bodyAllowed)) {
    if (!f.handlerConnection) plan.connection = "keep-alive";
  } else if (!f.http11 || f.closeAsked) {
    closeAfter = true;
  }
  if (f.handlerConnectionClose) closeAfter = true;
  if (f.expectContinue) closeAfter = true;
  // A body framed two ways may have ended elsewhere for a proxy in front: never read on.
  if (f.ambiguousFraming) closeAfter = true;

  // A body left unread is read before answering so the connection can carry the next request.
  if (!closeAfter && !f.expectContinue) {
    if (f.body == UnreadBody::Unread) {
      plan.drainFirst = true;
      return plan;
    }
    if (f.body == UnreadBody::Broken) closeAfter = true;
    if (f.body == UnreadBody::TooLarge) {
      closeAfter = true;
      slowly = true;
      plan.dropHandlerConnection = true;
      plan.connection = "close";
    }
  }

  if (f.head || !bodyAllowed) {
    plan.framing = Framing::None;
  } else if (length >= 0) {
    plan.framing = Framing::Length;
  } else if (f.http11) {
    plan.framing = Framing::Chunked;
  } else {
    plan.framing = Framing::UntilClose;
    closeAfter = true;
  }
  plan.length = length;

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
