#pragma once
// Database records read from request bodies and answered in their JSON form.

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/db/json_form.h"
#include "pkg/httpserver/response.h"
#include "pkg/server/api/api.h"
#include "pkg/server/services/refusal.h"
#include "pkg/utils/json_record.h"

namespace quelta::server {

// Reads a request body (ReadBody) as a record of type R.
template <class R>
Result<R> ReadRecordBody(const httpserver::Request& req) {
  auto body = ReadBody(req);
  if (!body) return std::unexpected(body.error());
  return utils::DecodeRecord<R>(*body);
}

// 200/201 with the record; a record with no JSON form answers 500.
template <class R>
void SendRecord(httpserver::Response& res, int status, const R& rec) {
  auto text = utils::EncodeRecord(rec);
  if (!text) return res.SendJson(500, R"({"error":"could not encode answer"})");
  res.SendJson(status, std::move(*text));
}

// The records as one JSON list.
template <class R>
void SendRecordList(httpserver::Response& res, int status, const std::vector<R>& recs) {
  std::string out = "[";
  for (size_t i = 0; i < recs.size(); ++i) {
    if (i) out += ',';
    if (!utils::AppendRecord(out, recs[i])) return res.SendJson(500, R"({"error":"could not encode answer"})");
  }
  out += ']';
  res.SendJson(status, std::move(out));
}

// ---- The answer of a handler that called a service ----
//
// Every handler of the admin API has the one shape: read the request (answering
// what cannot be read), call one service, answer its outcome with one of these.

// The refusal, or `send(value)`.
template <class T, class Send>
void Answer(httpserver::Response& res, const Outcome<T>& outcome, Send&& send) {
  if (!outcome) return SendRefusal(res, outcome.error());
  if constexpr (std::is_void_v<T>) send();
  else send(*outcome);
}

// The refusal, or `status` with the record.
template <class R>
void AnswerRecord(httpserver::Response& res, int status, const Outcome<R>& outcome) {
  Answer(res, outcome, [&](const R& rec) { SendRecord(res, status, rec); });
}

// The refusal, or `status` with the records as one list.
template <class R>
void AnswerList(httpserver::Response& res, int status, const Outcome<std::vector<R>>& outcome) {
  Answer(res, outcome, [&](const std::vector<R>& recs) { SendRecordList(res, status, recs); });
}

// The refusal, or 200 with `json` (no body when empty).
inline void AnswerDone(httpserver::Response& res, const Outcome<void>& outcome, std::string_view json = "") {
  Answer(res, outcome, [&] {
    if (json.empty()) res.SendStatus(200);
    else res.SendJson(200, std::string(json));
  });
}

}  // namespace quelta::server
