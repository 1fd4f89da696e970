/*
 * Turns failed queries into refusals along one path: the three narrower helpers only fill in a
 * QueryRefusal, and RefuseQuery picks the status and words. Each branch logs an error at most
 * once, here or in QueryFailure, and a missing row is not logged.
 */
#include "pkg/server/services/refusal.h"

#include "pkg/db/handle.h"
#include "pkg/utils/log.h"

namespace quelta::server {

std::string QueryFailure(std::string_view what, const Error& err) {
  if (db::IsNotFound(err)) return std::string(db::kRecordNotFound);
  log::Error(what, {log::Err(err)});
  return "query failed";
}

std::unexpected<Refusal> RefuseQuery(const QueryRefusal& how, std::string_view what, const Error& err) {
  // Tested before the words are chosen, so an outage overrides the caller's status and prefix.
  if (how.Unavailable503 && db::IsUnavailable(err)) {
    log::Error(what, {log::Err(err)});
    return Refuse(503, kDatabaseUnavailable);
  }
  std::string words;
  switch (how.Words) {
    case ErrorWords::kNone:
      // The answer tells nothing of the error in this case, so the log is the only place its cause
      // appears.
      if (!db::IsNotFound(err)) log::Error(what, {log::Err(err)});
      break;
    case ErrorWords::kFailure:
      words = QueryFailure(what, err);
      break;
    case ErrorWords::kOwnOrFailure: {
      // Errors of the database all carry a code; one without is a rule of ours
      // (a record check before the write), and a missing row has our own words.
      const bool ours = err.code == ErrorCode::kUnknown || err.code == ErrorCode::kNotFound;
      // The message of a failed record check reaches the answer unchanged and is not logged.
      words = ours ? err.message : QueryFailure(what, err);
      break;
    }
  }
  // With the prefix "Failed to update: ", a coded database error reads "Failed to update: query
  // failed".
  return Refuse(how.Status, std::string(how.Prefix) + words);
}

std::unexpected<Refusal> RefuseWith(int status, std::string_view words, std::string_view what, const Error& err) {
  return RefuseQuery({.Status = status, .Prefix = words, .Words = ErrorWords::kNone, .Unavailable503 = false}, what,
                     err);
}

std::unexpected<Refusal> RefuseWithFailure(int status, std::string_view prefix, std::string_view what,
                                           const Error& err) {
  return RefuseQuery({.Status = status, .Prefix = prefix, .Words = ErrorWords::kFailure, .Unavailable503 = false},
                     what, err);
}

std::unexpected<Refusal> RefuseRead(std::string_view what, const Error& err) {
  // Unavailable503 keeps its default of true here, unlike in the two helpers above, which switch
  // it off.
  return RefuseQuery({.Status = 404, .Prefix = "Not found", .Words = ErrorWords::kNone}, what, err);
}

}  // namespace quelta::server
