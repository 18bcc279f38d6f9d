/*
 * Collects what a request will send; nothing goes out from here. Each setter changes one part and
 * returns the same object, so calls chain and a later call replaces what an earlier one stored,
 * except query, which adds to the URL. json and form set both the body and its Content-Type, while
 * body leaves the headers alone.
 */
#include "tessaron_http/request.hpp"

#include <utility>

#include "tessaron_error/failure.hpp"
#include "tessaron_http/http_error.hpp"

namespace tessaron_http {

std::string_view method_name(Method method) noexcept {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Head: return "HEAD";
  }
  return "GET";
}

Request& Request::query(std::string_view name, std::string_view value) {
  return query(QueryPairs{{std::string(name), std::string(value)}});
}

Request& Request::query(const QueryPairs& pairs) {
  if (pairs.empty()) return *this;
  // The pairs belong in front of the fragment: "/q#frag" plus e= becomes "/q?e=#frag".
  const std::size_t fragment = url_.find('#');
  const std::size_t end = fragment == std::string::npos ? url_.size() : fragment;
  const std::size_t question = url_.find('?');
  std::string text;
  // A ? behind the # is part of the fragment and starts no query. "/q" gets a ?, "/q?x=1" gets an
  // &, and "/q?" gets neither because its ? is already the last character.
  if (question == std::string::npos || question > end) {
    text = "?";
  } else if (end > question + 1) {
    text = "&";
  }
  text += form_encode(pairs);
  url_.insert(end, text);
  return *this;
}

Request& Request::header(std::string_view name, std::string value) {
  // The check comes before the store, so a refused field leaves the headers as they were.
  if (auto reason = invalid_field_reason(name, value)) tessaron_error::raise(HttpError::builder(*reason));
  headers_.set(name, std::move(value));
  return *this;
}

Request& Request::json(std::string text) {
  body_ = std::move(text);
  // set rather than append, so a Content-Type given before or after this call still leaves a
  // single field.
  headers_.set("Content-Type", "application/json");
  return *this;
}

Request& Request::form(const QueryPairs& pairs) {
  body_ = form_encode(pairs);
  headers_.set("Content-Type", "application/x-www-form-urlencoded");
  return *this;
}

Request& Request::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

Request& Request::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

Request& Request::max_body_bytes(std::size_t limit) {
  max_body_bytes_ = limit;
  return *this;
}

Request& Request::interrupt_when(InterruptCheck check) {
  interrupt_check_ = std::move(check);
  return *this;
}

}  // namespace tessaron_http
