#pragma once
// Database records read from request bodies and answered in their JSON form.

#include <string>
#include <vector>

#include "pkg/db/json_form.h"
#include "pkg/httpserver/response.h"
#include "pkg/server/api/api.h"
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

}  // namespace quelta::server
