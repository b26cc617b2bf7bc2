// A request as handlers see it: the request line taken apart, the header fields, facts the
// front keeps about the body, and the body itself where the front was asked to keep it.
#pragma once

#include <cstdint>
#include <string>

#include "http/protocol/request_fields.h"

// What the front kept of a request's body before the handler ran (FrontOptions::keptBodies).
enum class KeptBody : uint8_t {
  None,      // not asked for, or no body was sent: `body` is empty
  Whole,     // `body` holds all of it
  TooLarge,  // it went beyond the limit: `body` holds the limit and one byte more
  Broken,    // a malformed chunk, or the client went before its end
};

struct Request {
  std::string method;  // as sent, letter case kept
  std::string target;  // request target as sent
  std::string path;    // percent-decoded path
  // The path exactly as the client sent it, still percent-encoded: what routing cleans, matches
  // and redirects with.
  std::string sentPath;
  std::string query;  // text after the first "?", not decoded
  int versionMajor = 1;
  int versionMinor = 1;
  RequestFields header;  // without "Host"
  std::string host;
  int64_t contentLength = 0;  // declared body length; -1 when chunked
  bool chunked = false;
  // Framed two ways (chunked and Content-Length), or by a Transfer-Encoding that HTTP/1.0 does
  // not know: a proxy in front may have seen other request boundaries, so the answer closes.
  bool ambiguousFraming = false;
  KeptBody bodyKept = KeptBody::None;
  std::string body;  // see KeptBody
  // The client's address and port, only for a request whose body the front keeps: a handler
  // that reads a body may record who sent it.
  std::string peer;

  // As a new request, the strings' memory kept. Every member is set here.
  void clear() {
    for (std::string* s : {&method, &target, &path, &sentPath, &query, &host}) s->clear();
    header.clear();
    versionMajor = versionMinor = 1;
    contentLength = 0;
    chunked = ambiguousFraming = false;
    bodyKept = KeptBody::None;
    // A kept body is rare and may be large: its memory is not kept for the next request.
    std::string().swap(body);
    peer.clear();
  }
  // Heap memory held, in bytes.
  size_t heldBytes() const {
    size_t n = header.heldBytes();
    for (const std::string* s : {&method, &target, &path, &sentPath, &query, &host})
      if (s->capacity() > std::string().capacity()) n += s->capacity();
    return n;
  }

  // HTTP/1.1 or a later version.
  bool speaksHttp11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};
